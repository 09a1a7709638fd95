/*
 * Tests the agent's run loop and start-up wiring against fakes. RunTest builds a bare application
 * with an in-memory log, a store, an empty router on an ephemeral loopback port and short shutdown
 * limits; each test then adds workers, a device handle or a manufacturing-test manager and checks
 * what Run returns, what it logs and the order in which the devices were told things. Stops come
 * from a second thread that waits for the "api listening" log line before it cancels, so a cancel
 * never lands before the listener is up. FactoryStartUpTest writes a configuration file, calls
 * newApplication and inspects the workers it built and the warnings it logged.
 */
#include "cmd/pylar-agent/app.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "internal/core/store.h"
#include "internal/httpserver/server.h"
#include "internal/manufacturingtest/manager.h"
#include "internal/mc300/client.h"
#include "internal/testutil/raw_http.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::agent {
namespace {

using namespace std::chrono_literals;

// A gate that a test opens; shared so that a worker left behind by a
// timed-out shutdown never touches freed memory.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lock(mu);
      // Set under the lock, so a waiter checking the predicate either sees it already true or is
      // asleep and gets the notification.
      open = true;
    }
    // Wait checks the flag and not the notification, so an Open that happens before Wait still
    // lets Wait pass at once.
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // The predicate form also absorbs spurious wake-ups.
    cv.wait(lock, [&] { return open; });
  }
};

// An MC300 handle that only answers Close, with what the test makes of it.
class ClosingDevice : public mc300::Client {
 public:
  explicit ClosingDevice(std::function<void()> on_close) : on_close_(std::move(on_close)) {}
  // Runs the test's hook on every call and always reports success; in
  // ClosingTheDeviceUnblocksAStuckWorker the hook opens the gate a stuck worker waits on, so the
  // worker can end only after Run closes the device.
  base::Status Close() override {
    on_close_();
    return {};
  }
  base::Result<mc300::PowerSupply> PowerSupply(const base::Context&) override { return Unused(); }
  base::Result<mc300::Status> Status(const base::Context&) override { return Unused(); }
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context&) override { return Unused(); }
  base::Result<mc300::UserParameters> UserParameters(const base::Context&) override { return Unused(); }

 private:
  // Every call but Close returns an error, so code that reads this device gets an error rather
  // than data.
  static std::unexpected<base::Error> Unused() { return base::Fail(base::Error::New("unused")); }
  std::function<void()> on_close_;
};

// What the devices were told, in order, across the manufacturing test's
// roles and the device handle.
struct DeviceLog {
  std::mutex mu;
  std::vector<std::string> events;
  void Note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so a test can compare it while other threads might still
  // note events.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

// The same controller as the manufacturing test sees it, with the door
// shut: a run waits at "OPEN DOOR" until it is cancelled.
class LoggedMC300 : public manufacturingtest::MC300 {
 public:
  explicit LoggedMC300(std::shared_ptr<DeviceLog> log) : log_(std::move(log)) {}
  base::Status SetFanDebugSpeed(const base::Context&, std::int32_t channel, std::int32_t percent) override {
    // For example channel 0 at 0 percent is logged as "fan 0 0", the first event the stop test
    // expects.
    log_->Note("fan " + std::to_string(channel) + " " + std::to_string(percent));
    return {};
  }
  // The second flag is ignored; only the requested state is recorded.
  base::Status SetHeaterRelay(const base::Context&, bool status, bool) override {
    log_->Note(status ? "heater on" : "heater off");
    return {};
  }
  base::Result<mc300::Status> Status(const base::Context&) override {
    mc300::Status s;
    // A single door entry, which per the class comment reads as shut, keeps a run waiting at "OPEN
    // DOOR".
    s.Door = {{0.0f, true}};
    return s;
  }
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context&) override { return mc300::SystemInfo{}; }

 private:
  std::shared_ptr<DeviceLog> log_;
};

