// Runs the built pylar-agent with the manufacturing test against a serial
// MC300 and a relay board on pseudo-terminals (no carrier board), with a
// temporary profile, state directory and commissioning file, and drives
// it through the loopback API.
#include <csignal>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <mutex>
#include <regex>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "cmd/pylar-agent/factory_fixture.h"
#include "internal/base/atomic_file.h"
#include "internal/base/sha256.h"
#include "internal/mc300/fake_controller.h"
#include "internal/mc300/pids.h"
#include "internal/mc300/test_util.h"
#include "internal/novastar/pty_peer.h"
#include "internal/relayboard/test_board.h"

namespace {

namespace pb = ::com::protobuf::gen;
using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;
using pylar::agent::testing::FactoryConfig;
using Json = AgentHarness::Json;

// The controller's "valid" lists flag faults: false is a good reading.
// An MC300 with a closed door, good sensors and fans at full speed, that
// confirms the manufacturing commands and remembers them, and answers
// every other request with an empty reply, as a controller with nothing
// more to say does.
class Cabinet {
 public:
  std::vector<std::uint8_t> Answer(const pb::Mc30UserProWrapper& req) {
    namespace mc = pylar::mc300;
    switch (req.cmd()) {
      case mc::kPidGetControlCardStatus: {
        pb::GetControlCardStatusResponse s;
        for (int i = 0; i < 8; ++i) {
          s.add_temperature_sensor(25.0f);
          s.add_temperature_valid(false);
        }
        s.add_hummidy_sensor(0.4f);
        s.add_hummidy_valid(false);
        s.add_door_sensor(0);
        s.add_door_valid(false);
        s.add_virbration_sensor(0);
        s.add_virbration_valid(false);
        for (int i = 0; i < 2; ++i) {
          s.add_fan_speed_sensor(5000);
          s.add_fan_speed_valid(false);
          s.add_fan_pwm_drive(1.0f);
        }
        return mc::testing::ReplyTo(req, s);
      }
      case mc::kPidGetSystemConfig: {
        pb::GetSystemConfigResponse r;
        r.set_device_name("M30-test");
        return mc::testing::ReplyTo(req, r);
      }
      case mc::kPidDebugSetFanSpeed: {
        pb::DebugSetFanSpeedRequest in;
        in.ParseFromString(req.payload());
        Note("fan " + std::to_string(in.ch()) + " " + std::to_string(in.speed()));
        pb::DebugSetFanSpeedResponse r;
        r.set_result(true);
        return mc::testing::ReplyTo(req, r);
      }
      case mc::kPidSetHeaterRelayDriveStatus: {
        pb::SetHeaterRelayDriveStatusRequest in;
        in.ParseFromString(req.payload());
        Note(std::string("heater ") + (in.status() ? "on" : "off"));
        pb::SetHeaterRelayDriveStatusResponse r;
        r.set_result(true);
        return mc::testing::ReplyTo(req, r);
      }
      default:
        return mc::testing::EmptyReply(req);
    }
  }

  std::vector<std::string> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  void Note(std::string c) {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> commands_;
};

// A profile that runs the MC300, sensor, relay-board and fan checks, with
// `camera` (a line of the checks) saying what becomes of the camera.
std::string DevicesOnlyProfile(const std::string& camera) {
  return "name: e2e\n"
         "thresholds: {fan_timeout: 10s, fan_consecutive_samples: 1}\n"
         "checks:\n"
         "  rpi: {enabled: false}\n  network: {enabled: false}\n  platform: {enabled: false}\n"
         "  commissioning: {enabled: false}\n  watchdog: {enabled: false}\n  serial: {enabled: false}\n"
         "  novastar: {enabled: false}\n  modules: {enabled: false}\n" + camera +
         "  door: {enabled: false}\n  sending_power: {enabled: false}\n  vibration: {enabled: false}\n"
         "  light: {enabled: false}\n";
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class AgentManufacturingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Ok());
    ASSERT_TRUE(mc300_.ok());
    ASSERT_TRUE(relay_.Ok());
    mc300_.SetHandler([this](const pb::Mc30UserProWrapper& req) { return cabinet_.Answer(req); });
    relay_.StartBoard(&board_);
    // A sending card that never answers: the profiles here leave NovaStar out.
    nova_.Serve([](const pylar::novastar::Request&, int) { return pylar::novastar::testing::Bytes{}; });
    agent_.Write("commissioning.json", "{}\n");
  }
  void TearDown() override {
    // A lost exchange would hold the client's line for its whole time-out.
    EXPECT_EQ(mc300_.Unanswered(), 0u);
    if (HasFailure()) {
      std::string asked;
      for (const auto& r : mc300_.Requests()) asked += " " + std::to_string(r.cmd()) + "/" + std::to_string(r.reqid());
      std::cerr << "agent log:\n" << agent_.Log() << agent_.Err() << "MC300 requests (PID/id):" << asked << "\n";
    }
  }

