// Runs the built pylar-agent to see where its credentials may go: the
// warnings for tokens and passwords sent in clear, plain-http redirects,
// provisioning answers it cannot use, and what a kill at the commit of its
// identity leaves. Addresses that must count as another machine use
// 0.0.0.0, which Linux connects to this one, or names that are never looked
// up because the link stays offline.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/pylar-agent/agent_harness.h"
#include "internal/base/atomic_file.h"
#include "internal/mqtttransport/test_broker.h"
#include "internal/platform/fake_platform.h"
#include "internal/platform/identity.h"
#include "internal/testutil/running.h"

namespace {

using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;
using pylar::mqtttransport::testing::Mosquitto;
using pylar::platform::FakePlatform;

// A port nothing listens on: one just released.
int DeadPort() {
  FakePlatform gone;
  return gone.Port();
}

// Provisioning requests with the bootstrap token "boot".
std::size_t ProvisionRequests(const FakePlatform& platform) {
  std::size_t n = 0;
  for (const auto& r : platform.Requests()) n += r.path == "/v1/provision/boot";
  return n;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class AgentCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.Ok()); }

  void Start(const std::string& platform_yaml) {
    agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\n"
                       "host:\n  enabled: false\n"
                       "platform:\n" + platform_yaml);
    ASSERT_TRUE(agent_.StartListening());
  }

  std::string Stopped() {
    auto end = agent_.Stop();
    EXPECT_EQ(end.code, 0) << end.out << end.err;
    return end.out;
  }
  pylar::platform::Identity Stored() {
    auto id = pylar::platform::ReadIdentity(agent_.Join("platform-identity.json"));
    EXPECT_TRUE(id.has_value());
    return id ? *id : pylar::platform::Identity{};
  }

  AgentHarness agent_;
};

TEST_F(AgentCredentialsTest, WarnsOnceForEachTokenSentInClear) {
  // Provisioning fails at once, so the link stays offline and nothing
  // looks the other names up.
  Start("  transport: https\n  url: http://127.evil.example/v1/ingest\n"
        "  provision_url: http://0.0.0.0:" + std::to_string(DeadPort()) + "/v1/provision\n"
        "  bootstrap_token: b00tstrap\n"
        "  remote_operations:\n    enabled: true\n    url: http://127.evil.example/ops\n"
        "    artifacts_dir: " + agent_.Join("ops") + "\n");
  const std::string log = Stopped();
  for (const std::string warning : {
           "msg=\"platform.url uses plain http: the device token travels in clear\"",
           "msg=\"platform.provision_url uses plain http: the bootstrap token travels in clear\"",
           "msg=\"platform.remote_operations.url uses plain http: the device token travels in "
           "clear\""}) {
    EXPECT_EQ(Occurrences(log, warning), 1u) << warning << "\n" << log;
  }
  EXPECT_NE(log.find("starting offline"), std::string::npos) << log;
  EXPECT_EQ(log.find("b00tstrap"), std::string::npos) << log;
}

TEST_F(AgentCredentialsTest, NoWarningForLoopbackOrTLS) {
  FakePlatform platform;
  platform.Accept("dev-1");
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-1\n  token: t0ken\n"
        "  remote_operations:\n    enabled: true\n    url: http://localhost:" +
        std::to_string(platform.Port()) + "/ops\n    artifacts_dir: " + agent_.Join("ops") + "\n");
  EXPECT_EQ(Stopped().find("in clear"), std::string::npos);
}

// Plain http may move on its own origin, the token with it; another origin
// over http gets nothing.
TEST_F(AgentCredentialsTest, PlainHTTPRedirectsStayOnTheirOrigin) {
  FakePlatform platform;
  platform.Accept("dev-9");
  platform.ScriptPath("/v1/provision/boot", {{308, "", platform.URL("/v2/provision/boot")}});
  platform.Route("/v2/provision/boot", {200, R"({"device_id":"dev-9","token":"t0ken"})"});
  platform.ScriptPath("/v1/ingest", {{307, "", platform.URL("/v2/ingest")}});
  Start("  transport: https\n  url: " + platform.URL("/v1/ingest") +
        "\n  provision_url: " + platform.URL("/v1/provision") +
        "\n  bootstrap_token: boot\n  heartbeat: 200ms\n  flush: 100ms\n");
  ASSERT_TRUE(pylar::testutil::Eventually([&] {
    for (const auto& r : platform.Requests()) {
      if (r.path == "/v2/ingest" && r.Header("Authorization") == "Bearer t0ken") return true;
    }
    return false;
  })) << agent_.Log();
  EXPECT_NE(agent_.Log().find("pylar_id=dev-9"), std::string::npos) << agent_.Log();
  Stopped();

  FakePlatform other;  // another port: another origin
  other.Accept("dev-9");
  platform.Redirect(307, other.URL());
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-9\n  token: t0ken\n  heartbeat: 200ms\n  flush: 100ms\n");
  EXPECT_TRUE(agent_.WaitForLog("redirect to scheme \\\"http\\\" refused"));
  Stopped();
  EXPECT_EQ(other.Count(), 0u);
}

