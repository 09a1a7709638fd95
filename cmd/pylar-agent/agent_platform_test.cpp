// Runs the built pylar-agent with the "https" transport against a fake
// platform on 127.0.0.1.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "internal/platform/fake_platform.h"
#include "internal/platform/spool.h"
#include "internal/platform/test_util.h"
#include "internal/testutil/running.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pylar::agent::testing::AgentHarness;

class AgentPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.Ok()); }

  void Start(const std::string& platform_yaml) {
    agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\n"
                       "host:\n  enabled: false\n"
                       "platform:\n" + platform_yaml);
    ASSERT_TRUE(agent_.Start());
  }

  AgentHarness agent_;
};

TEST_F(AgentPlatformTest, DeliversUnderTheDeviceIdAndEmptiesTheSpool) {
  pylar::platform::FakePlatform platform;
  platform.Accept("dev-42");
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-42\n  token: t0ken\n  heartbeat: 200ms\n  flush: 100ms\n");
  ASSERT_TRUE(agent_.WaitForLog("msg=\"api listening\""));
  EXPECT_NE(agent_.Log().find("pylar_id=dev-42"), std::string::npos) << agent_.Log();

  ASSERT_TRUE(pylar::testutil::Eventually([&] { return platform.Count() >= 2; }));
  auto requests = platform.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer t0ken");
  auto batch = nlohmann::json::parse(requests[0].body);
  EXPECT_NE(batch.dump().find("\"pylar_id\":\"dev-42\""), std::string::npos) << requests[0].body;
  EXPECT_EQ(agent_.Log().find("t0ken"), std::string::npos);  // the token is never logged

  // Delivered messages leave the spool.
  auto entries = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(agent_.Join("spool"))) {
      if (e.path().extension() == ".json") ++n;
    }
    return n;
  };
  EXPECT_TRUE(pylar::testutil::Eventually([&] { return entries() <= 1; })) << entries() << " entries left";
}

TEST_F(AgentPlatformTest, StartsOfflineWhenProvisioningIsUnavailable) {
  // Nothing listens on the provisioning address: a port just released.
  int port = 0;
  {
    pylar::platform::FakePlatform gone;
    port = gone.Port();
  }
  std::ofstream(agent_.Join("platform-identity.json"))
      << R"({"installation_id":"inst-7","device_id":"","token":""})";
  Start("  transport: https\n  url: http://127.0.0.1:1/v1/ingest\n"
        "  provision_url: http://127.0.0.1:" + std::to_string(port) +
        "/v1/provision\n  bootstrap_token: b00tstrap\n");
  ASSERT_TRUE(agent_.WaitForLog("msg=\"api listening\""));
  EXPECT_NE(agent_.Log().find("msg=\"platform provisioning unavailable; starting offline\""),
            std::string::npos) << agent_.Log();
  EXPECT_NE(agent_.Log().find("pylar_id=inst-7"), std::string::npos) << agent_.Log();
  EXPECT_EQ(agent_.Log().find("b00tstrap"), std::string::npos);
}

// A FIFO left in the spool is dropped and logged by name, while the
// messages after it go out.
TEST_F(AgentPlatformTest, FifoInTheSpoolIsSkippedAndNewerMessagesGoOut) {
  pylar::platform::FakePlatform platform;
  platform.Accept("dev-42");
  fs::create_directories(agent_.Join("spool"));
  const std::string fifo = pylar::platform::EntryName(1);
  ASSERT_EQ(::mkfifo((agent_.Join("spool/" + fifo)).c_str(), 0600), 0);
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-42\n  token: t0ken\n  heartbeat: 200ms\n  flush: 100ms\n");
  ASSERT_TRUE(agent_.WaitForLog("msg=\"deleted undecodable spool entry\""));
  EXPECT_NE(agent_.Log().find("file=" + fifo + " err=\"not a regular file\""), std::string::npos) << agent_.Log();
  EXPECT_TRUE(pylar::testutil::Eventually([&] { return platform.Count() >= 2; }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(agent_.Join("spool/" + fifo))));
}

// How many times the platform received each sequence number.
std::map<std::uint64_t, int> ReceivedSeqs(const pylar::platform::FakePlatform& platform) {
  std::map<std::uint64_t, int> n;
  for (const auto& r : platform.Requests()) {
    const auto batch = nlohmann::json::parse(r.body);
    for (const auto& m : batch["messages"]) ++n[m["seq"].get<std::uint64_t>()];
  }
  return n;
}

