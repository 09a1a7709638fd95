// The built pylar-agent with the manufacturing test against hostile files
// and a stuck privileged helper: a manufacturing state file that is a FIFO
// or a link to /dev/zero, and a helper that never answers while camera
// resets pile up. The devices are fakes on pseudo-terminals that answer
// every request.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "cmd/pylar-agent/factory_fixture.h"
#include "internal/base/atomic_file.h"
#include "internal/mc300/fake_controller.h"
#include "internal/mc300/pids.h"
#include "internal/novastar/pty_peer.h"
#include "internal/novastar/test_util.h"
#include "internal/privileged/fake_helper.h"
#include "internal/relayboard/test_board.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace pb = ::com::protobuf::gen;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pylar::agent::testing::AgentHarness;
using pylar::agent::testing::FactoryConfig;
using Clock = std::chrono::steady_clock;

// A closed cabinet with good sensors; requests with nothing to report get
// an empty reply.
std::vector<std::uint8_t> CabinetAnswer(const pb::Mc30UserProWrapper& req) {
  namespace mc = pylar::mc300;
  switch (req.cmd()) {
    case mc::kPidGetControlCardStatus: {
      pb::GetControlCardStatusResponse s;
      for (int i = 0; i < 8; ++i) {
        s.add_temperature_sensor(25.0f);
        s.add_temperature_valid(false);
      }
      s.add_door_sensor(0);
      s.add_door_valid(false);
      return mc::testing::ReplyTo(req, s);
    }
    case mc::kPidGetSystemConfig: {
      pb::GetSystemConfigResponse r;
      r.set_device_name("M30-test");
      return mc::testing::ReplyTo(req, r);
    }
    default:
      return mc::testing::EmptyReply(req);
  }
}

// A sending card that reads as zeros and accepts every write.
pylar::novastar::testing::Bytes CardAnswer(const pylar::novastar::Request& req, int) {
  namespace nv = pylar::novastar;
  const nv::testing::Bytes payload =
      req.Code == nv::kCodeRead ? nv::testing::Bytes(req.Length, 0) : nv::testing::Bytes{};
  return nv::testing::ReplyFrame(nv::testing::AnswerTo(req, payload));
}

class AgentHostileFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Ok());
    ASSERT_TRUE(mc300_.ok());
    ASSERT_TRUE(relay_.Ok());
    mc300_.SetHandler(CabinetAnswer);
    relay_.StartBoard(&board_);
    nova_.Serve(CardAnswer);
    agent_.Write("commissioning.json", "{}\n");
    agent_.Write("profile.yaml", "name: hostile\n");
    ASSERT_TRUE(pylar::base::MkdirAll(StateDir(), 0750).has_value());
  }

  std::string StateDir() const { return agent_.Join("mt"); }

  // The factory modes with the aging relays and a camera, so that both the
  // lease renewal and the camera reset routes exist.
  void WriteConfig() {
    agent_.WriteConfig(FactoryConfig(agent_, {mc300_.Path(), relay_.Path(), nova_.Path()},
                                     "  aging:\n    enabled: true\n",
                                     "platform:\n  remote_operations:\n    camera:\n      enabled: true\n"
                                     "      id: cam-1\n      device: " + agent_.Join("video0") + "\n"));
  }

  pylar::mc300::testing::FakeController mc300_;
  pylar::relayboard::testing::Board board_{.address = 1, .coils = 0};
  pylar::relayboard::testing::PtyPeer relay_;
  pylar::novastar::testing::PtyPeer nova_;
  AgentHarness agent_;  // stopped before the fakes go
};

// A state file that is not a regular file counts as no earlier run: the
// agent starts, serves the idle document and ends at once on SIGTERM.
TEST_F(AgentHostileFactoryTest, StateFileThatIsNotARegularFile) {
  const std::string state = StateDir() + "/state.json";
  struct Case {
    const char* name;
    void (*plant)(const std::string& path);
  };
  const Case cases[] = {
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0640), 0) << std::strerror(errno); }},
      {"link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
  };
  WriteConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    c.plant(state);
    ASSERT_TRUE(agent_.StartListening());
    Json doc = agent_.GetJsonWhen("/manufacturing-test", [](const Json& s) { return s["phase"] == "idle"; });
    EXPECT_EQ(doc["running"], false);
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(state))) << "the planted file is left alone";

    const auto asked = Clock::now();
    auto end = agent_.Stop(SIGTERM);
    EXPECT_EQ(end.code, 0) << end.out << end.err;
    EXPECT_LT(Clock::now() - asked, 5s);
  }
}

