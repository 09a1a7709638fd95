// Runs the built pylar-agent with the "mqtt" transport against a mosquitto
// broker on 127.0.0.1, with a Paho client of ours as the platform.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "internal/mqtttransport/test_broker.h"
#include "internal/platform/fake_platform.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;
using pylar::mqtttransport::testing::Mosquitto;
using pylar::mqtttransport::testing::Peer;
using pylar::mqtttransport::testing::RawBroker;
using pylar::mqtttransport::testing::SilentListener;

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
  // 1 s and 2 s, each spread by up to 20 %.
  EXPECT_GE(at[1] - at[0], 750ms);
  EXPECT_GE(at[2] - at[1], 1550ms);
  ASSERT_TRUE(agent_.Running());
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_NE(end.out.find("MQTT connection lost"), std::string::npos) << end.out;
}

// How many copies of each message the platform received.
std::map<std::uint64_t, int> CopiesBySeq(const std::vector<Peer::Received>& msgs) {
  std::map<std::uint64_t, int> out;
  for (const auto& m : msgs) {
    if (m.topic != "fleet/dev-42/uplink") continue;
    const auto doc = nlohmann::json::parse(m.payload);
    for (const auto& msg : doc["messages"]) ++out[msg["seq"].get<std::uint64_t>()];
  }
  return out;
}

// A partition (the link stops forwarding, nothing closes) lasting many
// acknowledgement time-outs: the agent tries again and again, but puts no
// copy into the dead connection, so each message reaches the platform once
// when the link heals, and at most once more when the partition ends in a
// new connection.
TEST_F(AgentMQTTTest, APartitionAddsAtMostOneCopyPerConnection) {
  pylar::mqtttransport::testing::Proxy link(broker_->Port());
  Start("  device_id: dev-42\n  heartbeat: 200ms\n  flush: 100ms\n  mqtt:\n    broker_url: " +
        link.URL("mqtt") + "\n    client_id: agent-42\n    username: u\n    password: p\n"
        "    topic_root: fleet\n    ack_timeout: 500ms\n");
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-42/uplink", 2, 20s)) << agent_.Log();
  const auto spooled = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(agent_.Join("spool"))) {
      if (e.path().extension() == ".json") ++n;
    }
    return n;
  };
  const auto delivered_all = [&] {
    // Everything made so far is at the platform and out of the spool.
    return pylar::testutil::Eventually([&] { return spooled() <= 1; }, 30s);
  };
  struct Case {
    std::string name;
    bool cut;
    int most;
  };
  for (const auto& c : {Case{"healed", false, 1}, Case{"ended by a new connection", true, 2}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(delivered_all()) << agent_.Log();
    const auto before = CopiesBySeq(peer_->Messages());
    // Between two of the agent's packets: a partition that cuts the
    // platform's answer to a batch the broker took makes that batch go
    // once more after the acknowledgement time-out, which is not a copy
    // the dead connection multiplied.
    link.BlackholeBeforeNextFromClients();
    // Four seconds of heartbeats wait: eight acknowledgement time-outs.
    ASSERT_TRUE(pylar::testutil::Eventually([&] { return spooled() >= 20; }, 30s)) << agent_.Log();
    if (c.cut) link.Cut();
    link.Heal();
    ASSERT_TRUE(delivered_all()) << agent_.Log();
    const auto after = CopiesBySeq(peer_->Messages());
    std::map<std::uint64_t, int> added;
    for (const auto& [seq, n] : after) {
      const int was = before.contains(seq) ? before.at(seq) : 0;
      if (n > was) added[seq] = n - was;
    }
    EXPECT_GE(added.size(), 15u);
    for (const auto& [seq, n] : added) EXPECT_LE(n, c.most) << "seq " << seq;
  }
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
}

