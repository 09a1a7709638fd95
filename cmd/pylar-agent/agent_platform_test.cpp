// Runs the built pylar-agent with the "https" transport against a fake
// platform on 127.0.0.1.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/testutil/temp_dir.h"
#include "internal/base/process.h"
#include "internal/platform/fake_platform.h"
#include "internal/platform/spool.h"

namespace {

namespace testutil = pylar::testutil;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pylar::base::Process;
using pylar::base::ReadSome;

class AgentPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (agent_) {
      (void)agent_->Signal(SIGINT);
      (void)agent_->WaitFor(20s);
    }
  }

  void Start(const std::string& platform_yaml) {
    std::ofstream(dir_ + "/agent.yaml") << "api:\n  listen: 127.0.0.1:0\n"
                                        << "host:\n  enabled: false\n"
                                        << "platform:\n" << platform_yaml;
    auto p = Process::Start({PYLAR_AGENT_BINARY, "-config", "agent.yaml"},
                            {.dir = dir_, .capture_stdout = true, .capture_stderr = true});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    agent_ = std::move(*p);
  }

  // Reads the agent's log until `pattern` shows up.
  void WaitForLog(const std::string& pattern) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out_.find(pattern) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << out_;
      ASSERT_TRUE(ReadSome(agent_->StdoutFd(), out_, 100ms)) << "agent ended early: " << out_;
    }
  }

  testutil::TempDir tmp_;
  const std::string& dir_ = tmp_.path();
  std::unique_ptr<Process> agent_;
  std::string out_;
};

TEST_F(AgentPlatformTest, DeliversUnderTheDeviceIdAndEmptiesTheSpool) {
  pylar::platform::FakePlatform platform;
  platform.Accept("dev-42");
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-42\n  token: t0ken\n  heartbeat: 200ms\n  flush: 100ms\n");
  WaitForLog("msg=\"api listening\"");
  EXPECT_NE(out_.find("pylar_id=dev-42"), std::string::npos) << out_;

  for (int i = 0; i < 200 && platform.Count() < 2; ++i) std::this_thread::sleep_for(25ms);
  auto requests = platform.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer t0ken");
  auto batch = nlohmann::json::parse(requests[0].body);
  EXPECT_NE(batch.dump().find("\"pylar_id\":\"dev-42\""), std::string::npos) << requests[0].body;
  EXPECT_EQ(out_.find("t0ken"), std::string::npos);  // the token is never logged

  // Delivered messages leave the spool.
  std::this_thread::sleep_for(300ms);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/spool")) {
    if (e.path().extension() == ".json") ++entries;
  }
  EXPECT_LE(entries, 1);
}

TEST_F(AgentPlatformTest, StartsOfflineWhenProvisioningIsUnavailable) {
  // Nothing listens on the provisioning address: a port just released.
  int port = 0;
  {
    pylar::platform::FakePlatform gone;
    port = gone.Port();
  }
  std::ofstream(dir_ + "/platform-identity.json")
      << R"({"installation_id":"inst-7","device_id":"","token":""})";
  Start("  transport: https\n  url: http://127.0.0.1:1/v1/ingest\n"
        "  provision_url: http://127.0.0.1:" + std::to_string(port) +
        "/v1/provision\n  bootstrap_token: b00tstrap\n");
  WaitForLog("msg=\"api listening\"");
  EXPECT_NE(out_.find("msg=\"platform provisioning unavailable; starting offline\""),
            std::string::npos) << out_;
  EXPECT_NE(out_.find("pylar_id=inst-7"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("b00tstrap"), std::string::npos);
}

// A FIFO left in the spool is dropped and logged by name, while the
// messages after it go out.
TEST_F(AgentPlatformTest, FifoInTheSpoolIsSkippedAndNewerMessagesGoOut) {
  pylar::platform::FakePlatform platform;
  platform.Accept("dev-42");
  fs::create_directories(dir_ + "/spool");
  const std::string fifo = pylar::platform::EntryName(1);
  ASSERT_EQ(::mkfifo((dir_ + "/spool/" + fifo).c_str(), 0600), 0);
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-42\n  token: t0ken\n  heartbeat: 200ms\n  flush: 100ms\n");
  WaitForLog("msg=\"deleted undecodable spool entry\"");
  EXPECT_NE(out_.find("file=" + fifo + " err=\"not a regular file\""), std::string::npos) << out_;
  for (int i = 0; i < 200 && platform.Count() < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_GE(platform.Count(), 2u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/spool/" + fifo)));
}

}  // namespace
