// Runs the built pylar-agent with the "mqtt" transport against a mosquitto
// broker on 127.0.0.1, with a Paho client of ours as the platform.
#include <sys/wait.h>

#include <ctime>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "internal/mqtttransport/test_broker.h"
#include "internal/platform/fake_platform.h"

namespace {

using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;
using pylar::mqtttransport::testing::Mosquitto;
using pylar::mqtttransport::testing::Peer;
using pylar::mqtttransport::testing::RawBroker;

class AgentMQTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Ok());
    std::filesystem::create_directories(agent_.Join("broker"));
    broker_ = std::make_unique<Mosquitto>(agent_.Join("broker"));
    ASSERT_TRUE(broker_->running()) << broker_->Log();
    peer_ = std::make_unique<Peer>(broker_->URL(), "fleet");
    ASSERT_TRUE(peer_->Ok());
  }
  void TearDown() override {
    // The agent goes before the broker it is connected to.
    if (agent_.Running()) agent_.Stop();
  }

  void Start(const std::string& platform_yaml) {
    agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\n"
                       "host:\n  enabled: false\n"
                       "platform:\n  transport: mqtt\n" + platform_yaml);
    ASSERT_TRUE(agent_.Start());
  }

  std::string Broker() const { return "mqtt://127.0.0.1:" + std::to_string(broker_->Port()); }

  AgentHarness agent_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<Peer> peer_;
};

TEST_F(AgentMQTTTest, DeliversUnderTheDeviceIdOnItsTopics) {
  Start("  device_id: dev-42\n  heartbeat: 200ms\n  flush: 100ms\n  mqtt:\n    broker_url: " +
        Broker() + "\n    client_id: agent-42\n    username: u\n    password: s3cret-pw\n"
        "    topic_root: /fleet/\n");
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-42/command-results", 1, 20s));
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-42/uplink", 2, 20s));
  for (const auto& m : peer_->Messages()) {
    if (m.topic != "fleet/dev-42/uplink") continue;
    auto batch = nlohmann::json::parse(m.payload);
    EXPECT_EQ(batch["messages"][0]["pylar_id"], "dev-42") << m.payload;
  }
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(end.out.find("s3cret-pw"), std::string::npos) << end.out;  // never logged
  EXPECT_NE(end.out.find("pylar_id=dev-42"), std::string::npos) << end.out;
}

// Provisioned broker credentials are used; an empty provisioned topic root
// keeps the configured one.
TEST_F(AgentMQTTTest, UsesProvisionedCredentials) {
  pylar::platform::FakePlatform provisioning;
  provisioning.Answer200(R"({"device_id":"dev-7","token":"tok","mqtt":{"broker_url":")" + Broker() +
                         R"(","client_id":"agent-7","username":"u","password":"p","topic_root":""}})");
  Start("  heartbeat: 200ms\n  flush: 100ms\n  provision_url: " + provisioning.URL("/v1/provision") +
        "\n  bootstrap_token: boot\n  mqtt:\n    topic_root: fleet\n");
  EXPECT_TRUE(peer_->WaitCount("fleet/dev-7/uplink", 1, 20s));
}

// Commands come over the same connection and their results go back on it.
TEST_F(AgentMQTTTest, RunsRemoteOperationsOverTheConnection) {
  Start("  device_id: dev-42\n  mqtt:\n    broker_url: " + Broker() +
        "\n    client_id: agent-42\n    username: u\n    password: p\n    topic_root: fleet\n"
        "  remote_operations:\n    enabled: true\n    artifacts_dir: " + agent_.Join("ops") + "\n");
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-42/command-results", 1, 20s));
  const auto lease = std::chrono::system_clock::now() + 5min;
  const std::time_t t = std::chrono::system_clock::to_time_t(lease);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  peer_->Publish("fleet/dev-42/commands",
                 std::string(R"({"id":"op-1","type":"system-action/v1","lease_expires_at":")") + when +
                     R"(","parameters":{"action":"reboot"}})");
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-42/command-results", 2, 20s));
  std::string report;
  for (const auto& m : peer_->Messages()) {
    if (m.topic == "fleet/dev-42/command-results" && m.payload.find("op-1") != std::string::npos) {
      report = m.payload;
    }
  }
  auto doc = nlohmann::json::parse(report);
  EXPECT_EQ(doc["operation_id"], "op-1") << report;
  EXPECT_EQ(doc["id"], "op-1") << report;
  EXPECT_EQ(doc["schema_version"], 1) << report;
  EXPECT_TRUE(doc.contains("status")) << report;
}

// A broker (or anything between) that closes every connection right after
// its CONNACK: the agent keeps running and waits longer before each
// reconnection instead of coming back every second.
TEST_F(AgentMQTTTest, SurvivesABrokerThatClosesEveryConnection) {
  RawBroker closing(std::chrono::milliseconds(0));
  Start("  device_id: dev-42\n  heartbeat: 200ms\n  flush: 100ms\n  mqtt:\n    broker_url: " +
        closing.URL() + "\n    client_id: agent-42\n    username: u\n    password: p\n"
        "    topic_root: fleet\n");
  ASSERT_TRUE(closing.WaitConnections(3, 20s)) << agent_.Log();
  const auto at = closing.Accepted();
  EXPECT_GE(at[1] - at[0], 900ms);
  EXPECT_GE(at[2] - at[1], 1900ms);
  ASSERT_TRUE(agent_.Running());
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_NE(end.out.find("MQTT connection lost"), std::string::npos) << end.out;
}

TEST_F(AgentMQTTTest, StartUpRefusals) {
  pylar::platform::FakePlatform provisioning;
  struct Case {
    std::string name, answer, yaml, err;
  };
  const Case cases[] = {
      {"no MQTT credentials", R"({"device_id":"dev-7","token":"tok"})", "",
       "pylar-agent: platform provisioning did not return MQTT credentials\n"},
      {"scheme", R"({"device_id":"dev-7","token":"tok","mqtt":{"broker_url":"ws://127.0.0.1:1","client_id":"c","username":"u","password":"p"}})",
       "", "pylar-agent: platform MQTT transport: unsupported MQTT broker scheme \"ws\"\n"},
      {"wildcard device id", "",
       "  device_id: dev+1\n  mqtt:\n    broker_url: " + Broker() +
           "\n    client_id: c\n    username: u\n    password: p\n",
       "pylar-agent: platform MQTT transport: MQTT device id \"dev+1\" must not contain \"/\", "
       "\"+\", \"#\" or NUL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(agent_.Join("platform-identity.json"));
    std::string yaml = c.yaml;
    if (!c.answer.empty()) {
      provisioning.Answer200(c.answer);
      yaml = "  provision_url: " + provisioning.URL("/v1/provision") + "\n  bootstrap_token: boot\n";
    }
    Start(yaml);
    auto end = agent_.Finish();
    EXPECT_EQ(end.code, 1);
    EXPECT_EQ(end.err, c.err);
  }
}

}  // namespace