class AgentMQTTCredentialsTest : public AgentCredentialsTest {
 protected:
  void SetUp() override {
    AgentCredentialsTest::SetUp();
    std::filesystem::create_directories(agent_.Join("broker"));
    broker_ = std::make_unique<Mosquitto>(agent_.Join("broker"));
    ASSERT_TRUE(broker_->running()) << broker_->Log();
  }
  void TearDown() override {
    // The agent goes before the broker it is connected to.
    if (agent_.Running()) agent_.Stop();
  }
  std::string Broker(const std::string& host = "127.0.0.1") const {
    return "mqtt://" + host + ":" + std::to_string(broker_->Port());
  }
  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(AgentMQTTCredentialsTest, WarnsOnceForAPasswordSentInClear) {
  const std::string yaml = "  transport: mqtt\n  device_id: dev-1\n  mqtt:\n    client_id: c\n"
                           "    username: u\n    password: s3cret-pw\n    topic_root: fleet\n"
                           "    broker_url: ";
  const std::string warning =
      "msg=\"platform.mqtt.broker_url has no TLS: the MQTT password travels in clear\"";
  Start(yaml + Broker("0.0.0.0") + "\n");
  std::string log = Stopped();
  EXPECT_EQ(Occurrences(log, warning), 1u) << log;
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << log;

  Start(yaml + Broker() + "\n");
  log = Stopped();
  EXPECT_EQ(log.find(warning), std::string::npos) << log;
}

// A reason as the log writes it inside a quoted attribute.
std::string Logged(const std::string& reason) {
  std::string out;
  for (const char c : reason) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// What start-up of an unusable identity must show: the API serves, the
// agent ends well, no secret is logged.
struct OfflineRun {
  std::string log;
  int status = 0;  // of GET /status
};

class AgentUnusableIdentityTest : public AgentMQTTCredentialsTest {
 protected:
  std::string MQTTAnswer(const std::string& device, const std::string& broker,
                         const std::string& password = "pw-secret",
                         const std::string& root = "") const {
    return R"({"device_id":")" + device + R"(","token":"tok-secret","mqtt":{"broker_url":")" +
           broker + R"(","client_id":"c","username":"u","password":")" + password +
           R"(","topic_root":")" + root + R"("}})";
  }
  // What a topic the MQTT library refuses gives.
  static std::string RefusedTopic(const std::string& topic) {
    return "MQTT topic \"" + topic +
           "\" holds malformed UTF-8, a control character or a non-character";
  }
  static std::string Yaml(const std::string& transport, const std::string& provision_url,
                          const std::string& ingest_url) {
    return "  transport: " + transport + "\n  url: " + ingest_url +
           "\n  heartbeat: 200ms\n  flush: 100ms\n"
           // No platform acknowledges: the stop does not wait for it long.
           "  mqtt:\n    topic_root: fleet\n    ack_timeout: 300ms\n"
           "  bootstrap_token: boot\n  provision_url: " + provision_url + "\n";
  }
  // One start that serves its API and ends well; empty log when it did not.
  OfflineRun Run(const std::string& yaml) {
    Start(yaml);
    if (HasFatalFailure()) return {};
    OfflineRun run;
    auto status = agent_.Client().Get("/status");
    run.status = status ? status->status : 0;
    run.log = Stopped();
    EXPECT_EQ(run.log.find("tok-secret"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("pw-secret"), std::string::npos) << run.log;
    return run;
  }
};