// Stores heartbeats numbered 1 to n in a spool in `dir`.
void StageHeartbeats(const std::string& dir, std::uint64_t n) {
  auto s = pylar::platform::NewSpool(dir, 0);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto seq = (*s)->NextSeq();
    ASSERT_TRUE((*s)->Add(pylar::platform::testing::Heartbeat("dev-42", seq)).has_value());
  }
}

// The messages in the agent's spool.
int SpoolEntries(const AgentHarness& agent) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(agent.Join("spool"), ec)) {
    if (e.path().extension() == ".json") ++n;
  }
  return n;
}

// A platform that takes requests and never answers holds each delivery for
// the whole exchange limit (30 s); heartbeats are still taken at their
// interval meanwhile.
TEST_F(AgentPlatformTest, SamplingGoesOnWhileThePlatformHangs) {
  pylar::platform::FakePlatform platform;
  platform.Hang();
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-42\n  token: t0ken\n  heartbeat: 50ms\n  flush: 100ms\n");
  ASSERT_TRUE(agent_.WaitForLog("msg=\"platform client started\""));
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return platform.Count() >= 1; }));
  EXPECT_TRUE(pylar::testutil::Eventually([&] { return SpoolEntries(agent_) >= 20; }, 10s))
      << SpoolEntries(agent_) << " messages spooled; " << agent_.Log();
  EXPECT_EQ(platform.Count(), 1u);  // the one delivery still waits
}

// SIGTERM while a batch waits for its acknowledgement: the batch is not cut
// and sent again by the final flush; every message reaches the platform
// once.
TEST_F(AgentPlatformTest, StopDuringADeliverySendsNoMessageTwice) {
  pylar::platform::FakePlatform platform;
  platform.Accept("dev-42");
  platform.Delay(1s);
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-42\n  token: t0ken\n  heartbeat: 100ms\n  flush: 100ms\n");
  // The second delivery has just arrived; its answer is a second away.
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return platform.Count() >= 2; }, 10s));
  auto end = agent_.Stop(SIGTERM);
  EXPECT_EQ(end.code, 0) << end.out << end.err;
  EXPECT_EQ(end.out.find("platform delivery failing"), std::string::npos) << end.out;

  const auto deliveries = ReceivedSeqs(platform);
  ASSERT_GE(deliveries.size(), 2u);
  for (const auto& [seq, n] : deliveries) EXPECT_EQ(n, 1) << "seq " << seq;
}

// A platform that refuses everything fills a small spool: each message
// dropped to make room is counted in a warning, not lost in silence.
TEST_F(AgentPlatformTest, FullSpoolWarnsWithTheNumberDropped) {
  pylar::platform::FakePlatform platform;
  platform.Refuse(503, "down");
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-42\n  token: t0ken\n  heartbeat: 20ms\n  flush: 1h\n"
        "  spool_max: 3\n");
  const std::regex warned(
      "level=WARN msg=\"spool full, dropped oldest undelivered messages\"[^\n]* count=([0-9]+) max=3");
  std::smatch m;
  ASSERT_TRUE(agent_.WaitForLog(warned, &m));
  EXPECT_EQ(m[1], "1");

  // Many more dropped: still only the first lines of the minute.
  const auto handed_out = [&] {
    std::ifstream in(agent_.Join("spool/.sequence"));
    long n = 0;
    in >> n;
    return n;
  };
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return handed_out() >= 20; }, 10s));
  const std::string log = agent_.Log();
  std::ptrdiff_t lines = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), warned); it != std::sregex_iterator();
       ++it) {
    ++lines;
    EXPECT_EQ((*it)[1], "1");
  }
  EXPECT_EQ(lines, pylar::platform::kSpoolFullWarningBurst) << log;
}

