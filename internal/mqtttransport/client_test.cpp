#include "internal/mqtttransport/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mqtttransport/client_fixture.h"
#include "internal/mqtttransport/test_broker.h"
#include "internal/platform/test_util.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/raw_http.h"

namespace pylar::mqtttransport {
namespace {

using namespace std::chrono_literals;
using platform::Message;
// The fixtures and the broker, peer and proxy of the tests.
using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(BrokerTest, TopicsUnderTheRootAndTheCommandSyncNotice) {
  auto c = Connect(5s, "/fleet/");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name(), "mqtt");
  EXPECT_EQ(c->Topic("uplink"), "fleet/dev-1/uplink");
  EXPECT_EQ(c->Topic("acks"), "fleet/dev-1/acks");
  EXPECT_EQ(c->Topic("commands"), "fleet/dev-1/commands");
  EXPECT_EQ(c->Topic("command-results"), "fleet/dev-1/command-results");
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/command-results", 1));
  const auto got = peer_->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload,
            R"({"schema_version":1,"supported_types":["screenshot/v1","camera-screenshot/v1",)"
            R"("configuration/v1","system-action/v1"],"type":"command_sync"})");

  ASSERT_TRUE(c->Send(base::Context::Background(), Batch(1, 2)));
  const auto up = peer_->Messages();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1].topic, "fleet/dev-1/uplink");
  auto doc = nlohmann::json::parse(up[1].payload);
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["profile"], "pylar-monitor/v1");
  EXPECT_EQ(doc["messages"].size(), 2u);
  EXPECT_EQ(up[1].payload.back(), '}');  // compact, no trailing newline
}

TEST_F(BrokerTest, EmptyRootStartsTopicsWithASlash) {
  auto c = Connect(5s, "/");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Topic("uplink"), "/dev-1/uplink");
}

// Only an "uplink_ack" of this device through the batch's last number
// completes it; the others are ignored, and a nack fails it.
TEST_F(BrokerTest, AcknowledgementsThatDoNotCoverTheBatchAreIgnored) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/command-results", 1));
  peer_->SetMode(Peer::Mode::kSilent);
  auto pending = SendAsync(c, Batch(40, 42));
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/uplink", 1));
  const std::string acks = "fleet/dev-1/acks";
  peer_->Ack(kDevice, 41);
  peer_->Publish(acks, R"({"type":"uplink_ack","device_id":"dev-2","persisted_through_seq":99})");
  peer_->Publish(acks, R"({"type":"uplink_ack","persisted_through_seq":99})");
  peer_->Publish(acks, R"({"type":"uplink_ack","device_id":"dev-1","persisted_through_seq":"99"})");
  peer_->Publish(acks, R"({"type":"uplink_ack","device_id":"dev-1","persisted_through_seq":-1})");
  peer_->Publish(acks, R"({"type":"something_else","device_id":"dev-1","persisted_through_seq":99})");
  peer_->Publish(acks, "not json");
  peer_->Publish(acks, R"({"type":"uplink_nack","device_id":"dev-1","code":"C","message":"M"})");
  EXPECT_EQ(ErrorOf(pending.get()), "collector rejected uplink C: M");

  pending = SendAsync(c, Batch(40, 42));
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/uplink", 2));
  peer_->Ack(kDevice, 42);
  EXPECT_TRUE(pending.get());

  pending = SendAsync(c, Batch(43, 43));
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/uplink", 3));
  peer_->Ack(kDevice, 1000);
  EXPECT_TRUE(pending.get());
}

TEST_F(BrokerTest, WaitsEndAtTheAckTimeoutAndWithTheContext) {
  auto c = Connect(300ms);
  ASSERT_TRUE(c);
  peer_->SetMode(Peer::Mode::kSilent);
  EXPECT_EQ(ErrorOf(c->Send(base::Context::Background(), Batch(1, 1))),
            "timed out waiting for durable uplink acknowledgement");

  auto long_wait = Connect(30s, kRoot, "agent-2");
  ASSERT_TRUE(long_wait);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto before = peer_->Count("fleet/dev-1/uplink");
  auto pending = SendAsync(long_wait, Batch(2, 2), ctx);
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/uplink", before + 1));
  cancel();
  // Whichever of the two waits it was in, it ends with the context.
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::Canceled())) << st.error().Message();
}

