#include <algorithm>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "internal/mqtttransport/test_broker.h"
#include "internal/platform/crash_harness.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::mqtttransport {
namespace {

using testing::Mosquitto;
using testing::Peer;

// The platform's side on the broker: acknowledges batches durably, or
// refuses them during an outage.
class MQTTPlatform : public platform::crashtest::Platform {
 public:
  MQTTPlatform(std::string url, Peer& peer) : url_(std::move(url)), peer_(peer) {}
  std::string Address() const override { return url_; }
  void Accept() override { peer_.SetMode(Peer::Mode::kAck); }
  void Outage() override { peer_.SetMode(Peer::Mode::kNack); }
  std::vector<std::string> Accepted() const override { return peer_.Accepted(); }

 private:
  std::string url_;
  Peer& peer_;
};

// The spool's crash test over MQTT: a client killed at random moments
// while it delivers to the broker loses nothing committed and reuses no
// number.
TEST(MQTTCrashTest, KilledClientLosesNothingAndReusesNoNumber) {
  testutil::TempDir tmp;
  const std::string broker_dir = tmp.Join("broker");
  std::filesystem::create_directories(broker_dir);
  Mosquitto broker(broker_dir);
  ASSERT_TRUE(broker.running()) << broker.Log();
  Peer peer(broker.URL(), "fleet");
  ASSERT_TRUE(peer.Ok());
  MQTTPlatform platform(broker.URL(), peer);

  platform::crashtest::Settings s;
  s.child = {PYLAR_MQTT_CRASH_CHILD};
  s.work_dir = tmp.Join("work");
  std::filesystem::create_directories(s.work_dir);
  s.kills = 20;
  s.seed = 20261216;
  // Long enough lives that most of them connect and deliver before the kill.
  s.min_ms = 100;
  s.max_ms = 300;
  s.final_ms = 500;
  const auto f = platform::crashtest::RunCrashRounds(s, platform);
  SCOPED_TRACE(f.Summary());
  std::printf("%s\n", f.Summary().c_str());
  ASSERT_TRUE(f.watch_ok);
  ASSERT_FALSE(f.watch_overflow);
  EXPECT_EQ(f.kills, 20);
  EXPECT_TRUE(f.final_exit_clean);
  EXPECT_GT(f.committed, 0u);
  EXPECT_GT(f.delivered, 0u);
  EXPECT_EQ(f.lost, 0u) << ::testing::PrintToString(f.lost_seqs);
  EXPECT_EQ(f.reused, 0u) << ::testing::PrintToString(f.reused_seqs);
  EXPECT_EQ(f.left_in_spool, 0u);
  EXPECT_LE(f.max_orphaned_temp, 2u);
  EXPECT_EQ(f.orphaned_temp, 0u);
}

// A broker restarted while batches wait: the waiting delivery fails at
// once, the batch stays in the spool and goes out again with the same
// numbers after the reconnection; nothing committed is lost.
TEST(MQTTRestartTest, BrokerRestartLosesNothingAndResendsTheSameNumbers) {
  testutil::TempDir tmp;
  const std::string broker_dir = tmp.Join("broker");
  std::filesystem::create_directories(broker_dir);
  Mosquitto broker(broker_dir);
  ASSERT_TRUE(broker.running()) << broker.Log();
  Peer peer(broker.URL(), "fleet");
  ASSERT_TRUE(peer.Ok());
  const std::string spool_dir = tmp.Join("spool");
  std::filesystem::create_directories(spool_dir);
  platform::crashtest::CommitWatcher watcher(spool_dir);
  ASSERT_TRUE(watcher.Ok());

  auto spool = platform::NewSpool(spool_dir, 100000).value();
  auto tx = New(broker.URL(), "agent-1", "", "", "", "fleet", platform::crashtest::kDevice,
                std::chrono::seconds(5))
                .value();
  auto store = core::NewStore(platform::crashtest::kDevice);
  platform::Options o;
  o.PylarID = platform::crashtest::kDevice;
  o.AgentVersion = "restart-test";
  o.HeartbeatInterval = std::chrono::milliseconds(5);
  o.TelemetryInterval = std::chrono::milliseconds(9);
  o.FlushInterval = std::chrono::milliseconds(10);
  o.BatchSize = 25;
  o.Log = base::Logger(std::make_shared<base::FdLogWriter>(2),
                       base::LogOptions{.level = base::LogLevel::kError});
  auto client = platform::NewClient(store, spool, tx, o);
  std::optional<testutil::Running> running(std::in_place, *client);

  const auto seqs_of = [](const std::vector<std::string>& bodies) {
    std::vector<std::uint64_t> out;
    for (const auto& b : bodies) {
      const auto doc = nlohmann::json::parse(b);
      for (const auto& m : doc["messages"]) out.push_back(m["seq"]);
    }
    return out;
  };
  ASSERT_TRUE(peer.WaitCount("fleet/crash-dev/uplink", 5));
  // Batches wait unacknowledged while the broker goes away.
  peer.SetMode(Peer::Mode::kSilent);
  const std::size_t before = peer.Count("fleet/crash-dev/uplink");
  ASSERT_TRUE(peer.WaitCount("fleet/crash-dev/uplink", before + 1));
  const std::uint64_t waiting_max = [&] {
    auto all = peer.Messages();
    auto doc = nlohmann::json::parse(all.back().payload);
    return doc["messages"].back()["seq"].get<std::uint64_t>();
  }();
  broker.Stop();
  // Two batches' worth of commits pile up meanwhile.
  ASSERT_TRUE(testutil::Eventually([&] {
    const auto commits = watcher.Commits();
    return !commits.empty() && commits.rbegin()->first >= waiting_max + 50;
  }, std::chrono::seconds(30)));
  peer.SetMode(Peer::Mode::kAck);
  ASSERT_TRUE(broker.Start());
  // Delivery resumes through the reconnection and drains the spool. The
  // peer's own client library connects again only seconds after the
  // restart, and a busy machine adds to that.
  ASSERT_TRUE(testutil::Eventually([&] {
    const auto acked = seqs_of(peer.Accepted());
    return std::find(acked.begin(), acked.end(), waiting_max) != acked.end() &&
           platform::crashtest::CountEntries(spool_dir) < 5;
  }, std::chrono::seconds(60))) << "entries " << platform::crashtest::CountEntries(spool_dir) << " uplinks "
      << peer.Count("fleet/crash-dev/uplink") << " acked " << peer.Accepted().size()
      << " waiting_max " << waiting_max;
  running.reset();
  watcher.Stop();

  const auto acked = seqs_of(peer.Accepted());
  const std::set<std::uint64_t> delivered(acked.begin(), acked.end());
  std::size_t committed = 0, lost = 0;
  for (const auto& [seq, times] : watcher.Commits()) {
    ++committed;
    EXPECT_EQ(times, 1) << "seq " << seq << " committed twice";
    if (!delivered.contains(seq) && seq <= acked.back()) ++lost;
  }
  std::printf("restart: committed=%zu delivered=%zu lost=%zu waiting_max=%llu\n", committed,
              delivered.size(), lost, static_cast<unsigned long long>(waiting_max));
  EXPECT_GT(committed, 0u);
  EXPECT_EQ(lost, 0u);
  // The batch that waited during the restart went out again under its own
  // numbers: the peer saw its last number twice, once unacknowledged.
  std::size_t seen = 0;
  for (const auto& m : peer.Messages()) {
    if (m.topic != "fleet/crash-dev/uplink") continue;
    const auto doc = nlohmann::json::parse(m.payload);
    for (const auto& msg : doc["messages"]) {
      if (msg["seq"] == waiting_max) ++seen;
    }
  }
  EXPECT_GE(seen, 2u);
}

}  // namespace
}  // namespace pylar::mqtttransport
