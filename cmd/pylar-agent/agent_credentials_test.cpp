// Runs the built pylar-agent to see where its credentials may go: the
// warnings for tokens and passwords sent in clear, plain-http redirects,
// and provisioning answers it cannot use. Addresses that must count as
// another machine use 0.0.0.0, which Linux connects to this one, or names
// that are never looked up because the link stays offline.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cmd/pylar-agent/agent_harness.h"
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

// A provisioned device id the topics refuse is a failed provisioning: not
// saved, and the agent starts offline, also later when a file written by
// an older agent holds it and the provisioning server is gone.
TEST_F(AgentMQTTCredentialsTest, UnusableProvisionedIdStartsOfflineAndIsNotSaved) {
  const std::string mqtt = R"("mqtt":{"broker_url":")" + Broker() +
                           R"(","client_id":"c","username":"u","password":"p","topic_root":""})";
  FakePlatform provisioning;
  provisioning.Answer200(R"({"device_id":"dev1/+","token":"tok",)" + mqtt + "}");
  const std::string yaml = "  transport: mqtt\n  mqtt:\n    topic_root: fleet\n"
                           "  bootstrap_token: boot\n  provision_url: ";
  Start(yaml + provisioning.URL("/v1/provision") + "\n");
  std::string log = Stopped();
  EXPECT_NE(log.find("msg=\"platform provisioning unavailable; starting offline\""),
            std::string::npos) << log;
  EXPECT_NE(log.find("unusable provisioning response: MQTT device id"), std::string::npos) << log;
  EXPECT_EQ(provisioning.Count(), 1u);
  auto stored = pylar::platform::ReadIdentity(agent_.Join("platform-identity.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->InstallationID.empty());
  EXPECT_TRUE(stored->DeviceID.empty());
  EXPECT_TRUE(stored->Token.empty());

  agent_.Write("platform-identity.json",
               R"({"installation_id":"inst-7","device_id":"dev1/+","token":"tok",)" + mqtt + "}");
  Start(yaml + "http://127.0.0.1:" + std::to_string(DeadPort()) + "/v1/provision\n");
  log = Stopped();
  EXPECT_NE(log.find("starting offline"), std::string::npos) << log;
  EXPECT_NE(log.find("pylar_id=inst-7"), std::string::npos) << log;
}

}  // namespace