TEST_F(BrokerTest, BatchChecksPublishNothing) {
  auto c = Connect();
  ASSERT_TRUE(c);
  std::vector<Message> too_many = Batch(1, 101);
  std::vector<Message> foreign = Batch(1, 3);
  foreign[1].PylarID = "dev-2";
  std::vector<Message> repeated = Batch(1, 2);
  repeated[1].Seq = 1;
  struct Case {
    std::string name;
    std::vector<Message> batch;
    std::string err;
  };
  const Case cases[] = {
      {"empty", {}, "collector batch must contain 1 to 100 messages, got 0"},
      {"101", too_many, "collector batch must contain 1 to 100 messages, got 101"},
      {"foreign", foreign, "message 1 device mismatch"},
      {"repeated", repeated, "message sequences must be strictly increasing"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(ErrorOf(c->Send(base::Context::Background(), tc.batch)), tc.err) << tc.name;
  }
  // The foreign message is refused for good, so the platform client drops
  // it instead of sending it again for ever.
  auto st = c->Send(base::Context::Background(), foreign);
  ASSERT_FALSE(st);
  const auto* refused = st.error().As<platform::RefusedError>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Seqs(), std::vector<std::uint64_t>{2});

  ASSERT_TRUE(c->Send(base::Context::Background(), Batch(5, 5)));
  EXPECT_EQ(peer_->Count("fleet/dev-1/uplink"), 1u);
}

// A lost connection fails the waiting batch at once; the client reconnects
// by itself, announces again, and the same numbers go out again.
TEST_F(BrokerTest, LostConnectionFailsWaitingDeliveryAndReconnects) {
  auto c = Connect(30s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/command-results", 1));
  // The broker hands the peer the first copy again after the restart when
  // the peer's PUBACK was still on its way; that copy is not the client's.
  peer_->SetIgnoreRedeliveries(true);
  peer_->SetMode(Peer::Mode::kSilent);
  auto pending = SendAsync(c, Batch(7, 9));
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/uplink", 1));
  const auto lost_at = std::chrono::steady_clock::now();
  broker_->Stop();
  EXPECT_THAT(ErrorOf(pending.get()), StartsWith("MQTT connection lost: "));
  EXPECT_LT(std::chrono::steady_clock::now() - lost_at, 5s);

  // While the broker is down the batch fails at once, without waiting.
  EXPECT_THAT(ErrorOf(c->Send(base::Context::Background(), Batch(7, 9))), StartsWith("MQTT publish: "));

  // Acknowledging before the reconnection: the copy the library still
  // holds, if the broker's acknowledgement was cut, goes at once.
  peer_->SetMode(Peer::Mode::kAck);
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/command-results", 2, 20s));
  ASSERT_TRUE(c->Send(base::Context::Background(), Batch(7, 9)));
  // The peer records a batch just after acknowledging it.
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/uplink", 2));
  std::vector<std::uint64_t> last_seqs;
  for (const auto& m : peer_->Messages()) {
    if (m.topic != "fleet/dev-1/uplink") continue;
    last_seqs.push_back(nlohmann::json::parse(m.payload)["messages"].back()["seq"]);
  }
  EXPECT_EQ(last_seqs, (std::vector<std::uint64_t>{9, 9}));
}

// The sequence numbers of each uplink envelope the peer received.
std::vector<std::vector<std::uint64_t>> Envelopes(const std::vector<Peer::Received>& msgs,
                                                  const std::string& topic) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& m : msgs) {
    if (m.topic != topic) continue;
    auto& seqs = out.emplace_back();
    const auto doc = nlohmann::json::parse(m.payload);
    for (const auto& msg : doc["messages"]) seqs.push_back(msg["seq"].get<std::uint64_t>());
  }
  return out;
}