// The sequence numbers of one uplink envelope.
std::vector<std::uint64_t> SeqsOf(const std::string& payload) {
  std::vector<std::uint64_t> out;
  const auto doc = nlohmann::json::parse(payload);
  for (const auto& msg : doc["messages"]) out.push_back(msg["seq"]);
  return out;
}

std::set<std::uint64_t> Spooled(const std::string& dir) {
  std::set<std::uint64_t> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".json") out.insert(std::stoull(e.path().stem().string()));
  }
  return out;
}

// The numbers up to the highest one seen that are neither at the platform
// nor in the spool.
std::vector<std::uint64_t> Lost(const std::set<std::uint64_t>& got, const std::set<std::uint64_t>& left) {
  const std::uint64_t last = std::max(got.empty() ? 0 : *got.rbegin(), left.empty() ? 0 : *left.rbegin());
  std::vector<std::uint64_t> lost;
  for (std::uint64_t seq = 1; seq <= last; ++seq) {
    if (!got.contains(seq) && !left.contains(seq)) lost.push_back(seq);
  }
  return lost;
}

constexpr char kAckTimeoutYAML[] =
    "  device_id: dev-42\n  heartbeat: 200ms\n  flush: 300ms\n  mqtt:\n    broker_url: {}\n"
    "    client_id: agent-42\n    username: u\n    password: p\n    topic_root: fleet\n"
    "    ack_timeout: 1s\n";

// The platform's consumer subscribes only after the agent has published
// (it restarted) and acknowledges through the last number it received:
// what went before it subscribed goes again whole, so no message leaves
// the spool without having reached the platform.
TEST_F(AgentMQTTTest, ALateSubscriberGetsEveryMessageThatLeavesTheSpool) {
  // Sees what the agent publishes and answers nothing.
  peer_->SetMode(Peer::Mode::kSilent);
  Start(fmt::format(kAckTimeoutYAML, Broker()));
  // A few acknowledgement time-outs: the agent has tried again meanwhile.
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-42/uplink", 3, 20s)) << agent_.Log();
  Peer late(broker_->URL(), "fleet", "platform-late");
  ASSERT_TRUE(late.Ok());
  const auto received = [&] {
    std::set<std::uint64_t> out;
    for (const auto& payload : late.Accepted()) {
      for (auto seq : SeqsOf(payload)) out.insert(seq);
    }
    return out;
  };
  ASSERT_TRUE(pylar::testutil::Eventually([&] {
    const auto got = received();
    return !got.empty() && *got.rbegin() >= 20 && Spooled(agent_.Join("spool")).size() <= 2;
  }, 30s)) << agent_.Log();
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  const auto got = received();
  EXPECT_THAT(Lost(got, Spooled(agent_.Join("spool"))), ::testing::IsEmpty())
      << "of " << *got.rbegin() << " messages";
}