  void WriteProfile(const std::string& text) { agent_.Write("profile.yaml", text); }

  // A camera behind the fake v4l2-ctl, first on the agent's search path,
  // streaming real MJPEG frames made with ffmpeg.
  void UseFakeCamera() {
    const std::string bin = agent_.Join("bin");
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(std::filesystem::path(PYLAR_CAMERA_TESTDATA) / "fake-v4l2-ctl", bin + "/v4l2-ctl");
    agent_.Write("bin/formats",
                 "\t[0]: 'MJPG' (Motion-JPEG, compressed)\n\t\tSize: Discrete 1280x720\n"
                 "\t\t\tInterval: Discrete 0.033s (30.000 fps)\n");
    auto ffmpeg = pylar::base::Process::Start(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5",
         "-frames:v", "5", "-f", "mjpeg", "-y", bin + "/stream.mjpeg"});
    ASSERT_TRUE(ffmpeg) << ffmpeg.error().Message();
    ASSERT_EQ((*ffmpeg)->Wait().value_or(-1), 0);
    const char* path = std::getenv("PATH");
    agent_.SetEnv("PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin"));
  }

  void StartAgent(const std::string& extra = "") {
    agent_.WriteConfig(FactoryConfig(agent_, {mc300_.Path(), relay_.Path(), nova_.Path()}, "", extra));
    ASSERT_TRUE(agent_.StartListening());
  }

  httplib::Result Post(const std::string& path, const std::string& body = "") { return agent_.Post(path, body); }
  Json StatusWhen(const std::function<bool(const Json&)>& done) { return agent_.GetJsonWhen("/status", done); }
  Json TestWhen(const std::function<bool(const Json&)>& done) {
    return agent_.GetJsonWhen("/manufacturing-test", done, 30s);
  }

  Cabinet cabinet_;
  pylar::mc300::testing::FakeController mc300_;
  pylar::relayboard::testing::Board board_{.address = 1, .coils = 0};
  pylar::relayboard::testing::PtyPeer relay_;
  pylar::novastar::testing::PtyPeer nova_;
  AgentHarness agent_;  // stopped before the fakes go
};

TEST_F(AgentManufacturingTest, RunWithOverridesPasses) {
  StartAgent();
  auto missing = Post("/manufacturing-test/start");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 409);
  EXPECT_EQ(Json::parse(missing->body)["error"].get<std::string>().rfind("read test profile ", 0), 0u);

  // The first exchanges of a fresh link are the poller's.
  StatusWhen([](const Json& s) { return s["mc300"]["healthy"] == true; });
  WriteProfile(DevicesOnlyProfile("  camera: {enabled: false}\n"));
  auto started = Post("/manufacturing-test/start");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202) << started->body;
  Json s = TestWhen([](const Json& s) { return s["running"] == false; });
  EXPECT_EQ(s["result"], "PASS_WITH_OVERRIDES") << s.dump(2);
  for (const auto& row : s["rows"]) {
    const std::string id = row["id"];
    if (id == "mc300" || id == "sensors" || id == "relay_board" || id == "fans") {
      EXPECT_EQ(row["state"], "PASS") << row.dump();
    }
  }
  // Each check the profile disables is a passed, skipped record of one instant.
  int skipped = 0;
  for (const auto& step : s["steps"]) {
    if (!step.contains("skipped")) continue;
    ++skipped;
    EXPECT_EQ(step["passed"], true) << step.dump();
    EXPECT_EQ(step["skipped"], true) << step.dump();
    EXPECT_EQ(step["started_at"], step["ended_at"]) << step.dump();
    EXPECT_FALSE(step.contains("error")) << step.dump();
    EXPECT_FALSE(step.contains("values")) << step.dump();
  }
  EXPECT_GE(skipped, 5) << s["steps"].dump(2);
  auto serial = Post("/manufacturing-test/serial", R"({"serial": "12345678"})");
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->status, 409);
  EXPECT_EQ(Json::parse(serial->body)["error"], "manufacturing test is not running");
  const auto commands = cabinet_.Commands();
  EXPECT_TRUE(Has(commands, "fan 0 100"));
  EXPECT_TRUE(Has(commands, "fan 0 0"));
}