// A batch that went to the broker without an answer from the platform
// (nobody was subscribed yet, or the platform lost it) goes whole at the
// next try after the acknowledgement time-out, from its oldest message:
// never its tail alone, whose acknowledgement would cover the head as well.
TEST_F(BrokerTest, ABatchWithoutItsAcknowledgementGoesWholeAgain) {
  auto c = Connect(300ms);
  ASSERT_TRUE(c);
  const std::string uplink = "fleet/dev-1/uplink";
  peer_->SetMode(Peer::Mode::kSilent);
  EXPECT_EQ(ErrorOf(c->Send(base::Context::Background(), Batch(1, 3))),
            "timed out waiting for durable uplink acknowledgement");
  // Tried again as it was, and with messages added since.
  EXPECT_EQ(ErrorOf(c->Send(base::Context::Background(), Batch(1, 3))),
            "timed out waiting for durable uplink acknowledgement");
  peer_->SetMode(Peer::Mode::kAck);
  // The second copy counts longer than the first: the batch goes when it
  // no longer does.
  ASSERT_TRUE(testutil::Eventually([&] {
    return c->Send(base::Context::Background(), Batch(1, 5)).has_value();
  }, 30s));
  ASSERT_TRUE(peer_->WaitCount(uplink, 3));
  EXPECT_EQ(Envelopes(peer_->Messages(), uplink),
            (std::vector<std::vector<std::uint64_t>>{{1, 2, 3}, {1, 2, 3}, {1, 2, 3, 4, 5}}));
}

// Within the acknowledgement time-out a copy the broker took stands for
// the platform's answer: a try that ended early (its context) and comes
// again at once publishes nothing more.
TEST_F(BrokerTest, ACopyTheBrokerTookIsNotPublishedAgainWithinTheAckTimeout) {
  // Long enough that the tries below, descheduled on a loaded machine, still
  // come within it.
  auto c = Connect(5s);
  ASSERT_TRUE(c);
  const std::string uplink = "fleet/dev-1/uplink";
  peer_->SetMode(Peer::Mode::kSilent);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pending = SendAsync(c, Batch(1, 2), ctx);
  ASSERT_TRUE(peer_->WaitCount(uplink, 1));
  cancel();
  EXPECT_FALSE(pending.get());
  for (auto batch : {Batch(1, 2), Batch(1, 4)}) {
    auto [short_ctx, stop] = base::WithTimeout(base::Context::Background(), 200ms);
    EXPECT_FALSE(c->Send(short_ctx, batch));
  }
  peer_->SetMode(Peer::Mode::kAck);
  ASSERT_TRUE(testutil::Eventually([&] {
    return c->Send(base::Context::Background(), Batch(1, 4)).has_value();
  }, 30s));
  EXPECT_EQ(Envelopes(peer_->Messages(), uplink),
            (std::vector<std::vector<std::uint64_t>>{{1, 2}, {1, 2, 3, 4}}));
}

// A delivery held back by a copy that counts goes at once, from its first
// unacknowledged message, when the platform acknowledges that copy, and
// when its time runs out: it does not wait for an acknowledgement of a
// batch it never published.
TEST_F(BrokerTest, AHeldBackBatchGoesAtOnceWhenNothingOfItCountsAnyMore) {
  constexpr auto kAckTimeout = 5s;
  struct Case {
    std::string name;
    bool acknowledge;  // else the copy's time runs out
  };
  for (const auto& c : {Case{"the platform acknowledges the copy", true},
                        Case{"the copy's time runs out", false}}) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_unique<Peer>(broker_->URL(), kRoot, "platform-" + std::to_string(c.acknowledge));
    ASSERT_TRUE(peer_->Ok());
    auto cl = New(broker_->URL("mqtt"), "agent-" + std::to_string(c.acknowledge), "user", "pass", "",
                  kRoot, kDevice, c.acknowledge ? kAckTimeout : base::Duration(3s), Quick());
    ASSERT_TRUE(cl);
    auto client = *cl;
    ASSERT_TRUE(Up(client));
    const std::string uplink = "fleet/dev-1/uplink";
    peer_->SetMode(Peer::Mode::kSilent);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto first = SendAsync(client, Batch(1, 2), ctx);
    ASSERT_TRUE(peer_->WaitCount(uplink, 1));
    cancel();
    EXPECT_FALSE(first.get());
    const auto started = std::chrono::steady_clock::now();
    auto held = SendAsync(client, Batch(1, 4));
    peer_->SetMode(Peer::Mode::kAck);
    if (c.acknowledge) peer_->Ack(kDevice, 2);
    base::Status went = held.get();
    if (!went && !c.acknowledge) {
      // The copy counts from the broker's acknowledgement, which a busy
      // machine may bring only after the held batch began to wait: its
      // time then runs out just after the hold's limit, and the batch
      // goes at the next try.
      EXPECT_EQ(ErrorOf(went), "timed out waiting for durable uplink acknowledgement");
      went = client->Send(base::Context::Background(), Batch(1, 4));
    }
    EXPECT_TRUE(went) << ErrorOf(went);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.acknowledge) {
      EXPECT_LT(took, kAckTimeout);
    }
    ASSERT_TRUE(peer_->WaitCount(uplink, 2));
    EXPECT_EQ(Envelopes(peer_->Messages(), uplink),
              (std::vector<std::vector<std::uint64_t>>{
                  {1, 2}, c.acknowledge ? std::vector<std::uint64_t>{3, 4} : std::vector<std::uint64_t>{1, 2, 3, 4}}));
    client->Close();
  }
}

