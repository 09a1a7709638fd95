// The built pylar-agent's remote operations against a hostile or broken
// platform and planted files: pending captures that are no files to read,
// and a completion endpoint that quotes the presigned upload URL back.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pylar-agent/agent_harness.h"
#include "cmd/pylar-agent/remoteops_fixture.h"
#include "internal/base/time_format.h"
#include "internal/platform/fake_platform.h"
#include "internal/remoteops/store.h"
#include "internal/testutil/running.h"

namespace {

using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;
using pylar::agent::testing::Count;
using pylar::agent::testing::kClaim;
using pylar::agent::testing::kPNG;
using pylar::agent::testing::LinesWith;
using pylar::agent::testing::RemoteOpsConfig;
using pylar::platform::FakePlatform;
using Answer = FakePlatform::Answer;
using Clock = std::chrono::steady_clock;

pylar::base::Time In(std::chrono::minutes m) { return std::chrono::system_clock::now() + m; }
std::string InText(std::chrono::minutes m) { return pylar::base::FormatRFC3339NanoUTC(In(m)); }

// The agent's processor time so far (user and system), from /proc.
std::chrono::milliseconds CPUTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // utime and stime are the 12th and 13th fields after the command name,
  // which is in parentheses and may hold any character.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stoll(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A presigned query whose values are `values`, "[" and "]" escaped.
std::string QueryOf(const std::vector<std::string>& values) {
  std::string q;
  for (std::size_t i = 0; i < values.size(); ++i) {
    q += (i == 0 ? "p" : "&p") + std::to_string(i) + "=";
    for (char ch : values[i]) q += ch == '[' ? "%5B" : ch == ']' ? "%5D" : std::string(1, ch);
  }
  return q;
}

// Every piece of the text that redaction writes in a secret's place.
std::vector<std::string> PiecesOfTheMark() {
  const std::string mark = "[redacted]";
  std::set<std::string> pieces;
  for (std::size_t i = 0; i < mark.size(); ++i) {
    for (std::size_t n = 1; i + n <= mark.size(); ++n) pieces.insert(mark.substr(i, n));
  }
  return {pieces.begin(), pieces.end()};
}

// The length of the longest line of `text`.
std::size_t LongestLine(const std::string& text) {
  std::size_t longest = 0;
  for (std::size_t begin = 0, end; begin < text.size(); begin = end + 1) {
    end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - begin);
  }
  return longest;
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

  // Requests for `path` so far.
  std::vector<FakePlatform::Request> RequestsFor(const std::string& path) const {
    std::vector<FakePlatform::Request> out;
    for (const auto& r : platform_.Requests()) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }

  // A camera through a fake ffmpeg that counts its runs in "ffmpeg-runs".
  std::string CameraYAML() {
    agent_.Write("fixture.png", kPNG);
    agent_.Write("ffmpeg", "#!/bin/sh\necho run >> " + agent_.Join("ffmpeg-runs") + "\ncat " +
                               agent_.Join("fixture.png") + "\n");
    ::chmod(agent_.Join("ffmpeg").c_str(), 0755);
    return "    camera:\n      enabled: true\n      device: /dev/video-test\n"
           "      warmup_frames: 0\n      timeout: 5s\n      ffmpeg_path: " +
           agent_.Join("ffmpeg") + "\n";
  }
  std::size_t Captures() const {
    std::ifstream runs(agent_.Join("ffmpeg-runs"));
    std::size_t n = 0;
    for (std::string line; std::getline(runs, line);) ++n;
    return n;
  }

  // A camera still whose PNG goes to `upload_path` on the platform.
  std::string CameraCommand(const std::string& id, const std::string& upload_path) const {
    return R"({"id":")" + id + R"(","type":"camera-screenshot/v1","expires_at":")" +
           InText(10min) + R"(","lease_expires_at":")" + InText(5min) +
           R"(","parameters":{"camera_id":"front","format":"png"},)"
           R"("upload":{"method":"PUT","url":")" + platform_.URL(upload_path) +
           R"(","max_bytes":1000,"expires_at":")" + InText(5min) + R"("}})";
  }
  // A claim handing `command` over, with the next claim asked for in a second.
  static Answer Claimed(const std::string& command) {
    return Answer(200, command, "", {{"Retry-After", "1"}});
  }
  // A system action, failed at once here where there is no privileged helper.
  static std::string Action(const std::string& id) {
    return R"({"id":")" + id + R"(","type":"system-action/v1","lease_expires_at":")" +
           InText(5min) + R"(","parameters":{"action":"reboot"}})";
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
  EXPECT_LT(LongestLine(log), 2048u);
  // Still pending with its PNG uploaded, to be completed later.
  EXPECT_TRUE(std::filesystem::exists(Ops("pending.json")));
}

