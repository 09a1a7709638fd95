#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mqtttransport/client.h"
#include "internal/mqtttransport/client_fixture.h"
#include "internal/mqtttransport/test_broker.h"
#include "internal/platform/fake_platform.h"
#include "internal/testutil/running.h"

namespace pylar::mqtttransport {
namespace {

using namespace std::chrono_literals;
// The fixtures and the broker, peer and proxy of the tests.
using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Undecodable, invalid and duplicate commands are dropped; a copy that
// arrives while the first is queued or executing too.
TEST_F(CommandTest, OnlyValidCommandsAreQueuedAndOnlyOnce) {
  Deliver("not json");
  Deliver(ConfigCommand("expired", "2026-05-31T23:59:59Z"));
  Deliver(R"({"id":"unknown","type":"firmware/v1","lease_expires_at":"2026-06-01T00:01:00Z"})");
  Deliver(ConfigCommand("a"));
  Deliver(ConfigCommand("a"));
  Deliver(ConfigCommand("b"));
  Settle();
  EXPECT_EQ(ClaimedID(), "a");
  Deliver(ConfigCommand("a"));  // while "a" executes
  Deliver(ConfigCommand("c"));
  Settle();
  EXPECT_EQ(ClaimedID(), "b");
  EXPECT_EQ(ClaimedID(), "c");
  // Nothing left: Claim gives up after a second.
  EXPECT_EQ(ClaimedID(), "");
  // Nothing was reported for the dropped ones.
  EXPECT_EQ(peer_->Count(results_), 1u);
}

// A configuration command whose whole document nests `depth` levels: the
// command, its parameters, its config and then `open` ... `close` pairs.
std::string NestedCommand(const std::string& id, std::size_t depth, std::string_view open,
                          std::string_view close) {
  std::string inner;
  for (std::size_t i = 3; i < depth; ++i) inner += open;
  inner += "1";
  for (std::size_t i = 3; i < depth; ++i) inner += close;
  return R"({"id":")" + id +
         R"(","type":"configuration/v1","lease_expires_at":"2026-06-01T00:01:00Z",)"
         R"("parameters":{"config_revision":1,"config":{"x":)" + inner + "}}}";
}

// Messages too deep or too large for the receive path are dropped before
// they are decoded; the ones after them are still taken.
TEST_F(CommandTest, DeepAndOversizedCommandsAreDropped) {
  struct Case {
    const char* name;
    std::string payload;
    bool queued;
  };
  const std::string big(kMaxIncomingBytes, ' ');
  const Case cases[] = {
      {"64 levels of objects", NestedCommand("obj-64", 64, R"({"a":)", "}"), true},
      {"65 levels of objects", NestedCommand("obj-65", 65, R"({"a":)", "}"), false},
      {"64 levels of arrays", NestedCommand("arr-64", 64, "[", "]"), true},
      {"65 levels of arrays", NestedCommand("arr-65", 65, "[", "]"), false},
      {"100,000 levels of objects", NestedCommand("obj-deep", 100000, R"({"a":)", "}"), false},
      {"100,000 levels of arrays", NestedCommand("arr-deep", 100000, "[", "]"), false},
      // Valid JSON padded past 1 MiB.
      {"over 1 MiB", ConfigCommand("oversized-op") + big, false},
      {"1 MiB exactly", ConfigCommand("fits") + big.substr(ConfigCommand("fits").size()), true},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    Deliver(c.payload);
    if (c.queued) want.push_back(nlohmann::json::parse(c.payload)["id"]);
  }
  Deliver(ConfigCommand("after"));
  want.push_back("after");
  Settle();
  std::vector<std::string> got;
  for (std::string id = ClaimedID(); !id.empty(); id = ClaimedID()) got.push_back(id);
  EXPECT_EQ(got, want);

  // One warning, with the topic and the size only.
  const auto lines = logs_->Lines();
  ASSERT_EQ(lines.size(), 1u) << logs_->Text();
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"MQTT message larger than 1 MiB dropped\" "
                                  "topic=fleet/dev-1/commands bytes=" +
                                  std::to_string(ConfigCommand("oversized-op").size() + big.size())));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("oversized-op")));
}