// The connection is lost between the client's look at it and the library's
// taking a batch: the library keeps the batch for the next connection (it
// says it is not connected, and still hands out the message id), so that
// copy counts there and the next try adds none beside it.
TEST_F(BrokerTest, ABatchTheLibraryKeepsWhileDisconnectedGoesOnceAtTheNextConnection) {
  std::atomic<bool> cut{true};
  std::shared_ptr<Client> client;
  Options o = Quick();
  o.BeforeLibraryPublish = [&] {
    if (!cut.exchange(false)) return;
    broker_->Stop();
    EXPECT_TRUE(testutil::Eventually([&] { return !client->Connected(); }, 10s));
  };
  auto made = New(broker_->URL("mqtt"), "agent-1", "user", "pass", "", kRoot, kDevice, 10s, o);
  ASSERT_TRUE(made) << made.error().Message();
  client = *made;
  ASSERT_TRUE(Up(client));
  const std::string uplink = "fleet/dev-1/uplink";
  peer_->SetMode(Peer::Mode::kSilent);
  EXPECT_EQ(ErrorOf(client->Send(base::Context::Background(), Batch(1, 2))),
            "MQTT publish: not connected");
  ASSERT_TRUE(broker_->Start());
  ASSERT_TRUE(Up(client));
  {
    auto [ctx, stop] = base::WithTimeout(base::Context::Background(), 500ms);
    EXPECT_FALSE(client->Send(ctx, Batch(1, 2)));
  }
  // The platform has the kept copy; what the client publishes next comes
  // after every earlier copy.
  ASSERT_TRUE(peer_->WaitCount(uplink, 1, 20s));
  peer_->SetMode(Peer::Mode::kAck);
  peer_->Ack(kDevice, 2);
  EXPECT_TRUE(client->Send(base::Context::Background(), Batch(1, 3)));
  ASSERT_TRUE(peer_->WaitCount(uplink, 2, 20s));
  EXPECT_EQ(Envelopes(peer_->Messages(), uplink),
            (std::vector<std::vector<std::uint64_t>>{{1, 2}, {3}}));
  client->Close();
}