// The record of finished captures cannot be written (a directory stands
// where its temporary file goes): the capture's end is reported once, the
// next command runs, and nothing goes again over the following steps.
TEST_F(AgentHostileRemoteOpsTest, AnEndThatCannotBeRememberedIsReportedOnce) {
  struct Case {
    const char* name;
    int store_status;
    const char* report;  // of the capture: "complete" or "failure"
  };
  const Case cases[] = {{"completed", 200, "complete"}, {"upload refused", 403, "failure"}};
  const std::string camera = CameraYAML();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(agent_.Join("ops"));
    std::filesystem::remove(agent_.Join("ffmpeg-runs"));
    std::filesystem::create_directories(Ops("finished.json.tmp"));
    const std::string cam = std::string("cam-") + c.report;
    const std::string act = std::string("act-") + c.report;
    platform_.Route("/bucket/" + cam + ".png", Answer(c.store_status, "<Error><Code>AccessDenied</Code></Error>"));
    platform_.ScriptPath(kClaim, {Claimed(CameraCommand(cam, "/bucket/" + cam + ".png?X-Sig=s")),
                                  Claimed(Action(act))});
    platform_.Route(kClaim, Answer(204, "", "", {{"Retry-After", "1"}}));
    WriteConfig(camera);
    ASSERT_TRUE(agent_.StartListening());

    const std::string act_failure = "/api/v1/device-commands/" + act + "/failure";
    const bool next_ran = pylar::testutil::Eventually([&] { return !RequestsFor(act_failure).empty(); }, 20s);
    // A few more steps, over which nothing of the capture goes again.
    const std::size_t claims = Claims();
    EXPECT_TRUE(pylar::testutil::Eventually([&] { return Claims() >= claims + 3; }, 20s));
    const std::string log = agent_.Log();
    const std::size_t reports = RequestsFor("/api/v1/device-commands/" + cam + "/" + c.report).size();
    const std::size_t uploads = RequestsFor("/bucket/" + cam + ".png?X-Sig=s").size();
    const std::size_t step_failures = Count(log, "msg=\"remote operation step failed\"");
    EXPECT_TRUE(next_ran) << "reports " << reports << ", uploads " << uploads << ", step failures "
                          << step_failures << "\n" << log;
    EXPECT_EQ(reports, 1u);
    EXPECT_EQ(uploads, 1u);
    EXPECT_EQ(Captures(), 1u);
    EXPECT_EQ(LinesWith(log, "msg=\"remote operation step failed\"", "finished.json"), 0u) << log;
    EXPECT_NE(log.find("msg=\"finished remote operation not remembered\""), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(Ops("pending.json")));
    auto end = agent_.Stop(SIGTERM);
    EXPECT_EQ(end.code, 0) << end.out << end.err;
  }
}

// An entry of the record of finished captures whose report is of the wrong
// types: its copy is dropped, the agent stays up, and the record's other
// entries are answered as they stand.
TEST_F(AgentHostileRemoteOpsTest, ADamagedFinishedEntryNeitherEndsTheAgentNorTheOthers) {
  const std::string until = InText(10min);
  const std::string good = R"({"code":"CAPTURE_FAILED","message":"upload screenshot returned 403"})";
  std::filesystem::create_directories(agent_.Join("ops"));
  agent_.Write("ops/finished.json",
               R"({"finished":[{"id":"cam-bad","until":")" + until +
                   R"(","status":"failure","result":{"code":7}},)"
                   R"({"id":"cam-string","until":")" + until +
                   R"(","status":"failure","result":"CAPTURE_FAILED"},)"
                   R"({"id":"cam-good","until":")" + until + R"(","status":"failure","result":)" +
                   good + "}]}");
  platform_.ScriptPath(kClaim, {Claimed(CameraCommand("cam-bad", "/bucket/bad.png")),
                                Claimed(CameraCommand("cam-string", "/bucket/string.png")),
                                Claimed(CameraCommand("cam-good", "/bucket/good.png")),
                                Claimed(Action("act-1"))});
  platform_.Route(kClaim, Answer(204, "", "", {{"Retry-After", "1"}}));
  WriteConfig(CameraYAML());
  ASSERT_TRUE(agent_.StartListening());

  const bool next_ran = pylar::testutil::Eventually(
      [&] { return !RequestsFor("/api/v1/device-commands/act-1/failure").empty(); }, 20s);
  auto end = agent_.Stop(SIGTERM);
  EXPECT_TRUE(next_ran) << end.out << end.err;
  EXPECT_EQ(end.code, 0) << end.out << end.err;
  EXPECT_EQ(end.out.find("ended by an exception"), std::string::npos) << end.out;
  const auto answered = RequestsFor("/api/v1/device-commands/cam-good/failure");
  ASSERT_EQ(answered.size(), 1u) << end.out;
  EXPECT_EQ(nlohmann::json::parse(answered[0].body), nlohmann::json::parse(good));
  for (const char* id : {"cam-bad", "cam-string"}) {
    for (const char* report : {"complete", "failure"}) {
      EXPECT_TRUE(RequestsFor("/api/v1/device-commands/" + std::string(id) + "/" + report).empty())
          << id << " " << report;
    }
  }
  EXPECT_EQ(Captures(), 0u);
  EXPECT_EQ(Count(end.out, "msg=\"finished remote operation delivered again\""), 3u) << end.out;
}