// The platform loses the first batch after the broker took it and
// acknowledges only what it holds without a gap: the batch goes again on
// the same connection after the acknowledgement time-out, delivery goes
// on, and no message arrives more than twice.
TEST_F(AgentMQTTTest, ABatchThePlatformLostGoesAgainOnTheSameConnection) {
  struct Platform {
    std::mutex mu;
    std::vector<std::uint64_t> lost;
    std::set<std::uint64_t> held;
    std::map<std::uint64_t, int> copies;
    std::uint64_t through = 0;
    std::chrono::steady_clock::time_point lost_at, again_at;
  };
  auto platform = std::make_shared<Platform>();
  peer_->SetMode(Peer::Mode::kSilent);
  peer_->OnEach([platform, peer = peer_.get()](const Peer::Received& r) {
    if (r.topic != "fleet/dev-42/uplink") return;
    std::uint64_t through = 0;
    {
      std::lock_guard lock(platform->mu);
      const auto seqs = SeqsOf(r.payload);
      for (auto seq : seqs) ++platform->copies[seq];
      if (platform->lost.empty()) {
        platform->lost = seqs;
        platform->lost_at = std::chrono::steady_clock::now();
        return;
      }
      if (platform->again_at == std::chrono::steady_clock::time_point() && seqs.front() == platform->lost.front()) {
        platform->again_at = std::chrono::steady_clock::now();
      }
      platform->held.insert(seqs.begin(), seqs.end());
      while (platform->held.contains(platform->through + 1)) ++platform->through;
      through = platform->through;
    }
    if (through == 0) return;
    peer->PublishAsync("fleet/dev-42/acks",
                       R"({"type":"uplink_ack","device_id":"dev-42","persisted_through_seq":)" +
                           std::to_string(through) + "}");
  });
  Start(fmt::format(kAckTimeoutYAML, Broker()));
  const auto through = [&] {
    std::lock_guard lock(platform->mu);
    return platform->through;
  };
  EXPECT_TRUE(pylar::testutil::Eventually([&] { return through() >= 20; }, 30s))
      << "gap-free through " << through() << "\n" << agent_.Log();
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  peer_->OnEach({});
  std::lock_guard lock(platform->mu);
  ASSERT_FALSE(platform->lost.empty());
  for (auto seq : platform->lost) EXPECT_TRUE(platform->held.contains(seq)) << "seq " << seq;
  int most = 0;
  for (const auto& [seq, n] : platform->copies) {
    EXPECT_LE(n, 2) << "seq " << seq;
    most = std::max(most, n);
  }
  const std::string again =
      platform->again_at == std::chrono::steady_clock::time_point()
          ? "never"
          : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               platform->again_at - platform->lost_at).count()) + " ms";
  std::printf("lost batch of %zu went again after %s; gap-free through %llu; at most %d copies\n",
              platform->lost.size(), again.c_str(), static_cast<unsigned long long>(platform->through),
              most);
}

// How often `text` is in `log`.
std::size_t Occurrences(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// A partition longer than the acknowledgement time-out catches a batch on
// its way to the broker: its delivery fails and the next one is held back
// behind the copy the library holds. Once the link heals and the platform
// acknowledges that copy, the backlog goes at once, not when the held-back
// delivery's wait runs out.
TEST_F(AgentMQTTTest, TheBacklogGoesAtOnceWhenAHealedPartitionsCopyIsAcknowledged) {
  constexpr auto kAckTimeout = 6s;
  pylar::mqtttransport::testing::Proxy link(broker_->Port());
  Start("  device_id: dev-42\n  heartbeat: 200ms\n  flush: 100ms\n  mqtt:\n    broker_url: " +
        link.URL("mqtt") + "\n    client_id: agent-42\n    username: u\n    password: p\n"
        "    topic_root: fleet\n    ack_timeout: 6s\n");
  const std::string spool = agent_.Join("spool");
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-42/uplink", 2, 20s)) << agent_.Log();
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return Spooled(spool).size() <= 1; }, 30s)) << agent_.Log();
  const std::string failing = "msg=\"platform delivery failing, buffering to disk\"";
  const std::size_t failed_before = Occurrences(agent_.Log(), failing);
  link.BlackholeBeforeNextFromClients();
  // The delivery caught by the partition gives up; the next one is held back.
  ASSERT_TRUE(pylar::testutil::Eventually(
      [&] { return Occurrences(agent_.Log(), failing) > failed_before; }, 30s)) << agent_.Log();
  const std::size_t held = Spooled(spool).size();
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return Spooled(spool).size() >= held + 2; }, 30s));
  const auto backlog = Spooled(spool);
  ASSERT_FALSE(backlog.empty());
  const std::uint64_t last = *backlog.rbegin();
  const auto healed = std::chrono::steady_clock::now();
  link.Heal();
  ASSERT_TRUE(peer_->WaitFor(
      [last](const std::vector<Peer::Received>& all) {
        const auto copies = CopiesBySeq(all);
        return copies.contains(last);
      },
      30s)) << agent_.Log();
  const auto drained = std::chrono::steady_clock::now() - healed;
  std::printf("backlog of %zu messages at the platform %lld ms after the heal (ack_timeout %lld ms)\n",
              backlog.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(drained).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kAckTimeout).count()));
  EXPECT_LT(drained, kAckTimeout / 2);
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  // One connection throughout: no message went twice.
  for (const auto& [seq, n] : CopiesBySeq(peer_->Messages())) EXPECT_EQ(n, 1) << "seq " << seq;
}