// Close ends a wait for the connection as it ends every other wait.
TEST(CloseTest, EndsAWaitForTheConnection) {
  testing::SilentListener silent;
  auto c = New("tcp://127.0.0.1:" + std::to_string(silent.Port()), "agent-1", "", "", "", kRoot,
               kDevice, 1s, Quick());
  ASSERT_TRUE(c) << c.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto waiting = std::async(std::launch::async, [&c, ctx = ctx] { return (*c)->WaitConnected(ctx); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  (*c)->Close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "still waiting after Close";
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE((*c)->WaitConnected(ctx));
}

// The last sequence numbers of the batches the peer received, one per copy.
std::map<std::uint64_t, int> CopiesBySeq(const std::vector<Peer::Received>& msgs,
                                         const std::string& topic) {
  std::map<std::uint64_t, int> out;
  for (const auto& m : msgs) {
    if (m.topic != topic) continue;
    const auto doc = nlohmann::json::parse(m.payload);
    for (const auto& msg : doc["messages"]) ++out[msg["seq"].get<std::uint64_t>()];
  }
  return out;
}

// Through a partition (the link stops forwarding, nothing closes) every
// try of the platform client times out; none puts another copy into the
// dead connection, nor a later message behind the head that waits there,
// so the platform gets one copy when it heals, and one more per
// reconnection at most. What the platform has acknowledged while no
// delivery waited is done at once, without a copy.
TEST_F(BrokerTest, APartitionAddsNoCopies) {
  testing::Proxy link(broker_->Port());
  auto c = New(link.URL(), "agent-1", "", "", "", kRoot, kDevice, 300ms, Quick());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(Up(*c));
  const std::string uplink = "fleet/dev-1/uplink";
  ASSERT_TRUE((*c)->Send(base::Context::Background(), Batch(1, 2)));

  link.Blackhole();
  EXPECT_EQ(ErrorOf((*c)->Send(base::Context::Background(), Batch(3, 4))), "MQTT publish timed out");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ErrorOf((*c)->Send(base::Context::Background(), Batch(3, 4))),
              "timed out waiting for durable uplink acknowledgement");
  }
  // A later message joins the batch: nothing goes while its head waits.
  EXPECT_EQ(ErrorOf((*c)->Send(base::Context::Background(), Batch(3, 5))),
            "timed out waiting for durable uplink acknowledgement");
  peer_->SetMode(Peer::Mode::kSilent);
  link.Heal();
  ASSERT_TRUE(peer_->WaitFor([&](const auto& msgs) { return CopiesBySeq(msgs, uplink).contains(4); }));
  // The platform acknowledges what it got while no delivery waits.
  peer_->Ack(kDevice, 4);
  ASSERT_TRUE(testutil::Eventually([&] {
    return (*c)->Send(base::Context::Background(), Batch(3, 4)).has_value();
  }, 10s));
  // The rest goes from the oldest message the platform has not got.
  peer_->SetMode(Peer::Mode::kAck);
  ASSERT_TRUE((*c)->Send(base::Context::Background(), Batch(3, 5)));

  // Cut during another partition: what the library held goes again on
  // the new connection, once, and its acknowledgement ends the delivery.
  // The broker's acknowledgements of the notice and the three batches
  // have passed: the client holds nothing unacknowledged.
  ASSERT_TRUE(link.WaitToClients(4, 4, 10s));
  link.Blackhole();
  EXPECT_EQ(ErrorOf((*c)->Send(base::Context::Background(), Batch(6, 7))), "MQTT publish timed out");
  EXPECT_EQ(ErrorOf((*c)->Send(base::Context::Background(), Batch(6, 7))),
            "timed out waiting for durable uplink acknowledgement");
  link.Cut();
  link.Heal();
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/command-results", 2, 20s));
  ASSERT_TRUE(testutil::Eventually([&] {
    return (*c)->Send(base::Context::Background(), Batch(6, 7)).has_value();
  }, 20s));
  // The library held 6 and 7 and sent them once more itself.
  const auto copies = CopiesBySeq(peer_->Messages(), uplink);
  EXPECT_EQ(copies.size(), 7u) << ::testing::PrintToString(copies);
  for (const auto& [seq, n] : copies) EXPECT_LE(n, seq <= 5 ? 1 : 2) << "seq " << seq;
  const auto envelopes = Envelopes(peer_->Messages(), uplink);
  ASSERT_GE(envelopes.size(), 3u);
  EXPECT_EQ(envelopes[2], std::vector<std::uint64_t>{5});
}

