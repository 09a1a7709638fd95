// Runs the built pylar-agent's screenshots over the "mqtt" transport as a
// cabinet does them: mosquitto on 127.0.0.1 with a Paho client of ours as
// the platform (it acknowledges every result report), a private Xvfb as
// the screen, and an upload store of our own on loopback.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "cmd/pylar-agent/remoteops_fixture.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/time_format.h"
#include "internal/mqtttransport/test_broker.h"
#include "internal/platform/fake_platform.h"
#include "internal/testutil/running.h"
#include "internal/testutil/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;
using pylar::agent::testing::Count;
using pylar::mqtttransport::testing::Mosquitto;
using pylar::mqtttransport::testing::Peer;
using pylar::platform::FakePlatform;
using Answer = FakePlatform::Answer;
using Json = nlohmann::json;

constexpr char kCommands[] = "fleet/dev-42/commands";
constexpr char kResults[] = "fleet/dev-42/command-results";
constexpr char kObject[] = "/bucket/shot.png";
// The signature the store checks; it must never reach a log line or a report.
constexpr char kQuery[] = "?X-Sig=s1gn4ture";

std::string In(std::chrono::minutes m) {
  return pylar::base::FormatRFC3339NanoUTC(std::chrono::system_clock::now() + m);
}

class AgentMQTTRemoteOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Ok());
    xvfb_ = pylar::testutil::Xvfb::Start({"-screen", "0", "64x48x24"});
    ASSERT_TRUE(xvfb_);
    agent_.SetEnv("DISPLAY=" + xvfb_->display());
    fs::create_directories(agent_.Join("broker"));
    broker_ = std::make_unique<Mosquitto>(agent_.Join("broker"));
    ASSERT_TRUE(broker_->running()) << broker_->Log();
    peer_ = std::make_unique<Peer>(broker_->URL(), "fleet");
    ASSERT_TRUE(peer_->Ok());
    // The platform acknowledges every result it receives.
    peer_->OnEach([this](const Peer::Received& m) {
      if (m.topic != kResults) return;
      const Json doc = Json::parse(m.payload, nullptr, false);
      if (!doc.is_object() || !doc.contains("status")) return;
      peer_->PublishAsync("fleet/dev-42/acks",
                          Json{{"type", "command_result_ack"},
                               {"device_id", "dev-42"},
                               {"operation_id", doc.value("operation_id", "")}}
                              .dump());
    });
    agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\nhost:\n  enabled: false\n"
                       "platform:\n  transport: mqtt\n  device_id: dev-42\n"
                       "  mqtt:\n    broker_url: mqtt://127.0.0.1:" +
                       std::to_string(broker_->Port()) +
                       "\n    client_id: agent-42\n    username: u\n    password: p\n"
                       "    topic_root: fleet\n    ack_timeout: 5s\n"
                       "  remote_operations:\n    enabled: true\n    poll_interval: 1s\n"
                       "    artifacts_dir: ops\n");
  }
  void TearDown() override {
    // The agent goes before the broker it is connected to.
    if (agent_.Running()) agent_.Stop();
  }

  // Starts the agent and waits for its command-sync notice: from then on
  // a command published reaches it.
  void Start() {
    const std::size_t notices = peer_->Count(kResults);
    ASSERT_TRUE(agent_.StartListening());
    ASSERT_TRUE(peer_->WaitCount(kResults, notices + 1, 20s)) << agent_.Log();
  }

  // A screenshot of display 0 whose PNG goes to the upload store.
  Json Screenshot(const std::string& id) const {
    return Json{{"id", id},
                {"type", "screenshot/v1"},
                {"expires_at", In(10min)},
                {"lease_expires_at", In(5min)},
                {"parameters", {{"format", "png"}}},
                {"upload",
                 {{"method", "PUT"},
                  {"url", store_.URL(std::string(kObject) + kQuery)},
                  {"max_bytes", 1 << 20},
                  {"expires_at", In(5min)}}}};
  }

  // A system action; with no privileged helper here it is failed at once.
  static Json Action(const std::string& id) {
    return Json{{"id", id},
                {"type", "system-action/v1"},
                {"lease_expires_at", In(5min)},
                {"parameters", {{"action", "reboot"}}}};
  }

  // The result reports of `id`, as the platform received them.
  std::vector<Json> Reports(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& m : peer_->Messages()) {
      if (m.topic != kResults) continue;
      Json doc = Json::parse(m.payload, nullptr, false);
      if (doc.is_object() && doc.value("operation_id", "") == id) out.push_back(std::move(doc));
    }
    return out;
  }
  bool WaitReports(const std::string& id, std::size_t n, std::chrono::milliseconds limit = 20s) {
    return pylar::testutil::Eventually([&] { return Reports(id).size() >= n; }, limit);
  }

  // The uploads the store received, and those it accepted.
  std::vector<FakePlatform::Request> Uploads(int status = -1) const {
    std::vector<FakePlatform::Request> out;
    for (const auto& r : store_.Requests()) {
      if (r.method == "PUT" && (status < 0 || r.status == status)) out.push_back(r);
    }
    return out;
  }

  // Whatever the runner keeps of a capture.
  std::vector<std::string> Kept() const {
    std::vector<std::string> out;
    if (!fs::exists(agent_.Join("ops"))) return out;
    for (const auto& e : fs::directory_iterator(agent_.Join("ops"))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("pending.")) out.push_back(name);
    }
    return out;
  }

  AgentHarness agent_;
  std::unique_ptr<pylar::testutil::Xvfb> xvfb_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<Peer> peer_;
  FakePlatform store_;
};

