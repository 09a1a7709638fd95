/*
 * Wires the device clients already opened at start-up into the manufacturing test manager and the
 * aging relay controller. Each client is wrapped in a small role adapter that forwards every call
 * to it, so the manager sees only its role interfaces. startManufacturingTest needs the MC300
 * device and takes the relay board, carrier, NovaStar clients, poller and privileged client only
 * when start-up produced them; startAgingRelays needs the relay client. agingLeaseRenewal hands
 * out a callback into the aging controller, or an empty function when there is none.
 */
#include "cmd/pylar-agent/startup_factory.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/pylar-agent/aging_relays.h"
#include "internal/carrier/client.h"
#include "internal/core/novastar_poller.h"
#include "internal/manufacturingtest/camera_preview.h"
#include "internal/manufacturingtest/manager.h"
#include "internal/manufacturingtest/preflight.h"
#include "internal/mc300/client.h"
#include "internal/novastar/client.h"
#include "internal/platform/identity.h"
#include "internal/privileged/camera_reset.h"
#include "internal/relayboard/client.h"

namespace pylar::agent {
namespace {

// The MC300 client with its manufacturing controls as one MC300 role.
struct structManufacturingMC300 final : manufacturingtest::MC300 {
  std::shared_ptr<mc300::Client> Client;
  // Points into the object that Client owns, which keeps it alive; it must not outlive Client.
  mc300::ManufacturingController* ManufacturingController = nullptr;  // the same client

  base::Status Close() { return Client->Close(); }
  base::Result<mc300::PowerSupply> PowerSupply(const base::Context& ctx) { return Client->PowerSupply(ctx); }
  base::Result<mc300::Status> Status(const base::Context& ctx) override { return Client->Status(ctx); }
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context& ctx) override { return Client->SystemInfo(ctx); }
  base::Result<mc300::UserParameters> UserParameters(const base::Context& ctx) { return Client->UserParameters(ctx); }
  base::Status SetFanDebugSpeed(const base::Context& ctx, std::int32_t channel, std::int32_t percent) override {
    return ManufacturingController->SetFanDebugSpeed(ctx, channel, percent);
  }
  base::Status SetHeaterRelay(const base::Context& ctx, bool status, bool manual) override {
    return ManufacturingController->SetHeaterRelay(ctx, status, manual);
  }
};

struct relayBoardRole final : manufacturingtest::RelayBoard {
  std::shared_ptr<relayboard::Client> client;
  base::Status Set(const base::Context& ctx, int relay, bool on) override { return client->Set(ctx, relay, on); }
  base::Result<std::array<bool, 4>> Status(const base::Context& ctx) override { return client->Status(ctx); }
};

struct carrierRole final : manufacturingtest::Carrier {
  std::shared_ptr<carrier::Client> client;
  base::Result<std::string> ReadSerial(const base::Context& ctx) override { return client->ReadSerial(ctx); }
  base::Result<std::uint8_t> ReadWatchdogStatus(const base::Context& ctx) override {
    return client->ReadWatchdogStatus(ctx);
  }
  base::Status ReplaceSerial(const base::Context& ctx, std::string_view serial) override {
    return client->ReplaceSerial(ctx, serial);
  }
};

// The preview, with the last capture failure it offers.
struct previewCamera final : manufacturingtest::Camera, manufacturingtest::CameraLastError {
  std::shared_ptr<manufacturingtest::FFmpegCamera> camera;
  base::Result<base::Receiver<std::string>> Start(const base::Context& ctx, const std::string& dir,
                                                  int keep) override {
    return camera->Start(ctx, dir, keep);
  }
  base::Status Stop() override { return camera->Stop(); }
  std::optional<base::Error> LastError() const override { return camera->LastError(); }
};

}  // namespace