// A Close whose DISCONNECT cannot leave within its second (a partition,
// with a large report filling the socket's buffers) still ends every wait
// at once instead of leaving it to its time-out.
TEST_F(BrokerTest, CloseEndsTheWaitsWhenItsDisconnectIsStuck) {
  testing::Proxy link(broker_->Port());
  auto c = New(link.URL(), "agent-1", "", "", "", kRoot, kDevice, 60s, Quick());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(Up(*c));
  // Nothing else of the client's is on its way.
  ASSERT_TRUE(peer_->WaitCount("fleet/dev-1/command-results", 1));
  link.BlackholeAfter(1);
  base::json::Value result;
  result["blob"] = std::string(std::size_t{24} << 20, 'x');
  auto pending = std::async(std::launch::async, [&c, &result] {
    return (*c)->Complete(base::Context::Background(), "op-1", result);
  });
  // The report is on its way: the link stopped in its middle.
  ASSERT_TRUE(link.WaitBlackholed(20s));
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  const auto closing = std::chrono::steady_clock::now();
  (*c)->Close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "still waiting after Close";
  EXPECT_EQ(ErrorOf(pending.get()), "MQTT client closed");
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
  EXPECT_FALSE((*c)->Connected());
  EXPECT_EQ(ErrorOf((*c)->Send(base::Context::Background(), Batch(1, 1))), "MQTT client closed");
}

// An acknowledgement too deep or too large is dropped: the batch waits on
// and the refusal that follows ends it.
TEST_F(CommandTest, DeepAndOversizedAcknowledgementsAreDropped) {
  const std::string acks = "fleet/dev-1/acks";
  const std::string deep_field = std::string(64, '[') + std::string(64, ']');
  const std::string hostile[] = {
      R"({"type":"uplink_ack","device_id":"dev-1","persisted_through_seq":9,"x":)" + deep_field + "}",
      R"({"type":"uplink_ack","device_id":"dev-1","persisted_through_seq":9})" +
          std::string(kMaxIncomingBytes, ' '),
  };
  peer_->SetMode(Peer::Mode::kSilent);
  auto pending = SendAsync(client_, Batch(9, 9));
  ASSERT_TRUE(peer_->WaitCount(uplink_, 1));
  for (const auto& p : hostile) peer_->Publish(acks, p);
  peer_->Publish(acks, R"({"type":"uplink_nack","device_id":"dev-1","code":"C","message":"M"})");
  EXPECT_EQ(ErrorOf(pending.get()), "collector rejected uplink C: M");
  EXPECT_THAT(logs_->Text(), HasSubstr("topic=fleet/dev-1/acks bytes="));
}

// Against a broker that ends every connection soon after its CONNACK the
// wait before reconnecting doubles up to its cap, and only a connection
// that lasted starts it again from the first; the client survives many
// such connections.
TEST(ReconnectTest, BackOffGrowsUnlessTheConnectionLasted) {
  struct Case {
    std::string name;
    std::chrono::milliseconds close_after, stable_after, base, max;
    std::size_t connections;
    // Bounds of the gap between successive connections, in order.
    std::function<void(const std::vector<std::chrono::milliseconds>&)> check;
  };
  const Case cases[] = {
      {"closed at once", 0ms, 1s, 50ms, 400ms, 7,
       [](const auto& gaps) {
         const std::chrono::milliseconds want[] = {50ms, 100ms, 200ms, 400ms, 400ms, 400ms};
         for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_GE(gaps[i], want[i]) << i;
       }},
      {"lasting connections", 300ms, 200ms, 50ms, 5s, 6,
       [](const auto& gaps) {
         // Without the reset the fifth wait alone would be 800 ms.
         for (std::size_t i = 0; i < gaps.size(); ++i) EXPECT_LT(gaps[i], 800ms) << i;
       }},
      {"many at once", 0ms, 1s, 5ms, 5ms, 40, [](const auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawBroker broker(c.close_after);
    Options o = Quick();
    o.ReconnectBase = c.base;
    o.ReconnectMax = c.max;
    o.StableAfter = c.stable_after;
    o.Random = [](std::int64_t n) { return n / 2; };  // the middle: no spread
    auto client = New(broker.URL(), "agent-1", "", "", "", kRoot, kDevice, 1s, o);
    ASSERT_TRUE(client) << client.error().Message();
    ASSERT_TRUE(broker.WaitConnections(c.connections, 20s));
    const auto accepted = broker.Accepted();
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = 1; i < c.connections; ++i) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(accepted[i] - accepted[i - 1]));
    }
    c.check(gaps);
    (*client)->Close();
  }
}

