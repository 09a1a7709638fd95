// Runs the built pylar-agent with remote operations over the "https"
// transport against a fake platform on 127.0.0.1. The privileged helper's
// socket path is fixed under /run, where the tests create nothing: every
// run here sees no helper at all.
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "cmd/pylar-agent/remoteops_fixture.h"
#include "cmd/pylar-agent/startup_remoteops.h"
#include "internal/base/sha256.h"
#include "internal/base/time_format.h"
#include "internal/mc300/fake_controller.h"
#include "internal/mc300/pids.h"
#include "internal/mc300/test_util.h"
#include "internal/platform/fake_platform.h"
#include "internal/testutil/running.h"
#include "proto/mc300/mc300.pb.h"

namespace {

namespace testutil = pylar::testutil;
namespace pb = ::com::protobuf::gen;

using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;
using pylar::agent::testing::kClaim;
using pylar::agent::testing::kPNG;
using pylar::agent::testing::RemoteOpsConfig;
using pylar::platform::FakePlatform;
using Answer = FakePlatform::Answer;

std::string In(std::chrono::minutes m) {
  return pylar::base::FormatRFC3339NanoUTC(std::chrono::system_clock::now() + m);
}

TEST(TokenTravelsInClearTest, PlainHTTPOffLoopbackOnly) {
  struct Case {
    const char* url;
    bool clear;
  };
  const Case cases[] = {
      {"https://platform.example/", false}, {"http://127.0.0.1:8080/", false},
      {"http://127.3.4.5/", false},         {"http://localhost/", false},
      {"http://[::1]:80/", false},          {"http://platform.example/", true},
      {"HTTP://10.1.2.3/", true},           {"http://localhost.example/", true},
      {"http://127.evil.example/", true},   {"http://127.0.0.1.nip.io/", true},
      {"http://0.0.0.0:80/", true},         {"http://u:p@127.0.0.1/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pylar::agent::tokenTravelsInClear(c.url), c.clear) << c.url;
}

class AgentRemoteOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Ok());
    // Nothing waiting after the scripted commands.
    platform_.Route(kClaim, Answer(204, "", "", {{"Retry-After", "30"}}));
  }

  void Start(const std::string& extra_yaml, const std::string& remote_yaml = "") {
    agent_.WriteConfig(RemoteOpsConfig(platform_, extra_yaml, remote_yaml));
    ASSERT_TRUE(agent_.Start());
  }

  // The first request for `path`, once it has come.
  std::optional<FakePlatform::Request> WaitForRequest(const std::string& path) {
    std::optional<FakePlatform::Request> found;
    testutil::Eventually([&] {
      for (const auto& r : platform_.Requests()) {
        if (r.target == path) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::string Log() { return agent_.Log(); }

  FakePlatform platform_;
  AgentHarness agent_;  // stopped before the platform goes
};

TEST_F(AgentRemoteOpsTest, SystemActionWithoutAHelperIsReportedUnavailable) {
  platform_.ScriptPath(kClaim, {Answer(200, R"({"id":"act-1","type":"system-action/v1",)"
                                            R"("lease_expires_at":")" + In(5min) +
                                            R"(","parameters":{"action":"reboot"}})")});
  Start("");
  auto failure = WaitForRequest("/api/v1/device-commands/act-1/failure");
  ASSERT_TRUE(failure);
  auto body = nlohmann::json::parse(failure->body);
  EXPECT_EQ(body["code"], "HELPER_UNAVAILABLE");
  EXPECT_NE(body["message"].get<std::string>().find("/run/pylar-privileged/helper.sock"),
            std::string::npos)
      << failure->body;
  EXPECT_EQ(failure->Header("Authorization"), "Bearer t0ken");
  EXPECT_TRUE(agent_.WaitForLog("msg=\"remote system action failed\""));
  const std::string log = Log();
  EXPECT_NE(log.find("msg=\"remote operation poller started\""), std::string::npos) << log;
  EXPECT_EQ(log.find("t0ken"), std::string::npos);
  EXPECT_EQ(log.find("cannot drive it yet"), std::string::npos);
}

// After a failed provisioning the agent runs offline: no runner claims
// anything and no remote configuration is built.
TEST_F(AgentRemoteOpsTest, NoRunnerWhileOffline) {
  int port = 0;
  {
    FakePlatform gone;  // nothing listens on its port afterwards
    port = gone.Port();
  }
  agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\n"
                     "host:\n  enabled: false\n"
                     "platform:\n  transport: https\n  url: " + platform_.URL() +
                     "\n  provision_url: http://127.0.0.1:" + std::to_string(port) + "/v1/provision\n"
                     "  bootstrap_token: b00t\n"
                     "  remote_operations:\n    enabled: true\n    url: " + platform_.URL("/") + "\n");
  ASSERT_TRUE(agent_.StartListening());
  // Every worker has started and ended once the run is over.
  const std::string log = agent_.Stop().out;
  EXPECT_NE(log.find("starting offline"), std::string::npos) << log;
  EXPECT_EQ(log.find("remote operation poller started"), std::string::npos) << log;
  EXPECT_EQ(platform_.Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(agent_.Join("remote-operations")));
}

// A camera still through a fake ffmpeg: captured, uploaded to the
// descriptor's URL with its headers, completed with the PNG's digest.
TEST_F(AgentRemoteOpsTest, CameraStillIsUploadedAndCompleted) {
  const std::string ffmpeg = agent_.Join("ffmpeg");
  agent_.Write("fixture.png", kPNG);
  agent_.Write("ffmpeg", "#!/bin/sh\necho \"$@\" > " + agent_.Join("ffmpeg-args") + "\ncat " +
                           agent_.Join("fixture.png") + "\n");
  ::chmod(ffmpeg.c_str(), 0755);
  const std::string upload_path = "/bucket/cam.png?X-Sig=s3cr3t";
  platform_.ScriptPath(
      kClaim,
      {Answer(200, R"({"id":"cam-1","type":"camera-screenshot/v1","expires_at":")" + In(10min) +
                       R"(","lease_expires_at":")" + In(5min) +
                       R"(","parameters":{"camera_id":"front","format":"png"},)"
                       R"("upload":{"method":"PUT","url":")" + platform_.URL(upload_path) +
                       R"(","headers":{"content-type":"image/png"},"max_bytes":1000,)"
                       R"("expires_at":")" + In(5min) + R"("}})")});
  Start("", "    camera:\n      enabled: true\n      device: /dev/video-test\n"
            "      warmup_frames: 0\n      timeout: 5s\n      ffmpeg_path: " + ffmpeg + "\n");
  auto complete = WaitForRequest("/api/v1/device-commands/cam-1/complete");
  ASSERT_TRUE(complete) << Log();
  auto put = WaitForRequest(upload_path);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->method, "PUT");
  EXPECT_EQ(put->body, kPNG);
  EXPECT_EQ(put->Header("Content-Type"), "image/png");
  EXPECT_FALSE(put->Has("Authorization"));
  auto body = nlohmann::json::parse(complete->body);
  EXPECT_EQ(body["camera_id"], "front");
  EXPECT_EQ(body["width"], 2);
  EXPECT_EQ(body["height"], 1);
  EXPECT_EQ(body["size_bytes"], kPNG.size());
  EXPECT_EQ(body["sha256"], pylar::base::Sha256Hex(kPNG));
  std::ifstream args(agent_.Join("ffmpeg-args"));
  std::string argv((std::istreambuf_iterator<char>(args)), {});
  EXPECT_NE(argv.find("-i /dev/video-test"), std::string::npos) << argv;
  // Delivered: nothing stays pending, and the upload URL is never logged.
  EXPECT_TRUE(testutil::Eventually([&] { return !std::filesystem::exists(agent_.Join("ops/pending.json")); }));
  EXPECT_TRUE(agent_.WaitForLog("msg=\"remote operation completed\""));
  const std::string log = Log();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