// The agent is killed (-9) while its upload hangs; the platform, which has
// no result, hands the command again; the store accepts from then on. The
// picture taken before the crash is uploaded and reported once, and the
// copy is not taken again.
TEST_F(AgentMQTTRemoteOpsTest, ACaptureCutByACrashRunsOnce) {
  store_.Route(kObject, Answer(0));
  Start();
  const std::string command = Screenshot("shot-1").dump();
  peer_->Publish(kCommands, command);
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return Uploads().size() == 1; }, 20s))
      << agent_.Log();
  ASSERT_TRUE(fs::exists(agent_.Join("ops/pending.json")));
  agent_.Stop(SIGKILL);

  // Handed again while the agent is down: the broker keeps it for the
  // agent's session and hands it over before the new connection's
  // command-sync notice.
  peer_->Publish(kCommands, command);
  Start();
  store_.Route(kObject, Answer(200));
  store_.Release();  // the hanging upload of the new run: 503, tried again

  ASSERT_TRUE(WaitReports("shot-1", 1)) << agent_.Log();
  // The copy has been taken once it was claimed and either answered or run.
  ASSERT_TRUE(pylar::testutil::Eventually([&] {
    const std::string& log = agent_.Log();
    return log.find("msg=\"finished remote operation delivered again\"") != std::string::npos ||
           Reports("shot-1").size() >= 2;
  }, 20s)) << agent_.Log();

  const auto accepted = Uploads(200);
  ASSERT_EQ(accepted.size(), 1u) << agent_.Log();
  const auto reports = Reports("shot-1");
  ASSERT_EQ(reports.size(), 1u) << agent_.Log();
  EXPECT_EQ(reports[0]["status"], "complete");
  EXPECT_EQ(reports[0]["sha256"], pylar::base::Sha256Hex(accepted[0].body));
  EXPECT_TRUE(pylar::testutil::Eventually([&] { return Kept().empty(); }));
}