// Clients that lose their broker at one moment come back spread over the
// ±20 % of their wait, not at one moment: each draws where in that range
// it waits (here evenly over it, client by client).
TEST(ReconnectTest, ClientsDroppedAtOnceComeBackApart) {
  constexpr int kClients = 40;
  RawBroker broker;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    Options o = Quick();
    o.ReconnectBase = 1s;
    o.ReconnectMax = 1s;
    o.Random = [i](std::int64_t n) { return n * i / (kClients - 1); };
    auto c = New(broker.URL(), "agent-" + std::to_string(i), "", "", "", kRoot,
                 "dev-" + std::to_string(i), 1s, o);
    ASSERT_TRUE(c) << c.error().Message();
    clients.push_back(*c);
  }
  for (const auto& c : clients) ASSERT_TRUE(Up(c));
  ASSERT_TRUE(broker.WaitConnections(kClients, 20s));
  const auto dropped = broker.CloseAll();
  ASSERT_TRUE(broker.WaitConnections(2 * kClients, 30s));
  const auto accepted = broker.Accepted();
  std::vector<std::chrono::milliseconds> after;
  for (std::size_t i = kClients; i < accepted.size(); ++i) {
    after.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(accepted[i] - dropped));
  }
  std::sort(after.begin(), after.end());
  // 0.8 s to 1.2 s by design; a loaded machine only adds to each.
  EXPECT_GE(after.front(), 750ms);
  EXPECT_LT(after.back(), 6s);
  // In lock-step they would all come within a few milliseconds; spread,
  // the middle 80 % of them take about 320 ms.
  EXPECT_GE(after[kClients * 9 / 10] - after[kClients / 10], 150ms) << ::testing::PrintToString(after);
}

// The broker's publish acknowledgement is awaited at most the time-out,
// and no longer than the caller's context lasts.
TEST(PublishTest, WaitForTheBrokerEndsAtTheTimeoutAndWithTheContext) {
  RawBroker silent;  // never acknowledges a publication
  auto c = New(silent.URL(), "agent-1", "", "", "", kRoot, kDevice, 300ms, Quick());
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(Up(*c));
  EXPECT_EQ(ErrorOf((*c)->Send(base::Context::Background(), Batch(1, 1))), "MQTT publish timed out");

  // A context shorter than the time-out ends the wait first.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  EXPECT_EQ(ErrorOf((*c)->Send(ctx, Batch(2, 2))), "MQTT publish: context deadline exceeded");
}

// New does not wait for the broker: the first connection is tried again,
// with the growing waits of a reconnection, until the broker is there, and
// each kind of failure is logged with its reason. Over TLS the refusal
// reaches the handshake, which ends on it at once rather than at the
// keep-alive (30 s).
TEST(ConnectTest, FirstConnectionIsTriedInTheBackgroundUntilTheBrokerComes) {
  testutil::TempDir tmp;
  ASSERT_TRUE(testing::MakeCertificates(tmp.path()));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "ssl" : "tcp");
    const std::string dir = tmp.Join(tls ? "ssl" : "tcp");
    std::filesystem::create_directories(dir);
    const int port = testing::FreePort();
    auto logs = std::make_shared<base::MemoryLogWriter>();
    Options o = Quick();
    o.Log = base::Logger(logs, {});
    const auto started = std::chrono::steady_clock::now();
    auto c = New(std::string(tls ? "ssl" : "tcp") + "://127.0.0.1:" + std::to_string(port), "agent-1",
                 "", "", tls ? tmp.Join("ca.pem") : "", kRoot, kDevice, 10s, o);
    ASSERT_TRUE(c) << c.error().Message();
    // The TLS set-up reads the CA file and may be slow on a busy machine.
    if (!tls) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
    EXPECT_FALSE((*c)->Connected());
    EXPECT_THAT(ErrorOf((*c)->Send(base::Context::Background(), Batch(1, 1))),
                StartsWith("MQTT publish: "));
    ASSERT_TRUE(testutil::Eventually([&] { return logs->Text().find("MQTT connection failed") != std::string::npos; }, 10s));
    EXPECT_THAT(logs->Text(), HasSubstr("err=\"Connection refused\""));
    {
      // The end of the context ends the wait for a connection.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
      EXPECT_FALSE((*c)->WaitConnected(ctx));
    }
    Mosquitto::Config cfg{};
    if (tls) {
      cfg = {.password_file = "", .cafile = tmp.Join("ca.pem"), .certfile = tmp.Join("ip.pem"),
             .keyfile = tmp.Join("ip.key"), .plain_port = testing::FreePort()};
    }
    std::unique_ptr<Mosquitto> broker;
    for (int i = 0; i < 50 && !(broker && broker->running()); ++i) {
      broker = std::make_unique<Mosquitto>(dir, cfg, port);
    }
    ASSERT_TRUE(broker->running());
    ASSERT_TRUE(Up(*c)) << logs->Text();
    EXPECT_TRUE((*c)->Connected());
    Peer peer(tls ? broker->PlainURL() : broker->URL(), kRoot);
    ASSERT_TRUE(peer.Ok());
    const auto sent = (*c)->Send(base::Context::Background(), Batch(1, 1));
    ASSERT_TRUE(sent) << sent.error().Message() << "\n" << logs->Text();
    // At once while connected.
    EXPECT_TRUE((*c)->WaitConnected(base::Context::Background()));
    broker->Stop();
    ASSERT_TRUE(testutil::Eventually([&] { return !(*c)->Connected(); }, 10s));
  }
}