// The platform's subscriber (a persistent session) is away while the
// broker takes every copy: the oldest batch goes again after one
// acknowledgement time-out, then after longer and longer waits, so the
// broker queues a few copies of each message, not one per time-out. When
// the platform comes back, it gets them and the backlog drains, nothing
// lost.
TEST_F(AgentMQTTTest, APlatformThatIsAwayGetsCopiesThatGrowWithTheLogOfItsAbsence) {
  constexpr auto kAckTimeout = 500ms;
  Start("  device_id: dev-42\n  heartbeat: 200ms\n  flush: 100ms\n  mqtt:\n    broker_url: " +
        Broker() + "\n    client_id: agent-42\n    username: u\n    password: p\n"
        "    topic_root: fleet\n    ack_timeout: 500ms\n");
  const std::string spool = agent_.Join("spool");
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-42/uplink", 2, 20s)) << agent_.Log();
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return Spooled(spool).size() <= 1; }, 30s)) << agent_.Log();
  std::vector<Peer::Received> received = peer_->Messages();
  // Away: the broker keeps the session and queues what comes for it.
  peer_.reset();
  const auto away = std::chrono::steady_clock::now();
  // Twelve seconds of heartbeats: twenty-four acknowledgement time-outs.
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return Spooled(spool).size() >= 60; }, 60s)) << agent_.Log();
  const auto absence = std::chrono::steady_clock::now() - away;
  peer_ = std::make_unique<Peer>(broker_->URL(), "fleet");
  ASSERT_TRUE(peer_->Ok());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return Spooled(spool).size() <= 2; }, 60s)) << agent_.Log();
  const auto drained = std::chrono::steady_clock::now() - back;
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  const auto again = peer_->Messages();
  received.insert(received.end(), again.begin(), again.end());
  const auto copies = CopiesBySeq(received);
  int most = 0;
  for (const auto& [seq, n] : copies) most = std::max(most, n);
  const auto ms = [](auto d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("away %lld ms (%lld acknowledgement time-outs): at most %d copies of a message; "
              "drained %lld ms after the platform came back\n",
              ms(absence), ms(absence) / ms(kAckTimeout), most, ms(drained));
  // One per time-out would be over twenty; doubling waits give about six.
  EXPECT_LE(most, 8);
  std::set<std::uint64_t> got;
  for (const auto& [seq, n] : copies) got.insert(seq);
  EXPECT_THAT(Lost(got, Spooled(spool)), ::testing::IsEmpty());
}