base::Status startManufacturingTest(application& app, const config::Config& cfg) {
  if (!cfg.ManufacturingTest.Enabled) return {};
  // dynamic_cast of a null pointer yields null, so this one test rejects both a missing device and
  // one without manufacturing controls.
  auto* controls = dynamic_cast<mc300::ManufacturingController*>(app.device.get());
  if (!app.device || controls == nullptr) {
    return base::Fail(base::Error::New("manufacturing test requires M30 manufacturing controls"));
  }
  auto mc = std::make_shared<structManufacturingMC300>();
  mc->Client = app.device;
  mc->ManufacturingController = controls;

  std::vector<std::shared_ptr<manufacturingtest::Sending>> sendings;
  // Pairs controllers and clients by position and stops at the shorter list, e.g. three configured
  // controllers with two opened clients give two sendings.
  for (std::size_t i = 0; i < cfg.NovaStar.Controllers.size() && i < app.novaClients.size(); ++i) {
    const auto& c = cfg.NovaStar.Controllers[i];
    auto s = std::make_shared<manufacturingtest::NovaSending>();
    s->Name = c.ID;
    s->Client = app.novaClients[i];
    for (const auto& card : c.ReceivingCards) {
      // Output and board numbers are narrowed to 16 bits for the card list.
      s->Cards.emplace_back(static_cast<std::uint16_t>(card.Output), static_cast<std::uint16_t>(card.Board));
    }
    s->Timeout = cfg.NovaStar.Timeout.D();
    sendings.push_back(std::move(s));
  }

  auto pf = std::make_shared<manufacturingtest::SystemPreflight>();
  pf->Store = app.store;
  // An empty host disk path falls back to the spool directory.
  pf->DiskPath = cfg.Host.DiskPath.empty() ? cfg.Platform.SpoolDir : cfg.Host.DiskPath;
  pf->PlatformURL = cfg.Platform.URL;
  // Reads the identity file anew on each call; it counts as ready only when the file reads and
  // both device ID and token are non-empty.
  pf->PlatformIdentityReady = [path = cfg.Platform.IdentityFile] {
    auto id = platform::ReadIdentity(path);
    return id && !id->DeviceID.empty() && !id->Token.empty();
  };
  if (app.novastarPoller) {
    // The captured shared pointer keeps the poller alive for as long as the preflight holds the
    // function; without a poller the hook stays unset.
    pf->RequestModulePresence = [p = app.novastarPoller] { return p->RequestModulePresence(); };
  }
  pf->CommissioningStatusPath = cfg.ManufacturingTest.CommissioningStatus;

  manufacturingtest::Options o;
  o.ProfilePath = cfg.ManufacturingTest.Profile;
  o.StateDir = cfg.ManufacturingTest.StateDir;
  o.MC300 = mc;
  // The relay board and carrier roles are optional and stay unset when start-up opened no such
  // client.
  if (app.relayClient) {
    auto r = std::make_shared<relayBoardRole>();
    r->client = app.relayClient;
    o.RelayBoard = r;
  }
  o.Sendings = std::move(sendings);
  if (app.carrierClient) {
    auto c = std::make_shared<carrierRole>();
    c->client = app.carrierClient;
    o.Carrier = c;
  }
  o.Preflight = pf;
  // Unlike the camera poller, the preview needs only the enabled flag, not a device path.
  if (const auto& cam = cfg.Platform.RemoteOperations.Camera; cam.Enabled) {
    auto preview = std::make_shared<manufacturingtest::FFmpegCamera>();
    preview->Config = {.FFmpegPath = cam.FFmpegPath,
                       .Device = cam.Device,
                       .Width = static_cast<int>(cam.Width),
                       .Height = static_cast<int>(cam.Height),
                       .FrameRate = static_cast<int>(cam.FrameRate),
                       .WarmupFrames = static_cast<int>(cam.WarmupFrames),
                       .Timeout = cam.Timeout.D()};
    preview->Logger = app.log.Component("manufacturing-camera");
    // Device reset is wired only when a privileged client exists.
    if (app.privilegedClient) preview->ResetDevice = privileged::PreviewCameraReset(app.privilegedClient);
    auto role = std::make_shared<previewCamera>();
    role->camera = std::move(preview);
    o.Camera = role;
  }
  o.SendingPowerRelay = static_cast<int>(cfg.RelayBoard.SendingPowerRelay);
  o.CoilOnCutsSendingPower = cfg.RelayBoard.CoilOnCutsSendingPower;
  for (auto r : cfg.RelayBoard.AudibleRelays) o.AudibleRelays.push_back(static_cast<int>(r));
  o.Logger = app.log.Component("manufacturing-test");
  auto m = manufacturingtest::NewManager(std::move(o));
  // A manager error is returned unchanged and app.manufacturing stays empty.
  if (!m) return base::Fail(m.error());
  app.manufacturing = *m;
  return {};
}

void startAgingRelays(application& app, const config::Config& cfg) {
  const auto& rb = cfg.RelayBoard;
  if (!rb.Enabled || !rb.Aging.Enabled || !app.relayClient) return;
  const auto& aging = rb.Aging;
  base::Logger log = app.log.Component("aging-relays");
  // The pattern drives the sending-power relay with the aging coil sense;
  // the manufacturing test drives the same relay with the other key.
  if (aging.CutLEDPower && aging.CoilOnCutsPower != rb.CoilOnCutsSendingPower) {
    log.Warn("relay_board.coil_on_cuts_sending_power and relay_board.aging.coil_on_cuts_power disagree "
             "about the LED power relay; the aging pattern follows relay_board.aging.coil_on_cuts_power",
             {{"relay", rb.SendingPowerRelay},
              {"coil_on_cuts_sending_power", rb.CoilOnCutsSendingPower},
              {"aging_coil_on_cuts_power", aging.CoilOnCutsPower}});
  }
  // The LED power relay is the same sending-power relay the manufacturing test drives, but here
  // its coil sense comes from the aging section.
  agingRelayController::Options o;
  o.client = relayBoardSetter(app.relayClient);
  o.pcRelay = static_cast<int>(aging.PCRelay);
  o.routerRelay = static_cast<int>(aging.RouterRelay);
  o.cycleRelay = static_cast<int>(aging.CycleRelay);
  o.ledPowerRelay = static_cast<int>(rb.SendingPowerRelay);
  o.cutLEDPower = aging.CutLEDPower;
  o.coilOnCutsPower = aging.CoilOnCutsPower;
  o.cycleInterval = aging.CycleInterval.D();
  o.leaseTimeout = aging.LeaseTimeout.D();
  o.log = log;
  app.agingRelays = std::make_shared<agingRelayController>(std::move(o));
}

std::function<void(bool)> agingLeaseRenewal(const application& app) {
  // Without an aging controller the result is an empty function, which callers must test before
  // calling, since calling it throws std::bad_function_call.
  if (!app.agingRelays) return {};
  // The shared pointer capture keeps the controller alive as long as the callback exists.
  return [controller = app.agingRelays](bool door_open) { controller->Renew(door_open); };
}

}  // namespace pylar::agent