// The agent reaches its privileged helper at a fixed path under /run. This
// process (and so the agent it starts) gets a mount namespace of its own in
// which /run is a temporary directory: the fake helper listens there, and
// the machine's /run is never touched.
class PrivateRun {
 public:
  explicit PrivateRun(const std::string& dir) {
    if (::unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~PrivateRun() {
    if (mounted_) ::umount2("/run", MNT_DETACH);
  }
  PrivateRun(const PrivateRun&) = delete;
  PrivateRun& operator=(const PrivateRun&) = delete;

  // Empty when /run is the temporary directory.
  const std::string& Error() const { return error_; }

 private:
  std::string error_;
  bool mounted_ = false;
};

class AgentStuckHelperTest : public AgentHostileFactoryTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(run_dir_.path().empty());
    run_ = std::make_unique<PrivateRun>(run_dir_.path());
    if (!run_->Error().empty()) GTEST_SKIP() << "needs a mount namespace of its own: " << run_->Error();
    AgentHostileFactoryTest::SetUp();
    ASSERT_TRUE(pylar::base::MkdirAll(run_dir_.Join("pylar-privileged"), 0750).has_value());
    helper_ = std::make_unique<pylar::privileged::testing::FakeHelper>(
        run_dir_.Join("pylar-privileged/helper.sock"),
        [](const pylar::privileged::testing::SeenRequest&) { return pylar::privileged::testing::Reply{.hang = true}; });
  }
  void TearDown() override {
    helper_.reset();
    if (agent_.Running()) agent_.Stop(SIGTERM);
  }

  pylar::testutil::TempDir run_dir_;
  std::unique_ptr<PrivateRun> run_;
  std::unique_ptr<pylar::privileged::testing::FakeHelper> helper_;
};

// Six resets against a helper that never answers: one waits on the helper,
// the other five are refused at once, and the lease renewal and the test's
// status are answered meanwhile.
TEST_F(AgentStuckHelperTest, CameraResetsCannotTakeTheHandlers) {
  WriteConfig();
  ASSERT_TRUE(agent_.StartListening());

  std::mutex mu;
  std::vector<int> answered;  // statuses of the resets that came back
  std::vector<std::string> bodies;
  std::vector<std::jthread> resets;
  for (int i = 0; i < 6; ++i) {
    resets.emplace_back([&, client = agent_.Client()]() mutable {
      client.set_read_timeout(30s);
      auto res = client.Post("/diagnostics/camera/reset", "", "application/json");
      std::lock_guard lock(mu);
      answered.push_back(res ? res->status : -1);
      bodies.push_back(res ? res->body : httplib::to_string(res.error()));
    });
  }
  ASSERT_TRUE(helper_->WaitForRequests(1));
  ASSERT_TRUE(pylar::testutil::Eventually([&] {
    std::lock_guard lock(mu);
    return answered.size() == 5;
  }));
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < answered.size(); ++i) {
      EXPECT_EQ(answered[i], 503);
      EXPECT_EQ(bodies[i], "{\n  \"accepted\": false,\n  \"error\": \"camera reset already in progress\"\n}\n");
    }
  }

  // Neither waits on the held reset: each is answered while that reset
  // still waits on the helper (whose call the agent gives 15 s).
  auto reset_still_held = [&] {
    std::lock_guard lock(mu);
    return answered.size() == 5;
  };
  auto status = agent_.Client().Get("/manufacturing-test");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(reset_still_held()) << "the test's status waited for the reset";
  auto lease = agent_.Post("/aging/relay-board", R"({"door_open": false})");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->status, 200) << lease->body;
  EXPECT_TRUE(reset_still_held()) << "the lease renewal waited for the reset";

  const auto seen = helper_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/actions");
  const Json request = Json::parse(seen[0].body);
  EXPECT_EQ(request["action"], "camera_reset");
  EXPECT_EQ(request["device"], agent_.Join("video0"));

  // The helper goes away: the waiting reset fails and is answered.
  helper_.reset();
  resets.clear();
  std::lock_guard lock(mu);
  ASSERT_EQ(answered.size(), 6u);
  EXPECT_EQ(answered[5], 503) << bodies[5];
  EXPECT_EQ(Json::parse(bodies[5])["accepted"], false);
}

}  // namespace