TEST_F(CommandTest, TheSeventeenthIsDroppedAndTakenWhenDeliveredAgain) {
  for (int i = 1; i <= 17; ++i) Deliver(ConfigCommand("c" + std::to_string(i)));
  Settle();
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(ClaimedID(), "c" + std::to_string(i));
  Deliver(ConfigCommand("c17"));
  EXPECT_EQ(ClaimedID(), "c17");
}

// A command that is no longer valid when claimed is not executed, and a
// later delivery of it is taken.
TEST_F(CommandTest, ClaimValidatesAgainAndReleasesTheId) {
  Deliver(ConfigCommand("a"));
  Settle();
  Advance(2min);
  EXPECT_EQ(ClaimedID(), "error: command lease has expired");
  Deliver(ConfigCommand("a", "2026-06-01T00:10:00Z"));
  EXPECT_EQ(ClaimedID(), "a");
  // Claiming again without a report: the runner no longer executes "a".
  EXPECT_EQ(ClaimedID(), "");
  Deliver(ConfigCommand("a", "2026-06-01T00:10:00Z"));
  EXPECT_EQ(ClaimedID(), "a");
}

TEST_F(CommandTest, ClaimEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = client_->Claim(ctx);
  EXPECT_FALSE(got.command);
  EXPECT_EQ(got.wait, base::Duration::zero());
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(base::Canceled()));
}

// A retained command comes again at every subscription, so at every
// reconnection: it is never run, and each copy is named in a warning.
TEST_F(CommandTest, RetainedCommandsAreNotRun) {
  peer_->Publish("fleet/dev-9/commands", ConfigCommand("kept"), /*retained=*/true);
  auto logs = std::make_shared<base::MemoryLogWriter>();
  Options o = Quick();
  o.Now = [this] {
    std::lock_guard lock(clock_mu_);
    return now_;
  };
  o.Log = base::Logger(logs, {});
  auto c = New(broker_->URL(), "agent-9", "", "", "", kRoot, "dev-9", 5s, o);
  ASSERT_TRUE(c) << c.error().Message();
  const auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& line : logs->Lines()) {
      if (line.find("retained MQTT command ignored") != std::string::npos &&
          line.find("topic=fleet/dev-9/commands") != std::string::npos &&
          line.find("command_id=kept") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return warnings() == 1; }, 10s)) << logs->Text();
  EXPECT_FALSE((*c)->Claim(base::Context::Background()).command);

  broker_->Stop();
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(testutil::Eventually([&] { return warnings() == 2; }, 20s)) << logs->Text();
  EXPECT_FALSE((*c)->Claim(base::Context::Background()).command);
}

// A result whose report the connection cut goes out once the client is
// connected again, and a redelivery of that command gets it too.
TEST_F(CommandTest, ACutReportIsPublishedAfterReconnecting) {
  AcknowledgeResults();
  Deliver(ConfigCommand("op-1"));
  Settle();
  ASSERT_EQ(ClaimedID(), "op-1");
  broker_->Stop();
  // Seen down first: a report published before the client notices the
  // loss fails with the loss, not as refused while disconnected.
  ASSERT_TRUE(testutil::Eventually([&] { return !client_->Connected(); }, 10s));
  base::json::Value result;
  result["applied"] = true;
  EXPECT_THAT(ErrorOf(client_->Complete(base::Context::Background(), "op-1", result)),
              StartsWith("MQTT publish: "));
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(peer_->WaitFor([&](const auto& msgs) { return Reports(msgs, "op-1").size() == 1; }, 20s));
  EXPECT_EQ(Reports(peer_->Messages(), "op-1")[0],
            R"({"applied":true,"id":"op-1","operation_id":"op-1","schema_version":1,"status":"complete"})");

  Deliver(ConfigCommand("op-1"));
  ASSERT_TRUE(peer_->WaitFor([&](const auto& msgs) { return Reports(msgs, "op-1").size() == 2; }));
  EXPECT_EQ(ClaimedID(), "");
}

