// The built pylar-agent against a hostile platform over a mosquitto broker
// on 127.0.0.1: commands nested far too deep or far too large, and a
// remote-configuration state file that is not a regular file.
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "internal/mqtttransport/test_broker.h"

namespace {

using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;
using pylar::mqtttransport::testing::Mosquitto;
using pylar::mqtttransport::testing::Peer;
using Clock = std::chrono::steady_clock;

constexpr char kCommands[] = "fleet/dev-42/commands";
constexpr char kResults[] = "fleet/dev-42/command-results";

// A lease five minutes from now, as the platform writes it.
std::string Lease() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 5min);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return when;
}

// A configuration command whose patch holds `inner` under "x".
std::string ConfigCommand(const std::string& id, int revision, const std::string& inner) {
  return R"({"id":")" + id + R"(","type":"configuration/v1","lease_expires_at":")" + Lease() +
         R"(","parameters":{"config_revision":)" + std::to_string(revision) +
         R"(,"config":{"x":)" + inner + "}}}";
}

std::string Nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += "1";
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

class AgentHostileMQTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Ok());
    std::filesystem::create_directories(agent_.Join("broker"));
    std::filesystem::create_directories(ops_);
    broker_ = std::make_unique<Mosquitto>(agent_.Join("broker"));
    ASSERT_TRUE(broker_->running()) << broker_->Log();
    peer_ = std::make_unique<Peer>(broker_->URL(), "fleet");
    ASSERT_TRUE(peer_->Ok());
    agent_.WriteConfig(
        "api:\n  listen: 127.0.0.1:0\nhost:\n  enabled: false\n"
        "platform:\n  transport: mqtt\n  device_id: dev-42\n  mqtt:\n    broker_url: mqtt://127.0.0.1:" +
        std::to_string(broker_->Port()) +
        "\n    client_id: agent-42\n    username: u\n    password: p\n    topic_root: fleet\n"
        "  remote_operations:\n    enabled: true\n    artifacts_dir: " + ops_ + "\n");
  }
  void TearDown() override {
    // The agent goes before the broker it is connected to.
    if (agent_.Running()) agent_.Stop();
  }

  // Starts the agent and waits for its command-sync notice: from then on
  // it is subscribed to its commands.
  void Start() {
    const auto notices = peer_->Count(kResults);
    ASSERT_TRUE(agent_.Start());
    ASSERT_TRUE(peer_->WaitCount(kResults, notices + 1, 20s)) << agent_.Log();
  }

  // SIGTERM; how the agent ended and how long that took.
  std::pair<AgentHarness::Ended, Clock::duration> Terminate() {
    const auto start = Clock::now();
    auto end = agent_.Stop(SIGTERM);
    return {end, Clock::now() - start};
  }

  // The report of operation `id`, once it has arrived.
  nlohmann::json Report(const std::string& id) {
    nlohmann::json doc;
    const bool got = peer_->WaitFor(
        [&](const std::vector<Peer::Received>& all) {
          for (const auto& m : all) {
            if (m.topic == kResults && m.payload.find('"' + id + '"') != std::string::npos) {
              doc = nlohmann::json::parse(m.payload);
              return true;
            }
          }
          return false;
        },
        20s);
    EXPECT_TRUE(got) << "no report of " << id << "\n" << agent_.Log();
    return doc;
  }

  std::string BrokerLog() const {
    std::ifstream in(broker_->Log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  AgentHarness agent_;
  const std::string ops_ = agent_.Join("ops");
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<Peer> peer_;
};

// 100,000 nested objects or arrays (and a command over 1 MiB) are dropped
// unread and acknowledged: the agent takes the next command, and after a
// restart the broker hands none of them over again.
TEST_F(AgentHostileMQTTTest, DeepAndHugeCommandsAreDroppedAndNeverComeBack) {
  Start();
  const std::string huge = ConfigCommand("huge-op", 1, '"' + std::string(2 << 20, 'h') + '"');
  peer_->Publish(kCommands, ConfigCommand("deep-objects", 1, Nested(100000, R"({"a":)", "}")));
  peer_->Publish(kCommands, ConfigCommand("deep-arrays", 1, Nested(100000, "[", "]")));
  peer_->Publish(kCommands, huge);
  peer_->Publish(kCommands, ConfigCommand("op-1", 1, "1"));
  EXPECT_EQ(Report("op-1").value("status", ""), "complete");
  ASSERT_TRUE(agent_.WaitForLog("msg=\"MQTT message larger than 1 MiB dropped\" component=mqtt "
                                "topic=fleet/dev-42/commands bytes=" +
                                std::to_string(huge.size())));
  auto [first, took] = Terminate();
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(first.out.find("hhhh"), std::string::npos);

  Start();
  peer_->Publish(kCommands, ConfigCommand("op-2", 2, "2"));
  EXPECT_EQ(Report("op-2").value("status", ""), "complete");
  // A message handed over again carries the duplicate flag.
  const std::string log = BrokerLog();
  EXPECT_EQ(log.find("Sending PUBLISH to agent-42 (d1"), std::string::npos) << log;
  auto [second, took_again] = Terminate();
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_LT(took_again, 5s);
  EXPECT_EQ(second.out.find("larger than 1 MiB"), std::string::npos) << second.out;
}

// A state file that is no regular file is moved aside at start-up as an
// undecodable one; neither start-up nor SIGTERM waits on it.
TEST_F(AgentHostileMQTTTest, StateFileThatIsNoRegularFileIsMovedAside) {
  const std::string state = ops_ + "/configuration-state.json";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::filesystem::file_type type;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); },
       std::filesystem::file_type::fifo},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", state); },
       std::filesystem::file_type::symlink},
  };
  int revision = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ops_);
    std::filesystem::create_directories(ops_);
    c.plant();
    Start();
    ASSERT_TRUE(agent_.WaitForLog("configuration state file cannot be decoded; moved aside"));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(ops_)) {
      if (e.path().filename().string().starts_with("configuration-state.json.corrupt-")) {
        aside.push_back(e.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u) << agent_.Log();
    EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), c.type);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(state)));
    // Commands are taken from a fresh state.
    const std::string id = std::string("op-") + std::to_string(++revision);
    peer_->Publish(kCommands, ConfigCommand(id, 1, "1"));
    EXPECT_EQ(Report(id).value("status", ""), "complete") << agent_.Log();
    auto [end, took] = Terminate();
    EXPECT_EQ(end.code, 0) << end.err;
    EXPECT_LT(took, 5s);
  }
}

}  // namespace