// The platform acknowledges through a number far beyond anything the agent
// published (it kept its high-water mark while the spool started its
// numbering again): that covers only what was published, so every later
// message stays in the spool until the platform acknowledges it; the
// acknowledgement is logged once.
TEST_F(AgentMQTTTest, AnAcknowledgementBeyondAnythingPublishedDeletesNothingUnsent) {
  struct Platform {
    std::mutex mu;
    std::vector<std::uint64_t> first;
  };
  auto platform = std::make_shared<Platform>();
  peer_->SetMode(Peer::Mode::kSilent);
  peer_->OnEach([platform, peer = peer_.get()](const Peer::Received& r) {
    if (r.topic != "fleet/dev-42/uplink") return;
    {
      std::lock_guard lock(platform->mu);
      if (!platform->first.empty()) return;
      platform->first = SeqsOf(r.payload);
    }
    for (int i = 0; i < 2; ++i) {
      peer->PublishAsync("fleet/dev-42/acks",
                         R"({"type":"uplink_ack","device_id":"dev-42","persisted_through_seq":1000000})");
    }
  });
  Start(fmt::format(kAckTimeoutYAML, Broker()));
  const std::string spool = agent_.Join("spool");
  const auto first_last = [&] {
    std::lock_guard lock(platform->mu);
    return platform->first.empty() ? std::uint64_t{0} : platform->first.back();
  };
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return first_last() > 0; }, 20s)) << agent_.Log();
  const std::uint64_t through = first_last();
  std::uint64_t made = 0;
  ASSERT_TRUE(pylar::testutil::Eventually([&] {
    const auto left = Spooled(spool);
    if (!left.empty()) made = std::max(made, *left.rbegin());
    return made >= through + 15;
  }, 30s)) << agent_.Log();
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  peer_->OnEach({});
  const auto left = Spooled(spool);
  std::vector<std::uint64_t> lost;
  for (std::uint64_t seq = through + 1; seq <= made; ++seq) {
    if (!left.contains(seq)) lost.push_back(seq);
  }
  std::printf("acknowledged through 1000000 after %llu: %zu of %llu later messages left the spool\n",
              static_cast<unsigned long long>(through), lost.size(),
              static_cast<unsigned long long>(made - through));
  EXPECT_THAT(lost, ::testing::IsEmpty());
  EXPECT_EQ(Occurrences(end.out, "msg=\"MQTT acknowledgement beyond the last published message ignored\""), 1u)
      << end.out;
}

// A result report the broker took and the platform lost; the platform
// hands the command over again on the same connection: it gets the stored
// report again, and the command is not run again.
TEST_F(AgentMQTTTest, ALostReportIsSentAgainWhenTheCommandComesAgain) {
  Start("  device_id: dev-42\n  mqtt:\n    broker_url: " + Broker() +
        "\n    client_id: agent-42\n    username: u\n    password: p\n    topic_root: fleet\n"
        "  remote_operations:\n    enabled: true\n    artifacts_dir: " + agent_.Join("ops") + "\n");
  const std::string results = "fleet/dev-42/command-results";
  ASSERT_TRUE(peer_->WaitCount(results, 1, 20s)) << agent_.Log();
  const auto lease = std::chrono::system_clock::now() + 5min;
  const std::time_t t = std::chrono::system_clock::to_time_t(lease);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  const std::string command = std::string(R"({"id":"op-1","type":"system-action/v1","lease_expires_at":")") +
                              when + R"(","parameters":{"action":"reboot"}})";
  const auto reports = [&] {
    std::vector<std::string> out;
    for (const auto& m : peer_->Messages()) {
      if (m.topic == results && m.payload.find(R"("operation_id":"op-1")") != std::string::npos) {
        out.push_back(m.payload);
      }
    }
    return out;
  };
  // Nobody acknowledges the report: the platform lost it.
  peer_->Publish("fleet/dev-42/commands", command);
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return reports().size() == 1; }, 20s)) << agent_.Log();
  peer_->Publish("fleet/dev-42/commands", command);
  EXPECT_TRUE(pylar::testutil::Eventually([&] { return reports().size() == 2; }, 20s)) << agent_.Log();
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  const auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);
  std::size_t runs = 0;
  std::istringstream lines(end.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("msg=\"remote operation claimed\"") != std::string::npos &&
        line.find(" command_id=op-1 ") != std::string::npos) {
      ++runs;
    }
  }
  EXPECT_EQ(runs, 1u) << end.out;
}