// The store refuses the upload for good (a signature it will never take):
// the command fails with CAPTURE_FAILED naming the refusal, and the next
// command runs.
TEST_F(AgentMQTTRemoteOpsTest, AnUploadRefusedForGoodEndsTheCommand) {
  store_.Route(kObject,
               Answer(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"));
  Start();
  peer_->Publish(kCommands, Screenshot("shot-1").dump());
  peer_->Publish(kCommands, Action("act-1").dump());
  // No privileged helper here: the action is failed as unavailable.
  const bool next_ran = WaitReports("act-1", 1);
  EXPECT_TRUE(next_ran) << "uploads: " << Uploads().size() << "\n" << agent_.Log();
  EXPECT_EQ(Uploads().size(), 1u);
  const auto reports = Reports("shot-1");
  ASSERT_EQ(reports.size(), 1u) << agent_.Log();
  EXPECT_EQ(reports[0]["status"], "failure");
  EXPECT_EQ(reports[0]["code"], "CAPTURE_FAILED");
  const std::string message = reports[0].value("message", "");
  EXPECT_NE(message.find("403"), std::string::npos) << message;
  EXPECT_NE(message.find("SignatureDoesNotMatch"), std::string::npos) << message;
  EXPECT_EQ(message.find("s1gn4ture"), std::string::npos) << message;
  EXPECT_TRUE(Kept().empty());
  EXPECT_EQ(agent_.Log().find("s1gn4ture"), std::string::npos) << agent_.Log();
}

// Parameters nesting just inside the JSON depth limit, and a first upload
// that fails: the capture is read back from the store, uploaded and
// reported once, and nothing stays behind.
TEST_F(AgentMQTTRemoteOpsTest, ACommandAtTheDepthLimitIsDeliveredOnce) {
  store_.ScriptPath(kObject, {Answer(503)});
  store_.Route(kObject, Answer(200));
  Start();
  // The command, its parameters and the configuration are three levels.
  Json deep = Json::object();
  for (int i = 0; i < 61; ++i) deep = Json{{"a", deep}};
  Json command = Screenshot("shot-1");
  command["parameters"]["config"] = deep;
  ASSERT_FALSE(pylar::base::json::NestsDeeperThan(command.dump()));
  ASSERT_TRUE(pylar::base::json::NestsDeeperThan(command.dump(), 63));
  peer_->Publish(kCommands, command.dump());

  ASSERT_TRUE(WaitReports("shot-1", 1)) << "uploads: " << Uploads().size() << "\n"
                                        << agent_.Log();
  EXPECT_EQ(Uploads(200).size(), 1u);
  const auto reports = Reports("shot-1");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["status"], "complete");
  EXPECT_TRUE(pylar::testutil::Eventually([&] { return Kept().empty(); }))
      << ::testing::PrintToString(Kept());
}

// The record of finished captures cannot be written (a directory stands
// where its temporary file goes): the capture's end is reported once, and
// the next command runs.
TEST_F(AgentMQTTRemoteOpsTest, AnEndThatCannotBeRememberedIsReportedOnce) {
  struct Case {
    const char* name;
    int store_status;
    const char* status;  // of the capture's report
  };
  const Case cases[] = {{"completed", 200, "complete"}, {"upload refused", 403, "failure"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(agent_.Join("ops"));
    fs::create_directories(agent_.Join("ops/finished.json.tmp"));
    store_.Route(kObject, Answer(c.store_status, "<Error><Code>AccessDenied</Code></Error>"));
    const std::string shot = std::string("shot-") + c.status;
    const std::string act = std::string("act-") + c.status;
    const std::size_t uploads_before = Uploads().size();
    Start();
    peer_->Publish(kCommands, Screenshot(shot).dump());
    peer_->Publish(kCommands, Action(act).dump());
    const bool next_ran = WaitReports(act, 1);
    const auto reports = Reports(shot);
    const std::size_t uploads = Uploads().size() - uploads_before;
    const std::string log = agent_.Log();
    EXPECT_TRUE(next_ran) << "reports " << reports.size() << ", uploads " << uploads
                          << ", step failures " << Count(log, "msg=\"remote operation step failed\"")
                          << "\n" << log;
    ASSERT_EQ(reports.size(), 1u) << log;
    EXPECT_EQ(reports[0]["status"], c.status);
    EXPECT_EQ(uploads, 1u);
    EXPECT_NE(log.find("msg=\"finished remote operation not remembered\""), std::string::npos) << log;
    EXPECT_TRUE(Kept().empty()) << ::testing::PrintToString(Kept());
    auto end = agent_.Stop(SIGTERM);
    EXPECT_EQ(end.code, 0) << end.out << end.err;
  }
}

}  // namespace