// A broker acknowledgement that overtakes the client's noting of the
// publication, with a reconnection between the two, still counts: the
// report the platform did not acknowledge goes out again at the next
// reconnection instead of being taken for one still in the library.
TEST_F(CommandTest, AnEarlyBrokerAcknowledgementSurvivesAReconnection) {
  testing::Proxy link(broker_->Port());
  const std::string results = "fleet/dev-5/command-results";
  std::function<void()> between;
  std::atomic<bool> first{true};
  Options o = Quick();
  o.Now = [this] {
    std::lock_guard lock(clock_mu_);
    return now_;
  };
  o.AfterLibraryPublish = [&] {
    if (first.exchange(false) && between) between();
  };
  auto made = New(link.URL(), "agent-5", "", "", "", kRoot, "dev-5", 1s, o);
  ASSERT_TRUE(made) << made.error().Message();
  auto c = *made;
  ASSERT_TRUE(peer_->WaitCount(results, 1, 20s));
  ASSERT_TRUE(link.WaitToClients(4, 1, 10s));  // the notice's PUBACK
  peer_->Publish("fleet/dev-5/commands", ConfigCommand("op-1"));
  std::optional<remoteops::Command> got;
  for (int i = 0; i < 20 && !got; ++i) got = c->Claim(base::Context::Background()).command;
  ASSERT_TRUE(got);
  // The broker's PUBACK passes and the link is cut right after it: the
  // client reads the PUBACK, then the end, and connects again, all before
  // it notes the publication.
  between = [&] {
    EXPECT_TRUE(link.WaitToClients(4, 2, 10s));
    link.Cut();
    // The report, the new connection's copy of it and its notice.
    EXPECT_TRUE(peer_->WaitCount(results, 4, 20s));
  };
  EXPECT_FALSE(c->Complete(base::Context::Background(), "op-1", nullptr));
  const auto reports = [&](const std::vector<Peer::Received>& msgs) {
    return std::count_if(msgs.begin(), msgs.end(), [&](const Peer::Received& m) {
      return m.topic == results && m.payload.find(R"("operation_id":"op-1")") != std::string::npos;
    });
  };
  // The new connection sent the unanswered report once more...
  ASSERT_TRUE(peer_->WaitFor([&](const auto& msgs) { return reports(msgs) == 2; }, 20s));
  // ...and so does the next one.
  link.Cut();
  EXPECT_TRUE(peer_->WaitFor([&](const auto& msgs) { return reports(msgs) == 3; }, 20s));
}

// A result report tried again during a partition is not put into the dead
// connection again: the platform gets it once, and the try that waits
// when its acknowledgement comes succeeds.
TEST_F(CommandTest, AReportTriedAgainDuringAPartitionGoesOnce) {
  testing::Proxy link(broker_->Port());
  const std::string results = "fleet/dev-5/command-results";
  Options o = Quick();
  o.Now = [this] {
    std::lock_guard lock(clock_mu_);
    return now_;
  };
  auto made = New(link.URL(), "agent-5", "", "", "", kRoot, "dev-5", 300ms, o);
  ASSERT_TRUE(made) << made.error().Message();
  auto c = *made;
  ASSERT_TRUE(peer_->WaitCount(results, 1, 20s));
  peer_->Publish("fleet/dev-5/commands", ConfigCommand("op-1"));
  std::optional<remoteops::Command> got;
  for (int i = 0; i < 20 && !got; ++i) got = c->Claim(base::Context::Background()).command;
  ASSERT_TRUE(got);
  link.Blackhole();
  EXPECT_EQ(ErrorOf(c->Complete(base::Context::Background(), "op-1", nullptr)), "MQTT publish timed out");
  EXPECT_EQ(ErrorOf(c->Complete(base::Context::Background(), "op-1", nullptr)),
            "timed out waiting for command result acknowledgement");
  peer_->OnEach([this](const Peer::Received& r) {
    if (r.topic != "fleet/dev-5/command-results" || r.payload.find("command_sync") != std::string::npos) return;
    peer_->PublishAsync("fleet/dev-5/acks",
                        R"({"type":"command_result_ack","device_id":"dev-5","operation_id":"op-1"})");
  });
  auto pending = std::async(std::launch::async, [&c] {
    return c->Complete(base::Context::Background(), "op-1", nullptr);
  });
  link.Heal();
  EXPECT_TRUE(pending.get());
  // Once acknowledged, a further try is done at once.
  EXPECT_TRUE(c->Complete(base::Context::Background(), "op-1", nullptr));
  const auto reports = [&](const std::vector<Peer::Received>& msgs) {
    return std::count_if(msgs.begin(), msgs.end(), [&](const Peer::Received& m) {
      return m.topic == results && m.payload.find(R"("operation_id":"op-1")") != std::string::npos;
    });
  };
  ASSERT_TRUE(peer_->WaitFor([&](const auto& msgs) { return reports(msgs) >= 1; }));
  EXPECT_EQ(reports(peer_->Messages()), 1);
}