// A directory under a set-aside name beside an unreadable pending capture:
// the capture is moved aside, the directory left, and the next command runs.
TEST_F(AgentHostileRemoteOpsTest, ADirectoryUnderASetAsideNameIsLeft) {
  std::filesystem::create_directories(Ops("pending.json.unreadable-1"));
  agent_.Write("ops/pending.json", "{not json");
  platform_.ScriptPath(kClaim, {Claimed(Action("act-1"))});
  platform_.Route(kClaim, Answer(204, "", "", {{"Retry-After", "1"}}));
  WriteConfig();
  ASSERT_TRUE(agent_.StartListening());
  const bool next_ran = pylar::testutil::Eventually(
      [&] { return !RequestsFor("/api/v1/device-commands/act-1/failure").empty(); }, 20s);
  const std::string log = agent_.Log();
  EXPECT_TRUE(next_ran) << "step failures " << Count(log, "msg=\"remote operation step failed\"")
                        << "\n" << log;
  EXPECT_NE(log.find("msg=\"unreadable pending remote operation moved aside\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"set-aside remote operation file not removed\""), std::string::npos);
  EXPECT_EQ(log.find("clear pending operation"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_directory(Ops("pending.json.unreadable-1")));
  EXPECT_FALSE(std::filesystem::exists(Ops("pending.json")));
  auto end = agent_.Stop(SIGTERM);
  EXPECT_EQ(end.code, 0) << end.out << end.err;
}

// The store refuses the upload with a code that quotes one parameter of the
// presigned query, and the platform hands the command again: the signature
// is in no log line, in no stored end and in neither failure report.
TEST_F(AgentHostileRemoteOpsTest, ASignatureQuotedInARefusalIsKeptNowhere) {
  const std::string upload = "/bucket/cam.png?X-Amz-Credential=c4ed&X-Amz-Signature=s1gn4ture";
  platform_.Route("/bucket/cam.png",
                  Answer(403, "<Error><Code>SignatureDoesNotMatch X-Amz-Signature=s1gn4ture</Code></Error>"));
  const std::string command = CameraCommand("cam-1", upload);
  platform_.ScriptPath(kClaim, {Claimed(command), Claimed(command)});
  platform_.Route(kClaim, Answer(204, "", "", {{"Retry-After", "1"}}));
  WriteConfig(CameraYAML());
  ASSERT_TRUE(agent_.StartListening());
  const std::string path = "/api/v1/device-commands/cam-1/failure";
  ASSERT_TRUE(pylar::testutil::Eventually([&] { return RequestsFor(path).size() >= 2; }, 20s))
      << agent_.Log();
  ASSERT_TRUE(agent_.WaitForLog("msg=\"finished remote operation delivered again\""));
  auto end = agent_.Stop(SIGTERM);
  EXPECT_EQ(end.code, 0) << end.out << end.err;

  std::string kept = end.out + end.err;
  for (const auto& r : RequestsFor(path)) {
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["code"], "CAPTURE_FAILED");
    EXPECT_NE(r.body.find("SignatureDoesNotMatch"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("[redacted]"), std::string::npos) << r.body;
    kept += r.body;
  }
  std::ifstream finished(Ops("finished.json"));
  kept += std::string(std::istreambuf_iterator<char>(finished), {});
  EXPECT_EQ(LinesWith(end.out + end.err, "s1gn4ture"), 0u);
  EXPECT_EQ(kept.find("s1gn4ture"), std::string::npos) << kept;
  EXPECT_EQ(RequestsFor(upload).size(), 1u);
  EXPECT_EQ(Captures(), 1u);
}

// The store answers 500 with a one-letter code while the presigned query
// holds short values that are pieces of the redaction mark: each step tries
// the upload again, the agent stays idle between steps, every log line
// stays short and SIGTERM ends it cleanly.
TEST_F(AgentHostileRemoteOpsTest, ShortQueryValuesAndAOneLetterCodeFailEachStepBriefly) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
  };
  const Case cases[] = {{"every piece of the mark", PiecesOfTheMark()},
                        {"six letters", {"a", "c", "d", "e", "r", "t"}}};
  platform_.Route("/bucket/cam.png", Answer(500, "<Error><Code>d</Code></Error>"));
  platform_.Route(kClaim, Answer(204, "", "", {{"Retry-After", "1"}}));
  const std::string camera = CameraYAML();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(agent_.Join("ops"));
    const std::string upload = "/bucket/cam.png?" + QueryOf(c.values);
    platform_.ScriptPath(kClaim, {Claimed(CameraCommand("cam-1", upload))});
    WriteConfig(camera);
    ASSERT_TRUE(agent_.StartListening());

    ASSERT_TRUE(pylar::testutil::Eventually([&] { return !RequestsFor(upload).empty(); }, 20s))
        << agent_.Log();
    const auto cpu = CPUTime(agent_.Process().Pid());
    const auto wall = Clock::now();
    const bool again =
        pylar::testutil::Eventually([&] { return RequestsFor(upload).size() >= 4; }, 20s);
    const auto used = CPUTime(agent_.Process().Pid()) - cpu;
    const auto elapsed = Clock::now() - wall;
    const auto end = agent_.Stop(SIGTERM);
    EXPECT_TRUE(again) << RequestsFor(upload).size() << " uploads\n" << end.out.substr(0, 4096);
    // Three steps of a runner that waits between them, not one that spins.
    EXPECT_LT(used, elapsed / 2) << "processor time " << used.count() << " ms";
    EXPECT_EQ(end.code, 0) << end.err;
    EXPECT_LT(LongestLine(end.out + end.err), 2048u);
    EXPECT_GE(LinesWith(end.out, "msg=\"remote operation step failed\"",
                        "upload screenshot returned 500 (storage code [redacted])"),
              3u)
        << end.out.substr(0, 4096);
  }
}

