#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/sha256.h"
#include "internal/base/time_format.h"
#include "internal/platform/fake_platform.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

extern char** environ;

namespace pylar::remoteops {
namespace {

using namespace std::chrono_literals;

using platform::FakePlatform;
using Answer = FakePlatform::Answer;

constexpr char kClaim[] = "/api/v1/device-commands/claim";
constexpr char kComplete[] = "/api/v1/device-commands/cmd-1/complete";
constexpr char kPut[] = "/upload/obj";
const std::string kPicture = "\x89PNG crash-test picture";

class Child {
 public:
  Child(const std::string& url, const std::string& dir, const std::string& log) {
    std::vector<std::string> args = {PYLAR_REMOTEOPS_CRASH_CHILD, url, dir, log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Child() { Kill(); }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string Command(const FakePlatform& fake) {
  auto in = [](int minutes) {
    return base::FormatRFC3339NanoUTC(std::chrono::system_clock::now() +
                                      std::chrono::minutes(minutes));
  };
  return fmt::format(
      R"({{"id":"cmd-1","type":"screenshot/v1","expires_at":"{}","lease_expires_at":"{}",)"
      R"("parameters":{{"format":"png"}},"upload":{{"method":"PUT","url":"{}","max_bytes":1000,)"
      R"("expires_at":"{}"}}}})",
      in(30), in(10), fake.URL(kPut), in(10));
}

std::size_t Count(const FakePlatform& fake, const std::string& method, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : fake.Requests()) n += r.method == method && r.target == path;
  return n;
}

int Lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// SIGKILL while the upload hangs (captured, not uploaded) and while the
// completion hangs (uploaded, not completed): after a restart the picture
// taken before the kill is uploaded when it was not, and completed once.
// When the platform, which has no result yet, hands the command again, the
// copy is answered with that same completion and no new picture is taken.
TEST(CrashTest, KilledRunnerResumesItsCaptureWithoutANewOne) {
  struct Case {
    bool kill_during_upload;
    bool handed_again;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
    const bool kill_during_upload = c.kill_during_upload;
    SCOPED_TRACE(kill_during_upload ? "killed during the upload" : "killed during the completion");
    SCOPED_TRACE(c.handed_again ? "handed again" : "not handed again");
    testutil::TempDir tmp;
    FakePlatform fake;
    fake.Route(kClaim, Answer(204, "", "", {{"Retry-After", "30"}}));
    fake.ScriptPath(kClaim, {Answer(200, Command(fake))});
    const std::string hang_path = kill_during_upload ? kPut : kComplete;
    fake.Route(hang_path, Answer(0));
    const std::string dir = tmp.Join("artifacts");
    const std::string log = tmp.Join("captures");
    {
      Child child(fake.URL(""), dir, log);
      ASSERT_TRUE(testutil::Eventually([&] {
        return Count(fake, kill_during_upload ? "PUT" : "POST", hang_path) == 1;
      }));
      child.Kill();
    }
    fake.Route(hang_path, Answer(200));
    if (c.handed_again) fake.ScriptPath(kClaim, {Answer(200, Command(fake))});
    fake.Release();
    const std::size_t puts_before = Count(fake, "PUT", kPut);

    Child restarted(fake.URL(""), dir, log);
    // The resumed completion, and the answer to the copy.
    const std::size_t completions = (kill_during_upload ? 1u : 2u) + (c.handed_again ? 1u : 0u);
    ASSERT_TRUE(testutil::Eventually([&] {
      return Count(fake, "POST", kComplete) >= completions &&
             !std::filesystem::exists(dir + "/pending.json");
    }, 20s));
    restarted.Kill();

    EXPECT_EQ(Lines(log), 1);  // no new picture
    EXPECT_EQ(Count(fake, "PUT", kPut) - puts_before, kill_during_upload ? 1u : 0u);
    EXPECT_EQ(Count(fake, "POST", kComplete), completions);
    std::set<std::string> completion;
    for (const auto& r : fake.Requests()) {
      if (r.target == kComplete && r.status == 200) completion.insert(r.body);
    }
    ASSERT_EQ(completion.size(), 1u);  // the copy is answered with the same report
    auto body = nlohmann::json::parse(*completion.begin());
    EXPECT_EQ(body["sha256"], base::Sha256Hex(kPicture));
    EXPECT_EQ(body["size_bytes"], kPicture.size());
    for (const auto& r : fake.Requests()) {
      if (r.method == "PUT" && r.status == 200) {
        EXPECT_EQ(r.body, kPicture);
      }
    }
  }
}

}  // namespace
}  // namespace pylar::remoteops