// A report the broker took that the platform then lost: the platform
// hands the command over again on the same connection, and gets the stored
// report again instead of a second run.
TEST_F(CommandTest, ARedeliveredCommandWhoseReportWasLostIsAnsweredAgain) {
  Deliver(ConfigCommand("op-1"));
  Settle();
  ASSERT_EQ(ClaimedID(), "op-1");
  auto pending = std::async(std::launch::async, [this] {
    return client_->Complete(base::Context::Background(), "op-1", nullptr);
  });
  ASSERT_TRUE(peer_->WaitFor([&](const auto& msgs) { return Reports(msgs, "op-1").size() == 1; }));
  Deliver(ConfigCommand("op-1"));
  EXPECT_TRUE(peer_->WaitFor([&](const auto& msgs) { return Reports(msgs, "op-1").size() == 2; }));
  peer_->Publish("fleet/dev-1/acks",
                 R"({"type":"command_result_ack","device_id":"dev-1","operation_id":"op-1"})");
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(ClaimedID(), "");
  const auto reports = Reports(peer_->Messages(), "op-1");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], reports[1]);
}

// Finished commands are remembered until their lease ends: after it, the
// same id is a new command.
TEST_F(CommandTest, FinishedCommandsAreForgottenWhenTheirLeaseEnds) {
  AcknowledgeResults();
  Deliver(ConfigCommand("op-1"));
  Settle();
  ASSERT_EQ(ClaimedID(), "op-1");
  ASSERT_TRUE(client_->Complete(base::Context::Background(), "op-1", nullptr));
  Advance(2min);
  Deliver(ConfigCommand("op-1", "2026-06-01T00:10:00Z"));
  EXPECT_EQ(ClaimedID(), "op-1");
}

TEST_F(CommandTest, UploadsGoThroughTheUploader) {
  remoteops::Upload u;
  u.URL = "https://store.example/x";
  EXPECT_EQ(ErrorOf(client_->Put(base::Context::Background(), u, "PNG")), "upload refused");
  ASSERT_EQ(uploader_->puts.size(), 1u);
  EXPECT_EQ(uploader_->puts[0], (std::pair<std::string, std::string>{u.URL, "PNG"}));
}

// Without an uploader of its own the client uploads by HTTP PUT to the
// descriptor's address, with the descriptor's headers and nothing else.
TEST_F(BrokerTest, UploadsGoByHTTPToTheDescriptorsAddress) {
  platform::FakePlatform store;
  auto c = Connect();
  ASSERT_TRUE(c);
  remoteops::Upload u;
  u.Method = "PUT";
  u.URL = store.URL("/bucket/shot.png");
  u.Headers = {{"x-amz-acl", "private"}};
  ASSERT_TRUE(c->Put(base::Context::Background(), u, "PNGDATA"));
  auto requests = store.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/bucket/shot.png");
  EXPECT_EQ(requests[0].body, "PNGDATA");
  EXPECT_EQ(requests[0].Header("X-Amz-Acl"), "private");
  EXPECT_FALSE(requests[0].Has("Authorization"));
}

}  // namespace
}  // namespace pylar::mqtttransport