// The same store refuses the upload for good: the refusal is reported once
// and short, it is remembered short, and the next command runs.
TEST_F(AgentHostileRemoteOpsTest, ARefusalOverShortQueryValuesIsReportedOnceAndShort) {
  const std::string upload = "/bucket/cam.png?" + QueryOf(PiecesOfTheMark());
  platform_.Route("/bucket/cam.png", Answer(403, "<Error><Code>d</Code></Error>"));
  platform_.ScriptPath(kClaim, {Claimed(CameraCommand("cam-1", upload)), Claimed(Action("act-1"))});
  platform_.Route(kClaim, Answer(204, "", "", {{"Retry-After", "1"}}));
  WriteConfig(CameraYAML());
  ASSERT_TRUE(agent_.StartListening());

  const bool next_ran = pylar::testutil::Eventually(
      [&] { return !RequestsFor("/api/v1/device-commands/act-1/failure").empty(); }, 20s);
  const auto end = agent_.Stop(SIGTERM);
  ASSERT_TRUE(next_ran) << end.out.substr(0, 4096);
  EXPECT_EQ(end.code, 0) << end.err;
  const auto reports = RequestsFor("/api/v1/device-commands/cam-1/failure");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reports[0].body),
            nlohmann::json::parse(R"({"code":"CAPTURE_FAILED",)"
                                  R"j("message":"upload screenshot returned 403 (storage code [redacted])"})j"));
  EXPECT_EQ(RequestsFor(upload).size(), 1u);
  EXPECT_LT(LongestLine(end.out + end.err), 2048u);
  EXPECT_LT(std::filesystem::file_size(Ops("finished.json")), 2048u);
}

}  // namespace
