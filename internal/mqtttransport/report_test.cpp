/*
 * Drives a client against a test broker and a peer acting as the platform. It checks that result
 * reports go out compact with sorted keys, that Complete waits for the platform's acknowledgement
 * of that operation, and that a redelivered finished command is answered with its stored report.
 * It also checks that a non-object result, or a report nobody acknowledges, fails.
 */
#include "internal/mqtttransport/report.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mqtttransport/client.h"
#include "internal/mqtttransport/client_fixture.h"

namespace pylar::mqtttransport {
namespace {

using namespace std::chrono_literals;
// The fixtures and the broker, peer and proxy of the tests.
using namespace testing;

// Results go out with their keys in ascending order and wait for the
// platform's acknowledgement of that operation.
TEST_F(CommandTest, ResultReportsAndTheirAcknowledgement) {
  // The peer acknowledges each result report by its operation id. It skips the sync notice and the
  // "silent" operation, so the short-wait client at the end times out.
  peer_->OnEach([this](const Peer::Received& r) {
    if (r.topic != results_ || r.payload.find("command_sync") != std::string::npos) return;
    const std::string op = nlohmann::json::parse(r.payload).value("operation_id", "");
    if (op == "silent") return;
    peer_->PublishAsync("fleet/dev-1/acks", R"({"type":"command_result_ack","device_id":"dev-1","operation_id":")" +
                                            op + R"("})");
  });
  Deliver(ConfigCommand("op-1"));
  Settle();
  ASSERT_EQ(ClaimedID(), "op-1");
  base::json::Value result;
  result["status"] = "applied";
  result["b"] = 1;
  result["a"] = {{"z", 1}, {"y", 2}};
  ASSERT_TRUE(client_->Complete(base::Context::Background(), "op-1", result));
  // op-2 and op-3 were never delivered or claimed, yet their reports still go out and are
  // acknowledged.
  ASSERT_TRUE(client_->Fail(base::Context::Background(), "op-2", {"APPLY_FAILED", "bad \"patch\""}));
  ASSERT_TRUE(client_->Complete(base::Context::Background(), "op-3", nullptr));
  std::vector<std::string> reports;
  for (const auto& m : peer_->Messages()) {
    if (m.topic == results_ && m.payload.find("command_sync") == std::string::npos) {
      reports.push_back(m.payload);
    }
  }
  EXPECT_THAT(reports, ::testing::ElementsAre(
      R"({"a":{"y":2,"z":1},"b":1,"id":"op-1","operation_id":"op-1","schema_version":1,"status":"applied"})",
      R"({"code":"APPLY_FAILED","id":"op-2","message":"bad \"patch\"","operation_id":"op-2","schema_version":1,"status":"failure"})",
      R"({"id":"op-3","operation_id":"op-3","schema_version":1,"status":"complete"})"));

  // Delivered again after its report: answered with the same report, not
  // run again.
  Deliver(ConfigCommand("op-1"));
  ASSERT_TRUE(peer_->WaitFor([&](const auto& msgs) { return Reports(msgs, "op-1").size() == 2; }));
  // Nothing was queued, because the redelivery matched the finished entry and was answered from
  // it.
  EXPECT_EQ(ClaimedID(), "");
  const auto op1 = Reports(peer_->Messages(), "op-1");
  EXPECT_EQ(op1[0], op1[1]);

  base::json::Value list = base::json::Value::array({1, 2});
  EXPECT_EQ(ErrorOf(client_->Complete(base::Context::Background(), "op-4", list)),
            "command result is not a JSON object");
  // A second client with a 300 ms wait, so the unacknowledged "silent" report fails quickly.
  auto short_wait = New(broker_->URL(), "agent-2", "", "", "", kRoot, kDevice, 300ms, Quick());
  ASSERT_TRUE(short_wait);
  ASSERT_TRUE(Up(*short_wait));
  EXPECT_EQ(ErrorOf((*short_wait)->Complete(base::Context::Background(), "silent", nullptr)),
            "timed out waiting for command result acknowledgement");
}

}  // namespace
}  // namespace pylar::mqtttransport
