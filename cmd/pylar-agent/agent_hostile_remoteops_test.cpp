// The built pylar-agent's remote operations against a hostile or broken
// platform and planted files: pending captures that are no files to read,
// and a completion endpoint that quotes the presigned upload URL back.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/pylar-agent/agent_harness.h"
#include "cmd/pylar-agent/remoteops_fixture.h"
#include "internal/base/time_format.h"
#include "internal/platform/fake_platform.h"
#include "internal/remoteops/store.h"
#include "internal/testutil/running.h"

namespace {

using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;
using pylar::agent::testing::kClaim;
using pylar::agent::testing::kPNG;
using pylar::agent::testing::RemoteOpsConfig;
using pylar::platform::FakePlatform;
using Answer = FakePlatform::Answer;
using Clock = std::chrono::steady_clock;

pylar::base::Time In(std::chrono::minutes m) { return std::chrono::system_clock::now() + m; }
std::string InText(std::chrono::minutes m) { return pylar::base::FormatRFC3339NanoUTC(In(m)); }

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class AgentHostileRemoteOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.Ok()); }

  void WriteConfig(const std::string& remote_yaml = "") {
    agent_.WriteConfig(RemoteOpsConfig(platform_, "", remote_yaml));
  }

  std::string Ops(std::string_view name) const { return agent_.Join("ops/" + std::string(name)); }

  // Claims the runner has made so far.
  std::size_t Claims() const {
    std::size_t n = 0;
    for (const auto& r : platform_.Requests()) n += r.target == kClaim;
    return n;
  }

  FakePlatform platform_;
  AgentHarness agent_;  // after the platform it talks to
};

// A pending capture whose files are no files to read: start-up and SIGTERM
// do not wait on them, they are moved aside, and the runner goes on
// claiming.
TEST_F(AgentHostileRemoteOpsTest, PendingFilesThatAreNoFiles) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* planted;  // the file the plant replaces
    std::function<void(const std::string& path)> plant;
  };
  const Case cases[] = {
      {"pending.json a FIFO", "pending.json",
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"pending.json a link to /dev/zero", "pending.json",
       [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
      {"pending.png a link to /dev/zero", "pending.png",
       [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
  };
  platform_.Route(kClaim, Answer(204, "", "", {{"Retry-After", "1"}}));
  WriteConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(agent_.Join("ops"));
    // A resumable capture, one of whose files is then replaced.
    pylar::remoteops::Pending p;
    p.Command.ID = "cap-1";
    p.Command.Type = "screenshot/v1";
    p.Command.ExpiresAt = In(10min);
    p.Command.LeaseExpiresAt = p.Command.Upload.ExpiresAt = In(5min);
    p.Command.Parameters.Format = "png";
    p.Command.Upload = {"PUT", platform_.URL("/bucket/o.png"), {}, 1000, In(5min)};
    p.Capture = {kPNG, 0, 2, 1, std::chrono::system_clock::now(), ""};
    ASSERT_TRUE(pylar::remoteops::Store{agent_.Join("ops")}.Save(p));
    fs::remove(Ops(c.planted));
    c.plant(Ops(c.planted));

    const std::size_t claims = Claims();
    const auto started = Clock::now();
    ASSERT_TRUE(agent_.StartListening());
    ASSERT_TRUE(agent_.WaitForLog("msg=\"unreadable pending remote operation moved aside\""));
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(pylar::testutil::Eventually([&] { return Claims() > claims; }));
    EXPECT_FALSE(fs::exists(Ops("pending.json")));
    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(agent_.Join("ops"))) {
      aside += e.path().filename().string().starts_with(std::string(c.planted) + ".unreadable-");
    }
    EXPECT_EQ(aside, 1u);

    const auto asked = Clock::now();
    auto end = agent_.Stop(SIGTERM);
    EXPECT_EQ(end.code, 0) << end.out << end.err;
    EXPECT_LT(Clock::now() - asked, 5s);
  }
}

// The completion endpoint answers 500 with 64 KB that quote the presigned
// upload URL: the URL never reaches the log, and each failed attempt logs
// a short line.
TEST_F(AgentHostileRemoteOpsTest, UploadURLQuotedByAFailingCompletionIsNotLogged) {
  const std::string ffmpeg = agent_.Join("ffmpeg");
  agent_.Write("fixture.png", kPNG);
  agent_.Write("ffmpeg", "#!/bin/sh\ncat " + agent_.Join("fixture.png") + "\n");
  ::chmod(ffmpeg.c_str(), 0755);
  const std::string upload_path = "/bucket/cam.png?X-Amz-Credential=c4ed&X-Amz-Signature=s1gn4ture";
  const std::string upload_url = platform_.URL(upload_path);
  platform_.ScriptPath(
      kClaim,
      {Answer(200, R"({"id":"cam-1","type":"camera-screenshot/v1","expires_at":")" + InText(10min) +
                       R"(","lease_expires_at":")" + InText(5min) +
                       R"(","parameters":{"camera_id":"front","format":"png"},)"
                       R"("upload":{"method":"PUT","url":")" + upload_url +
                       R"(","max_bytes":1000,"expires_at":")" + InText(5min) + R"("}})")});
  platform_.Route(kClaim, Answer(204, "", "", {{"Retry-After", "1"}}));
  // The URL straddles the 512th byte, where a quote of the body is cut.
  platform_.Route("/api/v1/device-commands/cam-1/complete",
                  Answer(500, std::string(480, 'x') + "upload to " + upload_url + " failed " +
                                  std::string(64 * 1024, 'y')));
  WriteConfig("    camera:\n      enabled: true\n      device: /dev/video-test\n"
              "      warmup_frames: 0\n      timeout: 5s\n      ffmpeg_path: " + ffmpeg + "\n");
  ASSERT_TRUE(agent_.StartListening());

  // Two attempts at the completion, each failed and logged.
  ASSERT_TRUE(agent_.WaitForLog("msg=\"remote operation artifact uploaded\""));
  ASSERT_TRUE(pylar::testutil::Eventually(
      [&] { return Count(agent_.Log(), "msg=\"remote operation step failed\"") >= 2; }, 10s))
      << agent_.Log();
  const std::string log = agent_.Log() + agent_.Err();
  for (std::string_view secret : {"s1gn4ture", "c4ed", "/bucket/cam.png", "X-Amz"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
  EXPECT_NE(log.find("platform operation returned 500: xxx"), std::string::npos) << log;
  EXPECT_NE(log.find("[redacted]"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(16, 'y')), std::string::npos) << "the quote is not cut";
  for (std::size_t begin = 0, end; begin < log.size(); begin = end + 1) {
    end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    EXPECT_LT(end - begin, 2048u) << log.substr(begin, 200);
  }
  // Still pending with its PNG uploaded, to be completed later.
  EXPECT_TRUE(std::filesystem::exists(Ops("pending.json")));
}

}  // namespace