TEST_F(AgentMQTTTest, StartUpRefusals) {
  pylar::platform::FakePlatform provisioning;
  struct Case {
    std::string name, answer, yaml, err;
  };
  const Case cases[] = {
      {"no MQTT credentials", R"({"device_id":"dev-7","token":"tok"})", "",
       "pylar-agent: platform provisioning did not return MQTT credentials\n"},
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

// The broker is not there at start, in each of the ways it can be missing:
// the agent serves its API and spools at once, names the failure as it
// does for a lost connection, and delivers what it spooled, the first
// message too, once mosquitto is there.
TEST(AgentMQTTStartTest, StartsWithoutItsBrokerAndDeliversWhenItComes) {
  pylar::testutil::TempDir certs;
  ASSERT_TRUE(pylar::mqtttransport::testing::MakeCertificates(certs.path()));
  enum class Missing { kClosedPort, kSilentPeer, kNotYetValid };
  struct Case {
    std::string name;
    bool tls;
    Missing missing;
    std::string reason;  // logged while it is missing ("" when none shows in time)
  };
  const Case cases[] = {
      {"closed port", false, Missing::kClosedPort, "err=\"Connection refused\""},
      {"closed TLS port", true, Missing::kClosedPort, "err=\"Connection refused\""},
      {"no CONNACK", false, Missing::kSilentPeer, ""},
      {"stalled TLS handshake", true, Missing::kSilentPeer, ""},
      {"certificate not yet valid", true, Missing::kNotYetValid,
       "err=\"TLS certificate verification failed: certificate is not yet valid\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness agent;
    ASSERT_TRUE(agent.Ok());
    const int port = pylar::testutil::FreePort();
    const std::string dir = agent.Join("broker");
    std::filesystem::create_directories(dir);
    Mosquitto::Config cfg{};
    if (c.tls) {
      cfg = {.password_file = "", .cafile = certs.Join("ca.pem"), .certfile = certs.Join("ip.pem"),
             .keyfile = certs.Join("ip.key"), .plain_port = pylar::testutil::FreePort()};
    }
    // The platform's subscription is made once and kept by the broker, as
    // the platform's own is: what the agent sends before the peer is back
    // waits for it.
    auto broker = std::make_unique<Mosquitto>(dir, cfg, port);
    ASSERT_TRUE(broker->running()) << broker->Log();
    const std::string peer_url = c.tls ? broker->PlainURL() : broker->URL();
    Peer peer(peer_url, "fleet", "platform-peer");
    ASSERT_TRUE(peer.Ok());
    broker->Stop();

    std::unique_ptr<SilentListener> silent;
    std::unique_ptr<Mosquitto> not_yet_valid;
    if (c.missing == Missing::kSilentPeer) {
      silent = std::make_unique<SilentListener>(port);
      ASSERT_TRUE(silent->Ok());
    } else if (c.missing == Missing::kNotYetValid) {
      const std::string other = agent.Join("future-broker");
      std::filesystem::create_directories(other);
      not_yet_valid = std::make_unique<Mosquitto>(
          other, Mosquitto::Config{.password_file = "", .cafile = certs.Join("ca.pem"),
                                   .certfile = certs.Join("future.pem"),
                                   .keyfile = certs.Join("future.key"), .plain_port = 0},
          port);
      ASSERT_TRUE(not_yet_valid->running()) << not_yet_valid->Log();
    }

    agent.WriteConfig("api:\n  listen: 127.0.0.1:0\nhost:\n  enabled: false\n"
                      "platform:\n  transport: mqtt\n  device_id: dev-42\n  heartbeat: 200ms\n"
                      "  flush: 100ms\n  mqtt:\n    broker_url: " +
                      std::string(c.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port) +
                      "\n    client_id: agent-42\n    username: u\n    password: p\n"
                      "    topic_root: fleet\n    ack_timeout: 3s\n" +
                      (c.tls ? "    ca_file: " + certs.Join("ca.pem") + "\n" : ""));
    ASSERT_TRUE(agent.StartListening()) << agent.Log();
    auto healthz = agent.Client().Get("/healthz");
    ASSERT_TRUE(healthz) << agent.Log();
    EXPECT_EQ(healthz->status, 200);
    const auto spooled = [&] {
      int n = 0;
      for (const auto& e : std::filesystem::directory_iterator(agent.Join("spool"))) {
        if (e.path().extension() == ".json") ++n;
      }
      return n;
    };
    ASSERT_TRUE(pylar::testutil::Eventually([&] { return spooled() >= 3; }, 10s)) << agent.Log();
    if (!c.reason.empty()) {
      ASSERT_TRUE(agent.WaitForLog("msg=\"MQTT connection failed\" component=mqtt " + c.reason));
    }
    if (silent) {
      ASSERT_TRUE(pylar::testutil::Eventually([&] { return silent->Accepted() >= 1; }, 10s));
      silent.reset();
      ASSERT_TRUE(agent.WaitForLog("msg=\"MQTT connection failed\""));
    }
    not_yet_valid.reset();
    ASSERT_TRUE(broker->Start()) << broker->Log();
    // The first message made, delivered once the broker is there: the
    // wait outlasts the longest between two attempts (30 s and its 20 %).
    ASSERT_TRUE(peer.WaitFor(
        [](const std::vector<Peer::Received>& all) {
          for (const auto& m : all) {
            if (m.topic != "fleet/dev-42/uplink") continue;
            const auto batch = nlohmann::json::parse(m.payload, nullptr, false);
            if (!batch.is_object()) continue;
            for (const auto& msg : batch["messages"]) {
              if (msg.value("seq", 0) == 1) return true;
            }
          }
          return false;
        },
        60s))
        << agent.Log();
    auto end = agent.Stop();
    EXPECT_EQ(end.code, 0) << end.out << end.err;
  }
}

// A fleet that loses its broker at one moment does not come back at one
// moment: each agent waits its 1 s spread by its own draw within ±20 %.
// Twenty draws from 400 ms fall within 100 ms of each other with a chance
// far below one in a billion; in lock-step they come within milliseconds.
TEST(AgentMQTTFleetTest, AgentsDroppedAtOnceComeBackApart) {
  constexpr int kAgents = 20;
  RawBroker broker;
  std::vector<std::unique_ptr<AgentHarness>> agents;
  for (int i = 0; i < kAgents; ++i) {
    auto agent = std::make_unique<AgentHarness>();
    ASSERT_TRUE(agent->Ok());
    agent->WriteConfig("api:\n  listen: 127.0.0.1:0\nhost:\n  enabled: false\n"
                       "platform:\n  transport: mqtt\n  device_id: dev-" + std::to_string(i) +
                       "\n  mqtt:\n    broker_url: " + broker.URL() + "\n    client_id: agent-" +
                       std::to_string(i) + "\n    username: u\n    password: p\n"
                       "    topic_root: fleet\n");
    ASSERT_TRUE(agent->Start());
    agents.push_back(std::move(agent));
  }
  ASSERT_TRUE(broker.WaitConnections(kAgents, 60s));
  const auto dropped = broker.CloseAll();
  ASSERT_TRUE(broker.WaitConnections(2 * kAgents, 30s));
  const auto accepted = broker.Accepted();
  std::vector<std::chrono::milliseconds> after;
  for (std::size_t i = kAgents; i < accepted.size(); ++i) {
    after.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(accepted[i] - dropped));
  }
  std::sort(after.begin(), after.end());
  EXPECT_GE(after.front(), 700ms) << ::testing::PrintToString(after);
  EXPECT_GE(after.back() - after.front(), 100ms) << ::testing::PrintToString(after);
  // All at once: each may spend its bounded last flush on the silent broker.
  for (auto& agent : agents) EXPECT_TRUE(agent->Process().Signal(SIGINT).has_value());
  for (auto& agent : agents) {
    auto end = agent->Finish();
    EXPECT_EQ(end.code, 0) << end.out << end.err;
  }
}

}  // namespace
