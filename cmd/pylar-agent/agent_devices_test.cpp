// Runs the built pylar-agent against a serial MC300 and a relay board that
// live on pseudo-terminals, and reads what /status makes of them.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "internal/mc300/fake_controller.h"
#include "internal/mc300/test_util.h"
#include "internal/relayboard/test_board.h"
#include "internal/testutil/running.h"

namespace {

using namespace std::chrono_literals;
namespace pb = ::com::protobuf::gen;
using pylar::agent::testing::AgentHarness;
using Json = AgentHarness::Json;

// A controller whose status read shows readings and that gives an empty
// reply to everything else.
std::vector<std::uint8_t> AnswerStatus(const pb::Mc30UserProWrapper& req) {
  if (req.cmd() != 67) return pylar::mc300::testing::EmptyReply(req);
  pb::GetControlCardStatusResponse s;
  s.add_temperature_sensor(24.5f);
  s.add_temperature_valid(true);
  s.add_hummidy_sensor(0.35f);
  s.add_hummidy_valid(true);
  s.add_relay_drive(0);
  s.add_relay_drive(1);
  return pylar::mc300::testing::ReplyTo(req, s);
}

class AgentDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent_.Ok());
    ASSERT_TRUE(mc300_.ok());
    ASSERT_TRUE(relay_.Ok());
  }

  // Devices that answer get time-outs a loaded machine never reaches;
  // silent ones short ones, so that their alerts come soon.
  struct Timeouts {
    const char* mc300;
    const char* relay_board;
  };
  static constexpr Timeouts kAnswering{"2s", "2s"};
  static constexpr Timeouts kSilent{"300ms", "100ms"};

  void StartAgent(const std::string& relay_extra = "", Timeouts timeouts = kAnswering) {
    agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\n"
                       "host:\n  enabled: false\n"
                       "mc300:\n  mode: serial\n  port: " + mc300_.Path() +
                       "\n  timeout: " + timeouts.mc300 + "\n  read_timeout: 20ms\n  reconnect_delay: 50ms\n"
                       "poll:\n  status: 100ms\n"
                       "relay_board:\n  enabled: true\n  port: " + relay_.Path() +
                       "\n  address: 1\n  interval: 100ms\n  timeout: " + timeouts.relay_board + "\n" +
                       relay_extra);
    ASSERT_TRUE(agent_.StartListening());
  }

  Json StatusWhen(const std::function<bool(const Json&)>& done) { return agent_.GetJsonWhen("/status", done); }

  pylar::mc300::testing::FakeController mc300_;
  // What the relay peer's thread uses outlives it: the agent still polls
  // the board after the test body has ended.
  pylar::relayboard::testing::Board board_{.address = 1};
  std::mutex writes_mu_;
  std::vector<std::pair<int, bool>> writes_;  // (relay, energised) of each coil write
  pylar::relayboard::testing::PtyPeer relay_;
  AgentHarness agent_;  // stopped before the fakes go
};

TEST_F(AgentDevicesTest, StatusShowsAnsweringDevices) {
  mc300_.SetHandler(AnswerStatus);
  board_.coils = 0b0101;
  relay_.StartBoard(&board_);
  StartAgent();

  auto s = StatusWhen([](const Json& s) {
    return s["mc300"]["healthy"] == true && s["relay_board"]["healthy"] == true;
  });
  EXPECT_EQ(s["mc300"]["mode"], "serial");
  EXPECT_EQ(s["mc300"]["sensors"]["temperature_c"][0]["value"], 24.5);
  EXPECT_EQ(s["mc300"]["sensors"]["humidity_pct"][0]["value"], 35);
  EXPECT_EQ(s["mc300"]["sensors"]["relays"]["power"], true);
  EXPECT_EQ(s["relay_board"]["present"], true);
  EXPECT_EQ(s["relay_board"]["address"], 1);
  EXPECT_EQ(s["relay_board"]["relays"], Json::parse("[true,false,true,false]"));
  EXPECT_EQ(mc300_.Unanswered(), 0u);
}

TEST_F(AgentDevicesTest, SilentDevicesRaiseNeverReachedAlertsInOrder) {
  mc300_.SetHandler([](const pb::Mc30UserProWrapper&) { return std::vector<std::uint8_t>{}; });
  relay_.Start([](const std::vector<std::uint8_t>&) { return std::vector<pylar::relayboard::testing::Reply>{}; });
  StartAgent("", kSilent);

  auto s = StatusWhen([](const Json& s) {
    return s["alerts"].size() >= 2 && s["mc300"]["consecutive_failures"].get<int>() >= 1;
  });
  ASSERT_EQ(s["alerts"].size(), 2u) << s["alerts"].dump(2);
  EXPECT_EQ(s["alerts"][0]["code"], "relay_board_never_reached");
  EXPECT_EQ(s["alerts"][0]["instance"], "relay-board");
  EXPECT_EQ(s["alerts"][1]["code"], "mc300_never_reached");
  EXPECT_EQ(s["alerts"][1]["severity"], "critical");
  EXPECT_EQ(s["mc300"]["healthy"], false);
  EXPECT_TRUE(s["mc300"]["last_ok_age_sec"].is_null());
  EXPECT_EQ(s["relay_board"]["present"], false);
}

// The route renews the lease, the controller cuts the LED power, and the
// interrupt powers everything again before the agent ends.
TEST_F(AgentDevicesTest, AgingRouteDrivesTheRelaysUntilTheShutdown) {
  mc300_.SetHandler(AnswerStatus);
  relay_.Start([this](const std::vector<std::uint8_t>& req) {
    std::lock_guard lock(writes_mu_);
    if (req[1] == 0x05) writes_.emplace_back(req[3] + 1, req[4] == 0xFF);
    return std::vector<pylar::relayboard::testing::Reply>{{.bytes = board_.Handle(req)}};
  });
  StartAgent("  aging:\n    enabled: true\n    cut_led_power: true\n");
  auto wrote = [&](std::pair<int, bool> w) {
    std::lock_guard lock(writes_mu_);
    return std::find(writes_.begin(), writes_.end(), w) != writes_.end();
  };
  // Everything powered at start: the four coils released once each.
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return wrote({1, false}); }, 10s)) << agent_.Log();

  auto c = agent_.Client();
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {
    auto res = c.Post("/aging/relay-board", R"({"door_open": true})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    std::this_thread::sleep_for(25ms);
    cut = wrote({1, true});
  }
  ASSERT_TRUE(cut) << agent_.Log();

  ASSERT_NE(agent_.Stop().wait_status, -1);
  std::lock_guard lock(writes_mu_);
  EXPECT_EQ(board_.coils, 0) << "every relay powered again";
  auto last_led = std::find_if(writes_.rbegin(), writes_.rend(), [](const auto& w) { return w.first == 1; });
  ASSERT_NE(last_led, writes_.rend());
  EXPECT_FALSE(last_led->second);
  EXPECT_EQ(mc300_.Unanswered(), 0u);
}

}  // namespace