// A peer that takes the connection and never answers, in plain MQTT or in
// the TLS handshake, is left at the connect time-out and tried again.
TEST(ConnectTest, APeerThatNeverAnswersIsLeftAndTriedAgain) {
  testutil::TempDir tmp;
  ASSERT_TRUE(testing::MakeCertificates(tmp.path()));
  for (const std::string scheme : {"mqtt", "mqtts"}) {
    SCOPED_TRACE(scheme);
    testing::SilentListener silent;
    ASSERT_TRUE(silent.Ok());
    auto logs = std::make_shared<base::MemoryLogWriter>();
    Options o = Quick();
    o.ConnectTimeout = 300ms;
    o.Log = base::Logger(logs, {});
    auto c = New(scheme + "://127.0.0.1:" + std::to_string(silent.Port()), "agent-1", "", "",
                 tmp.Join("ca.pem"), kRoot, kDevice, 1s, o);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] { return silent.Accepted() >= 3; }, 20s)) << logs->Text();
    EXPECT_THAT(logs->Text(), HasSubstr("err=\"no CONNACK within 300ms\""));
    EXPECT_FALSE((*c)->Connected());
  }
}

// Refused credentials are retried like any other failure, each refusal
// named; the right ones connect.
TEST(ConnectTest, RefusedCredentialsAreRetriedAndNamed) {
  testutil::TempDir tmp;
  const std::string passwords = tmp.Join("passwd");
  ASSERT_TRUE(testing::RunQuiet({"mosquitto_passwd", "-b", "-c", passwords, "agent", "right"}));
  Mosquitto broker(tmp.path(), Mosquitto::Config{.password_file = passwords, .cafile = "", .certfile = "", .keyfile = "", .plain_port = 0});
  ASSERT_TRUE(broker.running()) << broker.Log();
  struct Case {
    std::string user, password;
  };
  for (const auto& [user, password] : {Case{"agent", "wrong"}, Case{"", ""}}) {
    SCOPED_TRACE(user + ":" + password);
    auto logs = std::make_shared<base::MemoryLogWriter>();
    Options o = Quick();
    o.Log = base::Logger(logs, {});
    auto refused = New(broker.URL(), "agent-1", user, password, "", kRoot, kDevice, 1s, o);
    ASSERT_TRUE(refused) << refused.error().Message();
    ASSERT_TRUE(testutil::Eventually([&] {
      return logs->Text().find("broker refused the connection: not authorised") != std::string::npos;
    }, 10s)) << logs->Text();
    EXPECT_FALSE((*refused)->Connected());
  }
  auto right = New(broker.URL(), "agent-1", "agent", "right", "", kRoot, kDevice, 1s, Quick());
  ASSERT_TRUE(right) << right.error().Message();
  EXPECT_TRUE(Up(*right));
}

}  // namespace
}  // namespace pylar::mqtttransport