// The fans end to end: a configuration command reaches the serial MC300
// and the completion reports the speed read back.
TEST_F(AgentRemoteOpsTest, FanCommandReachesTheControllerAndIsVerified) {
  std::mutex mu;
  int speed = 0;
  pylar::mc300::testing::FakeController mc300;
  ASSERT_TRUE(mc300.ok());
  // The agent goes before the controller: one left running would reopen the
  // freed pseudo-terminal's name, which the next pair on the machine may get.
  struct StopAgentFirst {
    AgentHarness& agent;
    ~StopAgentFirst() {
      if (agent.Running()) agent.Stop();
    }
  } stop_agent_first{agent_};
  mc300.SetHandler([&](const pb::Mc30UserProWrapper& req) -> pylar::mc300::testing::FakeController::Bytes {
    std::lock_guard lock(mu);
    if (req.cmd() == pylar::mc300::kPidDebugSetFanSpeed) {
      pb::DebugSetFanSpeedRequest r;
      r.ParsePartialFromString(req.payload());
      if (r.ch() == 0) speed = r.speed();
      pb::DebugSetFanSpeedResponse ok;
      ok.set_result(true);
      return pylar::mc300::testing::ReplyTo(req, ok);
    }
    if (req.cmd() == pylar::mc300::kPidGetControlCardStatus) {
      pb::GetControlCardStatusResponse s;
      const float f = static_cast<float>(std::max(speed, 13)) / 100.0f;
      s.add_fan_pwm_drive(f);
      s.add_fan_pwm_drive(f);
      return pylar::mc300::testing::ReplyTo(req, s);
    }
    // Every other read gets an empty answer, so that no exchange of the
    // poller holds the line until its time-out.
    return pylar::mc300::testing::ReplyTo(req, pb::DebugSetFanSpeedResponse());
  });
  platform_.ScriptPath(kClaim, {Answer(200, R"({"id":"cfg-1","type":"configuration/v1",)"
                                            R"("lease_expires_at":")" + In(5min) +
                                            R"(","parameters":{"config_revision":1,"config":)"
                                            R"({"fan_control":{"mode":"manual","speed_percent":50}}}})")});
  Start("mc300:\n  mode: serial\n  port: " + mc300.Path() +
        "\n  timeout: 500ms\n  read_timeout: 20ms\n  reconnect_delay: 50ms\n");
  auto complete = WaitForRequest("/api/v1/device-commands/cfg-1/complete");
  ASSERT_TRUE(complete) << Log() << "PIDs asked: " << [&] {
    std::string pids;
    for (const auto& r : mc300.Requests()) pids += std::to_string(r.cmd()) + " ";
    return pids;
  }();
  auto body = nlohmann::json::parse(complete->body);
  EXPECT_EQ(body["config_revision"], 1);
  EXPECT_EQ(body["applied_config"]["fan_control"],
            nlohmann::json::parse(R"({"effective_percent":50,"mode":"manual","requested_percent":50})"));
  EXPECT_EQ(body["desired_config"]["heartbeat_interval_seconds"], 60);
  EXPECT_TRUE(std::filesystem::exists(agent_.Join("ops/configuration-state.json")));
}

}  // namespace
