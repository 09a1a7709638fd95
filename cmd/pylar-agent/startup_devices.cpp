/*
 * Builds the device clients and pollers the agent needs at start-up, each only when its
 * configuration section enables it, and stores them in the application. A step that fails returns
 * at that point and keeps any fields it already filled; a disabled section returns success and
 * leaves its fields empty. startWatchdog reads the carrier client that startCarrier stores, so it
 * must run after it, and the manufacturing test later pairs app.novaClients with the configured
 * controllers by position.
 */
#include "cmd/pylar-agent/startup_devices.h"

#include "cmd/pylar-agent/carrier_publisher.h"
#include "internal/carrier/client.h"
#include "internal/carrier/watchdog_runner.h"
#include "internal/core/novastar_poller.h"
#include "internal/core/pollers.h"
#include "internal/novastar/client.h"
#include "internal/relayboard/client.h"

namespace pylar::agent {

using base::Fail;

base::Status startCarrier(application& app, const config::Config& cfg) {
  if (!cfg.Carrier.Enabled) return {};
  auto carrier = carrier::New(cfg.Carrier.I2CDevice, cfg.Carrier.EEPROMAddress,
                              cfg.Carrier.Watchdog.Address);
  // A failed open is wrapped with "carrier" and aborts start-up.
  if (!carrier) return Fail(carrier.error().Wrap("carrier"));
  app.carrierClient = *carrier;
  if (cfg.Carrier.Watchdog.Enabled) {
    // With the watchdog enabled, one refresh is sent before anything else and its failure aborts
    // start-up, unwrapped.
    if (auto st = app.carrierClient->RefreshWatchdog(base::Context::Background()); !st) {
      return Fail(st.error());
    }
  }
  // The serial read gets its own one-second deadline; cancel_read releases that context as soon as
  // the read returns.
  auto [read_ctx, cancel_read] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  auto serial = app.carrierClient->ReadSerial(read_ctx);
  cancel_read();
  // The serial is informational: a failed read or an empty serial is only logged and start-up
  // carries on.
  if (!serial) {
    app.log.Warn("carrier serial read failed", {{"err", serial.error()}});
  } else if (!serial->empty()) {
    app.log.Info("carrier serial loaded", {{"serial", *serial}});
  } else {
    app.log.Warn("carrier serial is not assigned");
  }
  return {};
}

base::Status startRelayBoard(application& app, const config::Config& cfg) {
  if (!cfg.RelayBoard.Enabled) return {};
  const auto& rb = cfg.RelayBoard;
  auto relay = relayboard::New(relayboard::Config{.Port = rb.Port,
                                                  .Baud = static_cast<int>(rb.Baud),
                                                  .Address = rb.Address,
                                                  .Timeout = rb.Timeout.D(),
                                                  .USBVID = rb.USBVID,
                                                  .USBPID = rb.USBPID,
                                                  .USBSerial = rb.USBSerial});
  if (!relay) return Fail(relay.error().Wrap("relay board"));
  app.relayClient = *relay;
  // The poller shares the relay client and uses the board's timeout for each of its polls as well.
  auto poller = std::make_shared<core::RelayBoardPoller>();
  poller->Client = app.relayClient;
  poller->Store = app.store;
  poller->Log = app.log.Component("relay-board");
  poller->Interval = rb.Interval.D();
  poller->Timeout = rb.Timeout.D();
  app.relayPoller = poller;
  return {};
}

void startCameraPoller(application& app, const config::Config& cfg) {
  const auto& cam = cfg.Platform.RemoteOperations.Camera;
  // Enabled without a device path means no poller at all.
  if (!cam.Enabled || cam.Device.empty()) return;
  auto camera = std::make_shared<core::CameraPoller>();
  camera->Store = app.store;
  camera->Device = cam.Device;
  // The check interval is fixed at one second, not taken from the configuration.
  camera->Interval = std::chrono::seconds(1);
  app.cameraPoller = camera;
}

void startWatchdog(application& app, const config::Config& cfg) {
  // Depends on startCarrier having stored the client; without it nothing is created even when the
  // watchdog is enabled.
  if (!app.carrierClient || !cfg.Carrier.Watchdog.Enabled) return;
  app.watchdog = std::make_shared<carrier::WatchdogRunner>(carrier::NewWatchdogRunner(
      app.carrierClient, cfg.Carrier.Watchdog.RefreshInterval.D(), app.log.Component("watchdog")));
}

base::Status startNovaStar(application& app, const config::Config& cfg) {
  if (!cfg.NovaStar.Enabled) return {};
  auto poller = std::make_shared<core::NovaStarPoller>();
  poller->Store = app.store;
  poller->Log = app.log.Component("novastar");
  poller->Interval = cfg.NovaStar.Interval.D();
  poller->Timeout = cfg.NovaStar.Timeout.D();
  poller->ModulePresenceInterval = cfg.NovaStar.ModulePresenceInterval.D();
  poller->ModulePresenceSettle = core::NovaStarPoller::kDefaultModulePresenceSettle;
  // Controllers are opened in configuration order, so app.novaClients[i] belongs to
  // cfg.NovaStar.Controllers[i]; the first failure returns at once, leaving the clients opened so
  // far in the application but no poller.
  for (const auto& c : cfg.NovaStar.Controllers) {
    auto client = novastar::NewSelectedClient(c.Port, c.USBVID, c.USBPID, c.USBSerial,
                                              static_cast<int>(c.USBOrdinal), c.Model, c.Output,
                                              c.Board);
    if (!client) return Fail(client.error());
    std::shared_ptr<novastar::Client> shared = std::move(*client);
    // One shared client sits in the ID map, the ordered list and the poller's target; a repeated
    // ID replaces the map entry while both clients stay in the list.
    app.novaClientsByID[c.ID] = shared;
    app.novaClients.push_back(shared);
    core::NovaStarTarget target{.ID = c.ID, .Model = c.Model, .Port = c.Port,
                                .USBSerial = c.USBSerial, .Required = c.Required,
                                .Client = shared, .ReceivingCards = {}};
    for (const auto& card : c.ReceivingCards) {
      target.ReceivingCards.push_back({.Output = card.Output, .Board = card.Board});
    }
    poller->Targets.push_back(std::move(target));
  }
  app.novastarPoller = poller;
  return {};
}

}  // namespace pylar::agent
