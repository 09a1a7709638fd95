// The cost of a Snapshot copy (taken at every GET /status and at least once
// a second by the platform client) with a cabinet's worth of state, of one
// host collection on this machine, of the GET /status answer, and of the
// spool's store-then-acknowledge round of every platform message.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/api/status.h"
#include "internal/base/context.h"
#include "internal/core/store.h"
#include "internal/host/probe.h"
#include "internal/platform/spool.h"
#include "internal/platform/test_util.h"

namespace pylar::core {
namespace {

// Builds n identical readings, each from the value v and true, so every sensor list in Fill is
// filled with one line.
std::vector<mc300::Reading> Readings(int n, float v) {
  return std::vector<mc300::Reading>(n, mc300::Reading{v, true});
}

// Used as the Update callback in both store benchmarks, so the snapshot copy and the status text
// are measured over the same content: two NovaStar controllers with eight receiving cards each and
// four modules per card, which gives 64 module voltage entries and 64 presence entries, plus
// twenty host processes.
void Fill(Snapshot& s) {
  const auto now = std::chrono::system_clock::now();

  s.MC300.Mode = "serial";
  s.MC300.Present = true;
  auto status = std::make_shared<mc300::Status>();
  status->ReadAt = now;
  status->Temperature = Readings(4, 24.5f);
  status->Humidity = Readings(2, 0.41f);
  status->Luminance = Readings(2, 310);
  status->Brightness = Readings(2, 80);
  status->FanSpeed = Readings(4, 1800);
  status->Vibration = Readings(1, 0);
  status->Door = Readings(2, 0);
  status->Glass = Readings(1, 0);
  status->Smoke = Readings(1, 0);
  status->Rain = Readings(1, 0);
  status->FanPWM = std::vector<float>(4, 0.5f);
  s.MC300.Status = std::move(status);
  s.MC300.Parameters = std::make_shared<const mc300::UserParameters>();
  s.MC300.Info = std::make_shared<const mc300::SystemInfo>(
      mc300::SystemInfo{"MC300-CABINET-0042", std::vector<std::uint8_t>(12, 0xAB), 7,
                        "Mar  1 2024", "12:30:05"});
  s.MC300.RecordSuccess(now);

  s.NovaStar.Enabled = true;
  s.NovaStar.Expected = 2;
  std::vector<NovaStarControllerState> controllers;
  // Two controllers, matching Expected = 2 set just above.
  for (int i = 0; i < 2; ++i) {
    NovaStarControllerState c;
    c.ID = fmt::format("novastar-front-{}", i);
    c.Model = "MSD300";
    c.USBSerial = "A10KXJ2Q";
    c.Required = true;
    c.Brightness = std::make_shared<const novastar::Brightness>(
        novastar::Brightness{200, 255, 255, 255, 255, now});
    c.AmbientLight =
        std::make_shared<const novastar::AmbientLight>(novastar::AmbientLight{800, 400, true, now});
    // Matches the eight cards the loop below builds for this controller.
    c.ReceivingExpected = 8;
    std::vector<NovaStarReceivingCardState> cards;
    for (std::uint16_t b = 0; b < 8; ++b) {
      NovaStarReceivingCardState card;
      card.Board = b;
      card.Healthy = true;
      card.TemperatureC = 38;
      card.VoltageV = 5.1f;
      card.ModuleMonitoringMarker = 0x5A;
      std::vector<NovaStarModuleVoltageState> volts;
      std::vector<NovaStarModulePresenceState> presence;
      // Module numbers run from 1 to 4, not from 0.
      for (std::uint8_t m = 1; m <= 4; ++m) {
        volts.push_back({m, 4.9f, 5.0f});
        presence.push_back({m, novastar::ModulePresenceState::kPresent, "01000000"});
      }
      card.ModuleVoltages = SharedList<NovaStarModuleVoltageState>(std::move(volts));
      card.ModulePresence = SharedList<NovaStarModulePresenceState>(std::move(presence));
      card.ModulePresenceReadAt = now;
      card.ReadAt = now;
      cards.push_back(std::move(card));
    }
    c.ReceivingCards = SharedList<NovaStarReceivingCardState>(std::move(cards));
    c.RecordSuccess(now);
    controllers.push_back(std::move(c));
  }
  s.NovaStar.Controllers = SharedList<NovaStarControllerState>(std::move(controllers));

  auto sample = std::make_shared<host::Sample>();
  sample->CollectedAt = now;
  sample->System.Valid = true;
  // 64ull << 30 is 64 GiB and 40ull << 30 is 40 GiB.
  sample->Disk = {"/var/lib/pylar/spool", 64ull << 30, 40ull << 30, true, ""};
  for (int i = 0; i < 20; ++i) {
    sample->Processes.Items.push_back({fmt::format("process-name-{}", i), true, 1});
  }
  sample->Processes.Valid = true;
  s.Host.Enabled = true;
  s.Host.StartedAt = now;
  s.Host.Sample = std::move(sample);
  s.Host.Spool = {12, 5000, true, ""};
  s.Host.Thresholds.StaleAfter = std::chrono::seconds(90);
  s.Host.RecordSuccess(now);

  s.Carrier = {"PYL-2024-000123", true, ""};
  s.RelayBoard.Enabled = true;
  s.RelayBoard.Port = "/dev/ttyUSB2";
  s.RelayBoard.Address = 0x55;
  s.RelayBoard.Relays = {true, true, false, false};
  s.RelayBoard.RecordSuccess(now);
  s.Camera = {true, "cabinet-camera", "/dev/video0", 1280, 720, 25, true, now, ""};
}

// Fill runs once before timing, so each iteration measures only the Snapshot copy; DoNotOptimize
// keeps the copy from being removed.
void BM_StoreSnapshot(benchmark::State& state) {
  auto store = NewStore("5f0c2a9e-3d41-4c8e-9b7a-2f6d1e8c4a10");
  store->Update(Fill);
  for (auto _ : state) {
    Snapshot snap = store->Snapshot();
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_StoreSnapshot);

// Runs a real collection against this machine's root filesystem and three process names, so
// figures depend on the host it runs on; the request and its time are built once and reused by
// every iteration.
void BM_HostCollect(benchmark::State& state) {
  auto probe = host::NewProbe();
  const host::Request request{"/", {"sshd", "systemd", "pylar-modes"},
                              std::chrono::system_clock::now()};
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    host::Sample sample = probe->Collect(ctx, request);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_HostCollect)->Unit(benchmark::kMicrosecond);

// What one GET /status costs apart from HTTP: the snapshot copy and the
// answer's text.
void BM_StatusDocument(benchmark::State& state) {
  auto store = NewStore("pylar-bench");
  store->Update(Fill);
  // Both clocks are read once, so every iteration formats the answer for the same instant and only
  // the work of StatusText varies.
  const auto now = std::chrono::system_clock::now();
  const MonoTime mono_now = MonoNow();
  // One carrier state object is passed by pointer to every iteration rather than a fresh one each
  // time.
  api::CarrierSerialState carrier{};
  for (auto _ : state) {
    // The copy is inside the loop so the figure includes it, as GET /status pays for both.
    auto snap = store->Snapshot();
    benchmark::DoNotOptimize(api::StatusText(snap, now, mono_now, &carrier));
  }
}
BENCHMARK(BM_StatusDocument)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pylar::core

namespace pylar::platform {
namespace {

// Messages per second through NextSeq and Add of `range(0)` telemetry
// messages, then Pending and Ack of them all, as the platform client does
// for a batch; in a directory on the disk that /tmp is on.
void BM_SpoolAddAck(benchmark::State& state) {
  testing::TempDir tmp;
  auto spool = NewSpool(tmp.Join("spool"), 5000).value();
  Message msg = testing::FullTelemetry();
  const std::int64_t batch = state.range(0);
  // Each round adds batch messages and then takes them back with one Pending(batch) and one Ack;
  // with batch 100 that is 100 NextSeq and Add calls, one listing and one acknowledgement.
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i) {
      msg.Seq = spool->NextSeq();
      if (!spool->Add(msg)) state.SkipWithError("add failed");
    }
    auto entries = spool->Pending(batch);
    // The short-circuit keeps a failed Pending from being dereferenced; either failure is reported
    // under the same message.
    if (!entries || !spool->Ack(*entries)) state.SkipWithError("ack failed");
  }
  // Items are messages, not rounds: 50 iterations at batch 100 count as 5,000.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SpoolAddAck)->Arg(1)->Arg(100)->ArgName("batch")->UseRealTime();

}  // namespace
}  // namespace pylar::platform

// Supplies main for both the core and the platform benchmarks defined above, since they share this
// binary.
BENCHMARK_MAIN();
