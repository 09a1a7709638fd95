/*
 * Tests WatchdogRunner against FakeBus. A transfer hook counts refresh commands and cancels the
 * run's context after a set number, which makes Run return. The test then checks the bus's
 * transfer log, its refresh count and the in-memory log lines.
 */
#include "internal/carrier/watchdog_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "internal/carrier/fake_bus.h"

namespace pylar::carrier {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rig {
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>(0x50, 0x55);
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();
  std::shared_ptr<Client> client = *NewWithBus(bus, 0x50, 0x55);
  base::WithCancelResult run = base::WithCancel(base::Context::Background());

  // Cancels the run once `n` refresh commands went out (failed or not).
  void CancelAfterRefreshes(int n) {
    // Shared, so each copy of the hook, which notify copies per transfer, counts on one atomic.
    auto count = std::make_shared<std::atomic<int>>(0);
    bus->OnTransfer([count, n, cancel = run.cancel](const FakeBus::Transfer& t) {
      // Failed writes are recorded with their bytes too, so refreshes that fail still count.
      if (t.kind == FakeBus::Transfer::kWrite && t.bytes == FakeBus::Bytes{0x05} &&
          ++*count == n) {
        cancel();
      }
    });
  }
  void Run(base::Duration interval) {
    NewWatchdogRunner(client, interval, base::Logger(logs, {}).Component("watchdog"))
        .Run(run.ctx);
  }
};

TEST(WatchdogRunnerTest, RefreshesAtOnceThenEveryInterval) {
  Rig rig;
  rig.CancelAfterRefreshes(3);
  const auto start = Clock::now();
  rig.Run(10ms);
  // Three refreshes: one at once, then one after each of two 10ms ticks.
  EXPECT_GE(Clock::now() - start, 20ms);  // two intervals after the first refresh
  EXPECT_EQ(rig.bus->Refreshes(), 3);
  const auto transfers = rig.bus->Transfers();
  // Each refresh is three transfers: the status command write, its read, and the refresh write.
  ASSERT_EQ(transfers.size(), 9u);
  for (std::size_t i = 0; i < transfers.size(); i += 3) {
    EXPECT_EQ(transfers[i].bytes, FakeBus::Bytes{0x04});
    EXPECT_EQ(transfers[i + 1].kind, FakeBus::Transfer::kRead);
    EXPECT_EQ(transfers[i + 2].bytes, FakeBus::Bytes{0x05});
  }
  EXPECT_TRUE(rig.logs->Lines().empty());  // success logs nothing
}

TEST(WatchdogRunnerTest, TheFirstRefreshDoesNotWaitForTheInterval) {
  Rig rig;
  rig.CancelAfterRefreshes(1);
  const auto start = Clock::now();
  // With a 10s interval, returning well within 5s shows that the first refresh does not wait for a
  // tick and that cancelling ends the wait.
  rig.Run(10s);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(rig.bus->Refreshes(), 1);
}

TEST(WatchdogRunnerTest, FailuresAreLoggedEachTimeAndTheRunnerGoesOn) {
  Rig rig;
  rig.bus->FailWatchdog(base::FromErrno(ENXIO));
  rig.CancelAfterRefreshes(3);
  rig.Run(5ms);
  const auto lines = rig.logs->Lines();
  // Only refresh failures are logged; the failing status reads add no lines.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(msg="carrier watchdog refresh failed")"), std::string::npos) << line;
    EXPECT_NE(line.find("component=watchdog"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(err="refresh watchdog: no such device or address")"),
              std::string::npos)
        << line;
  }
}

TEST(WatchdogRunnerTest, NothingAfterTheContextEnded) {
  Rig rig;
  rig.run.cancel();
  rig.Run(1ms);
  // The first refresh sees the ended context and sends nothing.
  EXPECT_TRUE(rig.bus->Transfers().empty());
}

// The stop lands between the status query and the refresh: the refresh
// fails with the context's error, which is no failure of the watchdog.
TEST(WatchdogRunnerTest, ARefreshCutShortByTheStopIsNotLogged) {
  Rig rig;
  rig.bus->OnTransfer([cancel = rig.run.cancel](const FakeBus::Transfer& t) {
    // The first read is the status reply, so the context ends before the refresh write, which
    // FakeBus then fails without recording it.
    if (t.kind == FakeBus::Transfer::kRead) cancel();
  });
  rig.Run(1ms);
  EXPECT_EQ(rig.bus->Refreshes(), 0);
  EXPECT_TRUE(rig.logs->Lines().empty()) << rig.logs->Text();
}

}  // namespace
}  // namespace pylar::carrier