// A spool remounted read-only after disk errors, made so by a read-only
// bind mount in a user and mount namespace of the agent's own (no
// privileges needed): what the platform acknowledged cannot be deleted,
// and each message of the backlog still reaches it once.
TEST_F(AgentPlatformTest, ReadOnlySpoolDeliversItsWholeBacklogOnce) {
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user namespaces here";
  }
  const std::string spool = agent_.Join("spool");
  ASSERT_NO_FATAL_FAILURE(StageHeartbeats(spool, 250));
  agent_.SetPrefix({"unshare", "-rm", "sh", "-c",
                    "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && "
                    "exec \"$@\"",
                    "read-only-spool", spool});
  pylar::platform::FakePlatform platform;
  platform.Accept("dev-42");
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-42\n  token: t0ken\n  heartbeat: 1h\n  telemetry: 1h\n"
        "  flush: 100ms\n");
  const auto received = [&] { return ReceivedSeqs(platform); };
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return received().size() == 250; }, 20s))
      << received().size() << " of 250 received in " << platform.Count() << " requests; "
      << agent_.Log();
  std::this_thread::sleep_for(1s);  // some ten flushes more
  for (const auto& [seq, n] : received()) EXPECT_EQ(n, 1) << "seq " << seq;
  EXPECT_EQ(platform.Count(), 3u);
  const std::string log = agent_.Log();
  EXPECT_NE(log.find("read-only file system"), std::string::npos) << log;
  std::size_t failed = 0;
  for (auto at = log.find("msg=\"failed to ack spool entries\""); at != std::string::npos;
       at = log.find("msg=\"failed to ack spool entries\"", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 1u) << log;
  auto end = agent_.Stop(SIGTERM);
  EXPECT_EQ(end.code, 0) << end.out << end.err;
  EXPECT_EQ(SpoolEntries(agent_), 250);  // nothing could be deleted
}

// A full disk whose ".sequence" is behind the entries on it, as after the
// file was lost: a 1 MiB tmpfs of the agent's own (mounted in a user and
// mount namespace, no privileges needed), filled up by a foreign file. The
// agent delivers each entry once and deletes them all, and then stores and
// delivers new messages, numbered above every one it delivered.
TEST_F(AgentPlatformTest, FullDiskWithTheCounterBehindEmptiesAndSpoolsAgain) {
  constexpr std::uint64_t kStaged = 40;
  const std::string spool = agent_.Join("spool");
  const std::string staged = agent_.Join("staged");
  fs::create_directories(spool);
  if (std::system(("unshare -rm mount -t tmpfs -o size=1m tmpfs '" + spool +
                   "' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs in a user namespace here";
  }
  ASSERT_NO_FATAL_FAILURE(StageHeartbeats(staged, kStaged));
  fs::remove(staged + "/.sequence");
  const std::string free_at_start = agent_.Join("free-at-start");
  agent_.SetPrefix({"unshare", "-rm", "sh", "-c",
                    "mount -t tmpfs -o size=1m tmpfs \"$1\" && cp -a \"$2\"/. \"$1\"/ && "
                    "{ dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null; "
                    "stat -f -c %a \"$1\" >\"$3\" && shift 3 && exec \"$@\"; }",
                    "full-spool", spool, staged, free_at_start});
  pylar::platform::FakePlatform platform;
  platform.Accept("dev-42");
  Start("  transport: https\n  url: " + platform.URL() +
        "\n  device_id: dev-42\n  token: t0ken\n  heartbeat: 200ms\n  telemetry: 1h\n"
        "  flush: 100ms\n");
  const auto received = [&] { return ReceivedSeqs(platform); };
  // The spool as the agent sees it, through its own mount namespace.
  const std::string seen = "/proc/" + std::to_string(agent_.Process().Pid()) + "/root" + spool;
  const auto staged_left = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(seen, ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".json") && std::stoull(name) <= kStaged) ++n;
    }
    return ec ? -1 : n;
  };
  ASSERT_TRUE(pylar::testutil::Eventually(
      [&] {
        const auto got = received();
        return got.size() > kStaged && got.rbegin()->first > kStaged;
      },
      20s))
      << received().size() << " messages received; " << staged_left() << " staged entries left; "
      << agent_.Log();
  std::string free_blocks;
  std::ifstream(free_at_start) >> free_blocks;
  EXPECT_EQ(free_blocks, "0");  // the disk was full when the agent started
  const auto got = received();
  for (std::uint64_t seq = 1; seq <= kStaged; ++seq) {
    EXPECT_EQ(got.contains(seq) ? got.at(seq) : 0, 1) << "seq " << seq;
  }
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return staged_left() == 0; }, 10s))
      << staged_left() << " staged entries left; " << agent_.Log();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(seen.c_str(), &st), 0);
  EXPECT_GT(st.f_bavail, 0u);
  auto end = agent_.Stop(SIGTERM);
  EXPECT_EQ(end.code, 0) << end.out << end.err;
}

}  // namespace