TEST_F(AgentManufacturingTest, RunInterruptedByAKillIsRecoveredAtStart) {
  WriteProfile("name: e2e\nopen_door_timeout: 10m\n");
  StartAgent();
  auto started = Post("/manufacturing-test/start");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202) << started->body;
  auto twice = Post("/manufacturing-test/start");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 409);
  EXPECT_EQ(Json::parse(twice->body)["error"], "manufacturing test is already running");
  auto serial = Post("/manufacturing-test/serial", R"({"serial": "12345678"})");
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->status, 409);
  EXPECT_EQ(Json::parse(serial->body)["error"], "carrier EEPROM is unavailable");
  TestWhen([](const Json& s) { return s["prompt"] == "OPEN DOOR"; });

  // The screens' power cut through the relay board when the agent dies.
  relay_.SetCoils(0b0001);
  ASSERT_NE(agent_.Stop(SIGKILL).wait_status, -1);

  StartAgent();
  Json s = TestWhen([](const Json& s) { return s["phase"] == "aborted"; });
  EXPECT_EQ(s["result"], "ABORTED");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["error"], "previous test was interrupted; safe outputs are being restored");
  const auto commands = cabinet_.Commands();
  EXPECT_TRUE(Has(commands, "fan 0 0"));
  EXPECT_TRUE(Has(commands, "heater on"));
  EXPECT_EQ(relay_.Coils() & 0b0001, 0);

  auto cancel = Post("/manufacturing-test/cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 409);
  EXPECT_EQ(Json::parse(cancel->body)["error"], "manufacturing test is not running");
}

// A stop while a run waits for the operator cancels the run: it restores
// the outputs through handles that are still open and ends "ABORTED", so
// the next start has no interrupted run to recover.
TEST_F(AgentManufacturingTest, StopDuringARunCancelsItBeforeTheHandlesClose) {
  WriteProfile("name: e2e\nopen_door_timeout: 10m\n");
  StartAgent();
  auto started = Post("/manufacturing-test/start");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202) << started->body;
  TestWhen([](const Json& s) { return s["prompt"] == "OPEN DOOR"; });
  relay_.SetCoils(0b0001);  // the screens' power cut through the relay board

  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  auto stored = pylar::base::ReadFile(agent_.Join("mt/state.json"));
  ASSERT_TRUE(stored) << stored.error().Message();
  const Json s = Json::parse(*stored);
  EXPECT_EQ(s["running"], false) << s.dump(2);
  EXPECT_EQ(s["result"], "ABORTED");
  EXPECT_EQ(s["error"], "context canceled");  // no restoration failed on a closed handle
  const auto commands = cabinet_.Commands();
  EXPECT_TRUE(Has(commands, "fan 0 0"));
  EXPECT_TRUE(Has(commands, "heater on"));
  EXPECT_EQ(relay_.Coils() & 0b0001, 0);

  StartAgent();
  Json again = TestWhen([](const Json&) { return true; });
  EXPECT_EQ(again["running"], false) << again.dump(2);
  EXPECT_NE(again["phase"], "recovering") << again.dump(2);
  EXPECT_FALSE(again.contains("error")) << again.dump(2);
}

// The preview the agent wires for the test, over the fake v4l2-ctl: the
// camera step passes with a photo of the run.
TEST_F(AgentManufacturingTest, CameraStepPassesWithAPhotoFromThePreview) {
  UseFakeCamera();
  StartAgent("platform:\n  remote_operations:\n    camera:\n      enabled: true\n      device: /dev/video7\n"
             "      ffmpeg_path: " + agent_.Join("bin/ffmpeg") + "\n      timeout: 5s\n");
  StatusWhen([](const Json& s) { return s["mc300"]["healthy"] == true; });
  WriteProfile(DevicesOnlyProfile("  camera: {enabled: true, required: true}\n"));
  auto started = Post("/manufacturing-test/start");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202) << started->body;
  Json s = TestWhen([](const Json& s) { return s["running"] == false; });
  EXPECT_EQ(s["result"], "PASS_WITH_OVERRIDES") << s.dump(2);
  Json camera;
  for (const auto& row : s["rows"]) {
    if (row["id"] == "camera") camera = row;
  }
  EXPECT_EQ(camera["state"], "PASS") << camera.dump();
  EXPECT_EQ(camera["detail"], "preview frame captured") << camera.dump();
  ASSERT_FALSE(s["photos"].empty()) << s.dump(2);
  const std::string photo = s["photos"][0]["path"];
  EXPECT_EQ(photo, agent_.Join("mt/runs/" + s["local_run_id"].get<std::string>() + "/photos/camera-00.jpg"));
  auto bytes = pylar::base::ReadFile(photo);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_TRUE(bytes->starts_with("\xFF\xD8") && bytes->ends_with("\xFF\xD9")) << "a JPEG frame";
  EXPECT_EQ(s["photos"][0]["sha256"], pylar::base::Sha256Hex(*bytes));
  // The preview negotiated and streamed the configured device.
  auto calls = pylar::base::ReadFile(agent_.Join("bin/calls"));
  ASSERT_TRUE(calls);
  EXPECT_NE(calls->find("--device\t/dev/video7\t--list-formats-ext"), std::string::npos) << *calls;
  EXPECT_NE(calls->find("pixelformat=MJPG\t--stream-mmap=4\t--stream-to=-"), std::string::npos) << *calls;
  ASSERT_TRUE(agent_.WaitForLog("msg=\"camera preview mode selected\""));
  EXPECT_NE(agent_.Log().find("component=manufacturing-camera"), std::string::npos) << agent_.Log();
}

}  // namespace