// Every check returns a default-constructed CheckResult at once, whatever its arguments, so a
// run's preflight never waits on hardware.
class IdlePreflight : public manufacturingtest::Preflight {
 public:
  manufacturingtest::CheckResult Commissioning(const base::Context&, base::Duration) override { return {}; }
  manufacturingtest::CheckResult Modules(const base::Context&, int, int) override { return {}; }
  manufacturingtest::CheckResult Network(const base::Context&) override { return {}; }
  manufacturingtest::CheckResult NovaStar(const base::Context&, int, int, int) override { return {}; }
  manufacturingtest::CheckResult Platform(const base::Context&) override { return {}; }
  manufacturingtest::CheckResult RPi(const base::Context&) override { return {}; }
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.log = base::Logger(logs_, {});
    app_.store = core::NewStore("pylar-test");
    app_.server = std::make_unique<httpserver::Server>(httpserver::Router{});
    // Port 0 lets the system choose a free port, so tests never collide on a fixed one.
    app_.listen = "127.0.0.1:0";
    // Short limits keep a timed-out shutdown quick; tests that need more time raise a single
    // limit.
    app_.limits = {.api = 500ms, .workers = 50ms, .after_close = 50ms};
  }

  // Cancels the run once the API reports that it listens.
  base::Status RunAndStop() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread stopper([this, cancel = cancel] {
      while (logs_->Text().find("api listening") == std::string::npos) std::this_thread::sleep_for(1ms);
      cancel();
    });
    auto st = app_.Run(ctx);
    // Joined only after Run returns, since the stopper calls cancel before that.
    stopper.join();
    return st;
  }

  // Declared before app_, so it is constructed first and destroyed after app_.
  std::shared_ptr<base::MemoryLogWriter> logs_ = std::make_shared<base::MemoryLogWriter>();
  application app_;
};

TEST_F(RunTest, WorkerThatNeverReturnsTimesOut) {
  auto gate = std::make_shared<Gate>();
  // The gate is captured by shared pointer, so the abandoned worker still holds it after the test
  // body ends.
  app_.workers.push_back({"stuck", [gate](const base::Context&) { gate->Wait(); }});
  auto st = RunAndStop();
  ASSERT_FALSE(st.has_value());
  // The worker ignores its context, so with the 50 ms workers limit the wait runs out and Run
  // reports the timeout.
  EXPECT_EQ(st.error().Message(), "shutdown timed out waiting for workers");
  // The run left the worker thread running; opening the gate lets it finish.
  gate->Open();  // let the abandoned task end
}

TEST_F(RunTest, ClosingTheDeviceUnblocksAStuckWorker) {
  // The stuck worker returns as soon as the close opens its gate; a loaded
  // machine may take a while to schedule it, and the run waits only for that.
  app_.limits.after_close = 30s;
  auto gate = std::make_shared<Gate>();
  // The only thing that frees the stuck worker is this device's Close, so a successful Run shows
  // the run closes the device after the workers limit and then waits up to after_close.
  app_.device = std::make_shared<ClosingDevice>([gate] { gate->Open(); });
  // Atomic because the worker thread writes it and the test thread reads it.
  std::atomic<bool> polite_stopped{false};
  app_.workers.push_back({"stuck", [gate](const base::Context&) { gate->Wait(); }});
  app_.workers.push_back({"polite", [&](const base::Context& ctx) {
                            ctx.Wait();
                            polite_stopped = true;
                          }});
  auto st = RunAndStop();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(polite_stopped);
  EXPECT_NE(logs_->Text().find("msg=\"shutting down\""), std::string::npos);
  // The device was already closed inside Run, so this call hands back that first, successful
  // result.
  EXPECT_TRUE(app_.Close().has_value());  // a second Close returns the first result
}

