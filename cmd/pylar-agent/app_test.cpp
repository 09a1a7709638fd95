#include "cmd/pylar-agent/app.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/core/store.h"
#include "internal/httpserver/server.h"
#include "internal/mc300/client.h"
#include "internal/testutil/raw_http.h"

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
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

// A device whose Close releases a worker stuck in an exchange.
class StuckDevice : public mc300::Client {
 public:
  explicit StuckDevice(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  base::Status Close() override {
    gate_->Open();
    return {};
  }
  base::Result<mc300::PowerSupply> PowerSupply(const base::Context&) override { return Unused(); }
  base::Result<mc300::Status> Status(const base::Context&) override { return Unused(); }
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context&) override { return Unused(); }
  base::Result<mc300::UserParameters> UserParameters(const base::Context&) override { return Unused(); }

 private:
  static std::unexpected<base::Error> Unused() { return base::Fail(base::Error::New("unused")); }
  std::shared_ptr<Gate> gate_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.log = base::Logger(logs_, {});
    app_.store = core::NewStore("pylar-test");
    app_.server = std::make_unique<httpserver::Server>(httpserver::Router{});
    app_.listen = "127.0.0.1:0";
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
    stopper.join();
    return st;
  }

  std::shared_ptr<base::MemoryLogWriter> logs_ = std::make_shared<base::MemoryLogWriter>();
  application app_;
};

TEST_F(RunTest, WorkerThatNeverReturnsTimesOut) {
  auto gate = std::make_shared<Gate>();
  app_.workers.push_back({"stuck", [gate](const base::Context&) { gate->Wait(); }});
  auto st = RunAndStop();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "shutdown timed out waiting for workers");
  gate->Open();  // let the abandoned task end
}

TEST_F(RunTest, ClosingTheDeviceUnblocksAStuckWorker) {
  auto gate = std::make_shared<Gate>();
  app_.device = std::make_shared<StuckDevice>(gate);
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
  EXPECT_TRUE(app_.Close().has_value());  // a second Close returns the first result
}

TEST_F(RunTest, AddressInUseEndsBeforeAnyWorkerStarts) {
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
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pylar::agent

#include <fstream>

#include "cmd/pylar-agent/aging_relays.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::agent {
namespace {

std::vector<std::string> WorkerNames(const application& app) {
  std::vector<std::string> names;
  for (const auto& w : app.workers) names.push_back(w.name);
  return names;
}

TEST(FactoryStartUpTest, AgingRelaysNeedTheRelayBoard) {
  testutil::TempDir dir;
  const std::string path = dir.Join("agent.yaml");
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
  ASSERT_NE(poller + 1, names.end());
  EXPECT_EQ(*(poller + 1), "aging relays");
  const std::string text = logs->Text();
  const std::string warning = "relay_board.coil_on_cuts_sending_power and relay_board.aging.coil_on_cuts_power disagree";
  auto first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos);
  EXPECT_NE(text.find("component=aging-relays"), std::string::npos);
}

TEST(FactoryStartUpTest, AgreeingCoilSensesOrNoLEDPowerStayQuiet) {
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