// An answer the configured transport cannot use is a failed provisioning:
// nothing of it is stored, the agent serves offline, and the next start
// asks again.
TEST_F(AgentUnusableIdentityTest, UnusableAnswerIsNeverStored) {
  struct Case {
    std::string name, transport, answer, reason;
  };
  const Case cases[] = {
      {"wss broker", "mqtt", MQTTAnswer("dev-1", "wss://broker.example:443/mqtt"),
       R"(unsupported MQTT broker scheme "wss")"},
      {"broker without host", "mqtt", MQTTAnswer("dev-1", "mqtt://:1883"),
       R"(invalid MQTT broker URL "mqtt://:1883")"},
      {"NUL in MQTT password", "mqtt", MQTTAnswer("dev-1", Broker(), "pw-secret\\u0000"),
       "connect to MQTT broker: invalid user name or password"},
      {"wildcard device id", "mqtt", MQTTAnswer("dev1/+", Broker()),
       R"(MQTT device id "dev1/+" must not contain "/", "+", "#" or NUL)"},
      // The library refuses these topics at every publish.
      {"control character in device id", "mqtt", MQTTAnswer("dev\\u0001", Broker()),
       RefusedTopic(R"(fleet/dev\x01/uplink)")},
      {"U+FFFF in device id", "mqtt", MQTTAnswer("dev\\uffff", Broker()),
       RefusedTopic("fleet/dev\uFFFF/uplink")},
      {"U+FDEF in topic root", "mqtt", MQTTAnswer("dev-1", Broker(), "pw-secret", "fleet\\ufdef"),
       RefusedTopic("fleet\uFDEF/dev-1/uplink")},
      {"CR LF token", "https", R"({"device_id":"dev-1","token":"tok-secret\r\nX-Injected: 1"})",
       R"(invalid header field value for "Authorization")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(agent_.Join("platform-identity.json"));
    FakePlatform platform;
    platform.Route("/v1/provision/boot", {200, c.answer});
    const std::string yaml =
        Yaml(c.transport, platform.URL("/v1/provision"), platform.URL("/v1/ingest"));
    for (int start = 1; start <= 2; ++start) {
      const OfflineRun run = Run(yaml);
      EXPECT_EQ(run.status, 200);
      EXPECT_NE(run.log.find("msg=\"platform provisioning unavailable; starting offline\" "
                             "err=\"unusable provisioning response: " + Logged(c.reason) + "\""),
                std::string::npos)
          << run.log;
      const auto stored = Stored();
      EXPECT_FALSE(stored.InstallationID.empty());
      EXPECT_TRUE(stored.DeviceID.empty());
      EXPECT_TRUE(stored.Token.empty());
      EXPECT_FALSE(stored.MQTT.has_value());
    }
    EXPECT_EQ(ProvisionRequests(platform), 2u);  // one a start
  }
}

// A stored identity the transport refuses, written by an agent that did
// not judge it, counts as a failed provisioning: the agent serves offline
// under its installation id while the platform is away, and provisions
// again once it answers well.
TEST_F(AgentUnusableIdentityTest, StoredUnusableIdentityIsProvisionedAgain) {
  struct Case {
    std::string name, transport, stored, reason, good;
  };
  // The identity file is the answer with the installation id in front.
  const auto file = [](const std::string& answer) {
    return R"({"installation_id":"inst-7",)" + answer.substr(1);
  };
  const Case cases[] = {
      {"wss broker", "mqtt", file(MQTTAnswer("dev-1", "wss://broker.example:443/mqtt")),
       R"(unsupported MQTT broker scheme "wss")", MQTTAnswer("dev-2", Broker(), "pw-2")},
      {"wildcard device id", "mqtt", file(MQTTAnswer("dev1/+", Broker())),
       R"(MQTT device id "dev1/+" must not contain "/", "+", "#" or NUL)",
       MQTTAnswer("dev-2", Broker(), "pw-2")},
      {"control character in device id", "mqtt", file(MQTTAnswer("dev\\u0001", Broker())),
       RefusedTopic(R"(fleet/dev\x01/uplink)"), MQTTAnswer("dev-2", Broker(), "pw-2")},
      {"U+FDD0 in topic root", "mqtt",
       file(MQTTAnswer("dev-1", Broker(), "pw-secret", "fleet\\ufdd0")),
       RefusedTopic("fleet\uFDD0/dev-1/uplink"), MQTTAnswer("dev-2", Broker(), "pw-2")},
      {"CR LF token", "https", file(R"({"device_id":"dev-1","token":"tok-secret\r\nX-Injected: 1"})"),
       R"(invalid header field value for "Authorization")",
       R"({"device_id":"dev-2","token":"tok-2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.Write("platform-identity.json", c.stored);
    const std::string away = "http://127.0.0.1:" + std::to_string(DeadPort()) + "/v1/provision";
    FakePlatform platform;
    platform.Accept("dev-2");
    const OfflineRun offline = Run(Yaml(c.transport, away, platform.URL("/v1/ingest")));
    EXPECT_EQ(offline.status, 200);
    EXPECT_NE(offline.log.find("msg=\"stored platform identity is unusable; provisioning again\" "
                               "err=\"" + Logged(c.reason) + "\""),
              std::string::npos)
        << offline.log;
    EXPECT_NE(offline.log.find("starting offline"), std::string::npos) << offline.log;
    EXPECT_NE(offline.log.find("pylar_id=inst-7"), std::string::npos) << offline.log;

    platform.Route("/v1/provision/boot", {200, c.good});
    const std::string yaml =
        Yaml(c.transport, platform.URL("/v1/provision"), platform.URL("/v1/ingest"));
    Start(yaml);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(agent_.WaitForLog("pylar_id=dev-2")) << agent_.Log();
    const auto stored = Stored();
    EXPECT_EQ(stored.InstallationID, "inst-7");
    EXPECT_EQ(stored.DeviceID, "dev-2");
    if (c.transport == "https") {
      // Delivered with the new token.
      EXPECT_TRUE(pylar::testutil::Eventually([&] {
        for (const auto& r : platform.Requests()) {
          if (r.path == "/v1/ingest" && r.Header("Authorization") == "Bearer tok-2") return true;
        }
        return false;
      })) << agent_.Log();
    } else {
      ASSERT_TRUE(stored.MQTT.has_value());
      EXPECT_EQ(stored.MQTT->Password, "pw-2");
    }
    const std::string log = Stopped();
    EXPECT_EQ(log.find("starting offline"), std::string::npos) << log;
    EXPECT_EQ(ProvisionRequests(platform), 1u);
  }
}

// A stored identity whose topics the library takes, non-ASCII ones
// included, is kept and delivers without a request.
TEST_F(AgentUnusableIdentityTest, StoredNonASCIIIdentityIsKept) {
  const std::string device = "d\u00e9v-\u8bbe\u5907", root = "flotte-\u00e9t\u00e9";
  agent_.Write("platform-identity.json",
               R"({"installation_id":"inst-7",)" +
                   MQTTAnswer(device, Broker(), "pw-secret", root).substr(1));
  pylar::mqtttransport::testing::Peer peer(broker_->URL(), root);
  ASSERT_TRUE(peer.Ok());
  FakePlatform platform;
  Start(Yaml("mqtt", platform.URL("/v1/provision"), platform.URL("/v1/ingest")));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(peer.WaitCount(root + "/" + device + "/uplink", 1, 30s)) << agent_.Log();
  const std::string log = Stopped();
  EXPECT_EQ(log.find("starting offline"), std::string::npos) << log;
  EXPECT_EQ(log.find("unusable"), std::string::npos) << log;
  EXPECT_EQ(ProvisionRequests(platform), 0u);
  const auto stored = Stored();
  EXPECT_EQ(stored.DeviceID, device);
  ASSERT_TRUE(stored.MQTT.has_value());
  EXPECT_EQ(stored.MQTT->TopicRoot, root);
}

// Killed at the rename that commits its provisioned identity, a run leaves
// the temporary file, mode 0600, with the token in it. The next start
// removes it, and nothing else, before it writes its own: never more than
// the one of the last kill.
TEST_F(AgentCredentialsTest, KillAtTheIdentityCommitLeavesNoSecretBehind) {
  FakePlatform platform;
  platform.Accept("dev-1");
  platform.Route("/v1/provision/boot", {200, R"({"device_id":"dev-1","token":"tok-secret"})"});
  const std::string yaml = "  transport: https\n  url: " + platform.URL("/v1/ingest") +
                           "\n  provision_url: " + platform.URL("/v1/provision") +
                           "\n  bootstrap_token: boot\n";
  const auto temps = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(agent_.Dir())) {
      const std::string name = e.path().filename();
      if (name.starts_with("platform-identity.json.tmp-")) out.push_back(name);
    }
    return out;
  };
  // With the installation id stored, the run's first rename is that commit.
  agent_.Write("platform-identity.json", R"({"installation_id":"inst-7"})" "\n");
  agent_.Write("platform-identity.json.bak", "kept");
  agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\nhost:\n  enabled: false\nplatform:\n" + yaml);
  agent_.SetPrefix({PYLAR_KILL_AT_RENAME});
  for (int kill = 1; kill <= 2; ++kill) {
    const auto end = agent_.Run({"-config", "agent.yaml"});
    ASSERT_TRUE(WIFSIGNALED(end.wait_status)) << end.wait_status << end.out << end.err;
    ASSERT_EQ(temps().size(), 1u);
    EXPECT_NE(pylar::base::ReadFile(agent_.Join(temps().front())).value_or("").find("tok-secret"),
              std::string::npos);
    EXPECT_EQ(Stored().DeviceID, "");
  }
  agent_.SetPrefix({});
  Start(yaml);
  EXPECT_TRUE(temps().empty()) << temps().front();
  EXPECT_TRUE(std::filesystem::exists(agent_.Join("platform-identity.json.bak")));
  Stopped();
  EXPECT_EQ(Stored().DeviceID, "dev-1");
  EXPECT_EQ(ProvisionRequests(platform), 3u);
}

}  // namespace