// An exception that escapes a worker ends the run as a failure of the API
// does: one line naming the worker, the other workers stopped, and an error
// that makes the agent exit with status 1.
TEST_F(RunTest, ExceptionEscapingAWorkerEndsTheRunWithItsName) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "worker capture: std::bad_alloc"},
      {"runtime_error", [] { throw std::runtime_error("frame too large"); }, "worker capture: frame too large"},
      {"not an exception", [] { throw 42; }, "worker capture: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = std::make_shared<base::MemoryLogWriter>();
    // Each case has its own application and log, so lines from one case are never counted in the
    // next.
    application app;
    app.log = base::Logger(logs, {});
    app.store = core::NewStore("pylar-test");
    app.server = std::make_unique<httpserver::Server>(httpserver::Router{});
    app.listen = "127.0.0.1:0";
    // The five-second workers limit leaves the polite worker ample time to see the cancel and
    // return.
    app.limits = {.api = 500ms, .workers = 5s, .after_close = 50ms};
    std::atomic<bool> polite_stopped{false};
    app.workers.push_back({"polite", [&](const base::Context& ctx) {
                             ctx.Wait();
                             polite_stopped = true;
                           }});
    // The throw escapes the worker's function; the expected message is "worker capture: " followed
    // by what the exception reports, or "unknown exception" when a non-exception such as 42 is
    // thrown.
    app.workers.push_back({"capture", [&](const base::Context&) { c.raise(); }});
    // The background context never ends, so only the escaped exception can end this run.
    auto st = app.Run(base::Context::Background());  // ends by itself
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(polite_stopped);
    int lines = 0;
    // Exactly one line may mention the worker, and it must be the ERROR line that names it.
    for (const auto& l : logs->Lines()) {
      if (l.find("capture") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(l.find("level=ERROR msg=\"worker ended by an exception\" worker=capture"), std::string::npos) << l;
    }
    EXPECT_EQ(lines, 1) << logs->Text();
  }
}

// A stop during a factory-test run cancels the run and lets it restore the
// outputs before the device handles close; the run ends "ABORTED", so the
// next start has nothing to recover.
TEST_F(RunTest, StopCancelsTheFactoryRunBeforeClosingTheHandles) {
  testutil::TempDir dir;
  // The ten-minute open-door timeout outlasts the test, so only the stop can end the run.
  std::ofstream(dir.Join("profile.yaml")) << "name: stop\nopen_door_timeout: 10m\n";
  auto devices = std::make_shared<DeviceLog>();
  // Its Close is the last thing a stop may do to it.
  app_.device = std::make_shared<ClosingDevice>([devices] { devices->Note("close"); });
  manufacturingtest::Options o;
  o.ProfilePath = dir.Join("profile.yaml");
  o.StateDir = dir.Join("state");
  o.MC300 = std::make_shared<LoggedMC300>(devices);
  o.Preflight = std::make_shared<IdlePreflight>();
  // A one-millisecond door period lets the run reach the "OPEN DOOR" prompt quickly.
  o.Periods.Door = 1ms;
  auto m = manufacturingtest::NewManager(o);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  app_.manufacturing = *m;
  app_.limits.api = 10s;
  // The run restores the outputs inside the workers limit; 10 s is ample for that.
  app_.limits.workers = 10s;  // ample for the run to restore the outputs

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<std::string> started_error;
  std::thread stopper([&, cancel = cancel] {
    while (logs_->Text().find("api listening") == std::string::npos) std::this_thread::sleep_for(1ms);
    // Started with a background context, so the run's end can only come from the shutdown's
    // cancel.
    auto started = app_.manufacturing->Start(base::Context::Background());
    if (!started) started_error = started.error().Message();
    // The cancel is sent only once the run waits at the door, so the stop always meets a run in
    // progress.
    testutil::Eventually([&] { return app_.manufacturing->Status().Prompt == "OPEN DOOR"; }, 30s);
    cancel();
  });
  auto st = app_.Run(ctx);
  stopper.join();
  (void)app_.Close();  // as runApplication does after Run
  ASSERT_FALSE(started_error) << *started_error;
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  const auto s = app_.manufacturing->Status();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Result, "ABORTED");
  EXPECT_EQ(s.Error, "context canceled");
  // The restoring commands must come before "close", so a stop never closes the handle while the
  // run still drives it.
  EXPECT_EQ(devices->Events(), (std::vector<std::string>{"fan 0 0", "heater on", "close"}));
  auto again = app_.manufacturing->Start(base::Context::Background());
  ASSERT_FALSE(again.has_value());
  // After the shutdown the manager refuses new runs with this message.
  EXPECT_EQ(again.error().Message(), "manufacturing test is shutting down");
}

TEST_F(RunTest, AddressInUseEndsBeforeAnyWorkerStarts) {
  // Holds a loopback port open, so Run's bind on the same port fails.
  const auto taken = pylar::testutil::ListenLoopback(1);
  ASSERT_GE(taken.fd, 0);
  const int fd = taken.fd;
  app_.listen = "127.0.0.1:" + std::to_string(taken.port);

  std::atomic<bool> ran{false};
  app_.workers.push_back({"never", [&](const base::Context&) { ran = true; }});
  auto st = app_.Run(base::Context::Background());
  ::close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "api listen " + app_.listen + ": bind: address already in use");
  // The listen failure comes before any worker is started.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pylar::agent

#include <fstream>

#include "cmd/pylar-agent/aging_relays.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::agent {
namespace {

// Names in the order the workers will start, so position checks follow the start order.
std::vector<std::string> WorkerNames(const application& app) {
  std::vector<std::string> names;
  for (const auto& w : app.workers) names.push_back(w.name);
  return names;
}

TEST(FactoryStartUpTest, AgingRelaysNeedTheRelayBoard) {
  testutil::TempDir dir;
  const std::string path = dir.Join("agent.yaml");
  // Aging is enabled while the relay board is off; no controller and no "aging relays" worker may
  // be built.
  std::ofstream(path) << "relay_board:\n  enabled: false\n  aging:\n    enabled: true\n";
  auto logs = std::make_shared<base::MemoryLogWriter>();
  auto app = newApplication(path, logs);
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  EXPECT_EQ((*app)->agingRelays, nullptr);
  auto names = WorkerNames(**app);
  EXPECT_EQ(std::find(names.begin(), names.end(), "aging relays"), names.end());
}

TEST(FactoryStartUpTest, AgingRelaysRunAfterTheRelayBoardPollerAndWarnOnDisagreeingCoilSenses) {
  testutil::TempDir dir;
  const std::string path = dir.Join("agent.yaml");
  // The port is a path in the temporary directory; newApplication is expected to succeed with it.
  std::ofstream(path) << "relay_board:\n  enabled: true\n  port: " << dir.Join("ttyUSB9")
                      << "\n  coil_on_cuts_sending_power: false\n"
                      << "  aging:\n    enabled: true\n    cut_led_power: true\n    coil_on_cuts_power: true\n";
  auto logs = std::make_shared<base::MemoryLogWriter>();
  auto app = newApplication(path, logs);
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  ASSERT_NE((*app)->agingRelays, nullptr);
  auto names = WorkerNames(**app);
  auto poller = std::find(names.begin(), names.end(), "relay-board poller");
  ASSERT_NE(poller, names.end());
  // The aging worker must directly follow the relay-board poller in the start order.
  ASSERT_NE(poller + 1, names.end());
  EXPECT_EQ(*(poller + 1), "aging relays");
  const std::string text = logs->Text();
  const std::string warning = "relay_board.coil_on_cuts_sending_power and relay_board.aging.coil_on_cuts_power disagree";
  auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  // A second search starting past the first hit must fail, so the warning is logged exactly once.
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
  EXPECT_NE(text.find("component=aging-relays"), std::string::npos);
}

TEST(FactoryStartUpTest, AgreeingCoilSensesOrNoLEDPowerStayQuiet) {
  // In the first case only cut_led_power is set; in the second LED power is not cut and aging's
  // coil sense is false; neither may log the disagreement.
  for (const char* aging : {"    cut_led_power: true\n", "    cut_led_power: false\n    coil_on_cuts_power: false\n"}) {
    testutil::TempDir dir;
    const std::string path = dir.Join("agent.yaml");
    std::ofstream(path) << "relay_board:\n  enabled: true\n  port: " << dir.Join("ttyUSB9")
                        << "\n  aging:\n    enabled: true\n" << aging;
    auto logs = std::make_shared<base::MemoryLogWriter>();
    auto app = newApplication(path, logs);
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    EXPECT_EQ(logs->Text().find("disagree"), std::string::npos) << aging;
  }
}

}  // namespace
}  // namespace pylar::agent
