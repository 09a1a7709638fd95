// Runs the built pylar-modes binary as the system runs it: its fatal lines
// and exit statuses, and a session against the real pylar-agent on its
// all-mock defaults.
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "cmd/pylar-modes/player.h"
#include "cmd/pylar-modes/test_helpers.h"
#include "cmd/pylar-modes/test_status.h"
#include "internal/base/process.h"
#include "internal/testutil/raw_http.h"
#include "internal/testutil/running.h"
#include "internal/testutil/sanitizer.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::modes {
namespace {

using namespace std::chrono_literals;
using base::Process;
using base::ReadSome;
namespace fs = std::filesystem;

using testutil::FreePort;

// Outcome of one run. status stays -1 unless the process exited normally, so a start that failed
// or a death by signal fails every check for status 1 or 2. err holds all stderr that was read.
struct Finished {
  int status = -1;
  std::string err;
};

// Starts the built binary with args after its path and env added to the environment. It reads
// stderr until the process has ended or reads stop, and returns the exit status and the text. Any
// sanitizer report in stderr fails the calling test.
Finished RunModes(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {PYLAR_MODES_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Finished r;
  auto p = Process::Start(argv, {.env_add = env, .capture_stderr = true});
  if (!p) {
    ADD_FAILURE() << p.error().Message();
    return r;
  }
  // Each time ReadSome returns true, a non-blocking WaitFor(0ms) checks whether the process has
  // ended. Once ReadSome returns false, the blocking Wait below collects the status instead.
  while (ReadSome((*p)->StderrFd(), r.err, 5s)) {
    if (auto st = (*p)->WaitFor(0ms); st && st->has_value()) {
      // The process may have ended before its last line was fully read. Reading on in 100 ms steps
      // until the buffer ends in a newline keeps the fatal line whole for the regex_match callers.
      while (ReadSome((*p)->StderrFd(), r.err, 100ms) && !r.err.empty() && r.err.back() != '\n') {
      }
      // Only a normal exit sets status: a signal leaves -1.
      if (WIFEXITED(**st)) r.status = WEXITSTATUS(**st);
      EXPECT_FALSE(testutil::HoldsSanitizerReport(r.err)) << r.err;
      return r;
    }
  }
  // Wait blocks until the process ends and then yields its raw wait status.
  auto st = (*p)->Wait();
  if (st && WIFEXITED(*st)) r.status = WEXITSTATUS(*st);
  EXPECT_FALSE(testutil::HoldsSanitizerReport(r.err)) << r.err;
  return r;
}

// Regex fragment for the date and time the line logger writes before each line: a four-digit year,
// two-digit month and day, a space, hh:mm:ss and one more space. Expected text is appended to it.
const std::string kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Each case must end with status 1 and with stderr holding exactly one prefixed line, the given
// message.
TEST(ModesBlackBoxTest, FatalStartUpLines) {
  testutil::TempDir tmp;
  // A regular file, so a run directory below it cannot be created and directory creation reports
  // "not a directory".
  std::ofstream(tmp.Join("file")) << "x";
  struct Case {
    std::vector<std::string> args, env;
    std::string line;  // the message after the prefix
  };
  // The first two cases fail while the environment is parsed, worded like Go's time and strconv
  // errors. The next three fail the configuration checks, and the last fails when the run
  // directory is made.
  const Case cases[] = {
      {{}, {"PYLAR_DOOR_RECORDING_TAIL=15"},
       "invalid PYLAR_DOOR_RECORDING_TAIL=\"15\": time: missing unit in duration \"15\""},
      {{}, {"PYLAR_DOOR_RECORDING_ENABLED=yes"},
       "invalid PYLAR_DOOR_RECORDING_ENABLED=\"yes\": strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
      {{"-door-recording-video-bitrate", "99999"}, {}, "invalid door recording limits"},
      {{"-door-recording-max-bytes=78749999"}, {},
       "door recording byte limit is too small for one maximum-duration clip"},
      {{"-fan-rpm-warning-below", "100"}, {},
       "invalid fan RPM thresholds: require 0 <= critical <= warning"},
      {{"-run-dir", tmp.Join("file") + "/run"}, {},
       "mkdir " + tmp.Join("file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    const Finished f = RunModes(c.args, c.env);
    EXPECT_EQ(f.status, 1) << c.line;
    // regex_replace puts a backslash before every regex metacharacter in the expected line ($& is
    // the matched character), so paths, quotes and dots match literally. regex_match then demands
    // that the whole stderr be the prefix, that line and one newline, which also proves nothing
    // else was printed.
    EXPECT_TRUE(std::regex_match(f.err, std::regex(kPrefix + std::regex_replace(
        c.line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n")))
        << f.err;
  }
}

// A flag the parser does not know ends the run with status 2, and stderr carries both the parser's
// complaint and the usage text.
TEST(ModesBlackBoxTest, RefusedCommandLineEndsWithUsage) {
  const Finished f = RunModes({"-no-such-flag"});
  EXPECT_EQ(f.status, 2);
  EXPECT_NE(f.err.find("flag provided but not defined: -no-such-flag"), std::string::npos) << f.err;
  // The usage lists each flag with its type, its description on an indented line and its default,
  // so one full entry checks that layout.
  EXPECT_NE(f.err.find("  -door-recording-max-files int\n    \tmaximum retained door recordings "
                       "(default 50)\n"),
            std::string::npos)
      << f.err;
}

// -h prints help after the environment is read. An integer variable that does not parse only
// yields an "ignoring" line, and a valid one becomes the default the help shows.
TEST(ModesBlackBoxTest, InvalidPlainIntegerIsIgnoredAndTheHelpShowsTheEnvironment) {
  const Finished f = RunModes({"-h"}, {"PYLAR_DOOR_RECORDING_MAX_FILES=abc",
                                       "PYLAR_FAN_RPM_CRITICAL_BELOW=300"});
  // The "^" anchor requires the ignoring line to be the very first thing on stderr, before the
  // help text.
  EXPECT_TRUE(std::regex_search(
      f.err, std::regex("^" + kPrefix +
                        "ignoring invalid PYLAR_DOOR_RECORDING_MAX_FILES=\"abc\": strconv.Atoi: "
                        "parsing \"abc\": invalid syntax\n")))
      << f.err;
  EXPECT_NE(f.err.find("RPM below this value are shown in red (default 300)"), std::string::npos);
}

TEST(ModesBlackBoxTest, ListenAddressInUseIsFatal) {
  testutil::TempDir tmp;
  httplib::Server busy;
  // The test's own server holds the port for the rest of the test, so the service's bind on the
  // same address fails.
  const int port = busy.bind_to_any_port("127.0.0.1");
  // Port 1 on loopback is an agent address where no service is expected to listen.
  const Finished f = RunModes({"-run-dir", tmp.path(), "-listen",
                               "127.0.0.1:" + std::to_string(port), "-agent",
                               "http://127.0.0.1:1"});
  EXPECT_EQ(f.status, 1);
  // "$" after the newline makes the address-in-use line the last thing printed before the exit.
  EXPECT_TRUE(std::regex_search(f.err, std::regex("^" + kPrefix + ".*address already in use\n$")))
      << f.err;
}

// A start that succeeds says where it listens and what it drives, and
// warns of a playlist the player could not play; it serves either way.
TEST(ModesBlackBoxTest, StartUpLineAndAMissingPlaylist) {
  testutil::TempDir tmp;
  std::ofstream(tmp.Join("playlist.txt")) << "/srv/a.png\n";
  // The same start runs once with a playlist that exists and once with one that does not, and both
  // runs must serve.
  for (const bool present : {true, false}) {
    const std::string playlist = tmp.Join(present ? "playlist.txt" : "missing.txt");
    // FreePort picks a port that is free at that moment; the service then binds it.
    const int port = FreePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    auto p = Process::Start({PYLAR_MODES_BINARY, "-agent", "http://127.0.0.1:1", "-run-dir",
                             tmp.Join("run"), "-mpv-socket", tmp.Join("mpv.sock"), "-playlist",
                             playlist, "-listen", listen},
                            {.capture_stderr = true});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    std::string err;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Reads for up to ten seconds until the start-up line appears; a missing playlist's warning
    // comes before it.
    while (err.find("listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      ReadSome((*p)->StderrFd(), err, 100ms);
    }
    // Finishes a line cut in the middle so the regex below sees it complete.
    while (!err.empty() && err.back() != '\n' && ReadSome((*p)->StderrFd(), err, 100ms)) {
    }
    httplib::Client client("127.0.0.1", port);
    // The service serves /state even when the playlist is missing: the warning does not stop the
    // start.
    EXPECT_TRUE(client.Get("/state")) << present;
    const std::string started = kPrefix + "listening on 127\\.0\\.0\\.1:" + std::to_string(port) +
                                "; run directory " + tmp.Join("run") + ", player socket " +
                                tmp.Join("mpv.sock") + "\n";
    const std::string warned = kPrefix + "warning: playlist " + playlist +
                               " does not exist; a return to normal cannot play it\n";
    // With the playlist present, stderr must be the start-up line alone. Without it, the warning
    // line must come first and then the start-up line, and nothing else.
    EXPECT_TRUE(std::regex_match(err, std::regex(present ? started : warned + started)))
        << present << ": " << err;
    (void)(*p)->Signal(SIGKILL);
    (void)(*p)->Wait();
  }
}

// The control token reaches the agent from each of its sources; only the
// flag puts it in the process list, and says so.
TEST(ModesBlackBoxTest, ControlTokenFromTheEnvironmentOrAFile) {
  testutil::TempDir tmp;
  fakes::FakeAgent agent;
  // POST /manufacturing-test/start is answered 409, so /mode/testing ends in 502. Before that, the
  // request that carries the token reaches the agent and is recorded.
  agent.Route("POST /manufacturing-test/start", fakes::FakeAgent::Answer{409, "busy"});
  // The file ends in a newline, while each case expects the token without it, so the reader must
  // strip the newline.
  std::ofstream(tmp.Join("token")) << "token-from-file\n";
  struct Case {
    std::vector<std::string> args, env;
    std::string token;
    bool listed;  // the token shows in the process list
  };
  // Three cases pass the token without the flag and must not show it in the process list. The
  // fourth passes it with -control-token and must both show it and warn.
  const Case cases[] = {
      {{}, {"PYLAR_CONTROL_TOKEN=token-from-env"}, "token-from-env", false},
      {{"-control-token-file", tmp.Join("token")}, {}, "token-from-file", false},
      {{}, {"PYLAR_CONTROL_TOKEN_FILE=" + tmp.Join("token")}, "token-from-file", false},
      {{"-control-token", "token-from-flag"}, {}, "token-from-flag", true},
  };
  for (const Case& c : cases) {
    // Clear drops the previous case's recorded requests, so each case counts only its own start
    // call.
    agent.Clear();
    const int port = FreePort();
    std::vector<std::string> argv{PYLAR_MODES_BINARY, "-agent", agent.URL(), "-run-dir",
                                  tmp.Join("run"), "-mpv-socket", tmp.Join("mpv.sock"),
                                  "-listen", "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = Process::Start(argv, {.env_add = c.env, .capture_stderr = true});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5s);
    // Polls /state until the server answers, since the process start returns before the service
    // listens.
    ASSERT_TRUE(testutil::Eventually([&] { return client.Get("/state") != nullptr; }));
    auto res = client.Post("/mode/testing");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    auto starts = agent.RequestsTo("POST /manufacturing-test/start");
    // Exactly one start call must reach the agent per POST /mode/testing: the 409 is not retried.
    ASSERT_EQ(starts.size(), 1u) << c.token;
    EXPECT_EQ(starts[0].token, c.token);

    std::string cmdline;
    {
      // /proc/<pid>/cmdline holds the argument vector with NUL separators, so a plain find reports
      // whether the token is visible to anyone who lists processes.
      std::ifstream in("/proc/" + std::to_string((*p)->Pid()) + "/cmdline");
      cmdline.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(cmdline.find(c.token) != std::string::npos, c.listed) << c.token;
    (void)(*p)->Signal(SIGKILL);
    (void)(*p)->Wait();
    std::string err;
    // SIGKILL ends the process, so reading on until ReadSome returns false collects everything it
    // printed.
    while (ReadSome((*p)->StderrFd(), err, 100ms)) {
    }
    EXPECT_EQ(err.find("warning: -control-token shows the control token in the process list") !=
                  std::string::npos,
              c.listed)
        << err;
    // In every case, the flag case included, the token itself is never written to stderr.
    EXPECT_EQ(err.find(c.token), std::string::npos) << err;
  }

  // A token file that cannot be read ends the start with one line.
  const Finished f = RunModes({"-control-token-file", tmp.Join("missing")});
  EXPECT_EQ(f.status, 1);
  EXPECT_TRUE(std::regex_match(
      f.err, std::regex(kPrefix + "read control token: open " + tmp.Join("missing") +
                        ": no such file or directory\n")))
      << f.err;
}

// The control token is for the agent alone: none of the programs the
// service runs (the board's rasteriser, the door clip's ffmpeg, the aging
// camera's v4l2-ctl) finds it in its environment.
TEST(ModesBlackBoxTest, ChildProgramsDoNotGetTheControlToken) {
  testutil::TempDir tmp;
  fs::create_directories(tmp.Join("bin"));
  const char* programs[] = {"rsvg-convert", "ffmpeg", "v4l2-ctl"};
  for (const char* name : programs) {
    const std::string path = tmp.Join("bin/") + name;
    // Each script writes its environment to <name>.env.new and then renames it to <name>.env, so
    // envOf never reads a half-written file. The script then exits 1, so every capture and
    // rasterisation it stands for fails.
    std::ofstream(path) << "#!/bin/sh\n/usr/bin/env > '" << tmp.Join(name) << ".env.new'\n"
                        << "/bin/mv '" << tmp.Join(name) << ".env.new' '" << tmp.Join(name)
                        << ".env'\nexit 1\n";
    // The scripts must be executable by their owner, or the service could not run them.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  fakes::FakeAgent agent;
  // Screens are rasterised only for a player that is there.
  fakes::FakePlayer player(tmp.Join("mpv.sock"));
  ASSERT_TRUE(player.ok());
  const base::Time now = std::chrono::system_clock::now();
  core::Snapshot snap = fakes::HealthySnapshot(now);
  // The snapshot's MC300 status is copied before its door field changes, so the healthy snapshot
  // the helper returns is not modified.
  auto mc300 = std::make_shared<mc300::Status>(*snap.MC300.Status);
  mc300->Door = {fakes::R(1)};  // open: a clip is recorded in normal mode
  snap.MC300.Status = mc300;
  agent.Route("GET /status", fakes::FakeAgent::Answer{200, fakes::StatusOf(snap, now)});
  const int port = FreePort();
  // PATH holds only the scripts' directory, so rsvg-convert and v4l2-ctl resolve to the scripts,
  // and -ffmpeg names the ffmpeg script directly. PYLAR_TEST_INHERITED must reach every child,
  // which shows the environment is passed on and only the token is removed.
  auto p = Process::Start(
      {PYLAR_MODES_BINARY, "-agent", agent.URL(), "-run-dir", tmp.Join("run"), "-mpv-socket",
       tmp.Join("mpv.sock"), "-listen", "127.0.0.1:" + std::to_string(port), "-door-recording",
       "-door-recording-dir", tmp.Join("clips"), "-ffmpeg", tmp.Join("bin/ffmpeg")},
      {.env_add = {"PATH=" + tmp.Join("bin"), "PYLAR_CONTROL_TOKEN=token-for-the-agent",
                   "PYLAR_TEST_INHERITED=yes"},
       .capture_stderr = true});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const auto envOf = [&](const char* name) {
    std::ifstream in(tmp.Join(name) + ".env");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The door-recording ffmpeg runs first, in normal mode, because the snapshot reports the door
  // open.
  ASSERT_TRUE(testutil::Eventually([&] { return !envOf("ffmpeg").empty(); }, 10s));
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(testutil::Eventually([&] { return client.Get("/state") != nullptr; }));
  // Aging mode 1 brings in the status board, which runs rsvg-convert, and the aging camera, which
  // runs v4l2-ctl.
  ASSERT_TRUE(client.Post("/mode/aging?mode=1"));
  for (const char* name : programs) {
    ASSERT_TRUE(testutil::Eventually([&] { return !envOf(name).empty(); }, 10s)) << name;
    const std::string env = envOf(name);
    // The inherited variable must be present, so the two absence checks below test a real
    // environment and not an empty one.
    EXPECT_NE(env.find("PYLAR_TEST_INHERITED=yes\n"), std::string::npos) << name << ": " << env;
    // Both the variable's name and its value must be missing.
    EXPECT_EQ(env.find("PYLAR_CONTROL_TOKEN"), std::string::npos) << name;
    EXPECT_EQ(env.find("token-for-the-agent"), std::string::npos) << name;
  }
  (void)(*p)->Signal(SIGKILL);
  (void)(*p)->Wait();
}

// However few threads the system allows, pylar-modes either serves, also
// the aging mode's calls to the agent, or ends with one line and status 1;
// it never aborts.
TEST(ModesBlackBoxTest, AThreadLimitEndsStartUpWithOneLine) {
  // setpriv and a per-user thread limit both need root. Other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "the thread limit is tried as a user of its own, which needs root";
  // A user no account has, and that no other test runs as.
  const int uid = 200000 + ::getpid() % 100000;
  fakes::FakeAgent agent;
  // Aging mode 1 calls these two agent routes. Answering them lets each run that serves show that
  // both calls still go out under the limit.
  agent.Route("POST /aging/relay-board", fakes::FakeAgent::Answer{200, "{\"accepted\":true}"});
  agent.Route("POST /diagnostics/novastar/module-presence",
              fakes::FakeAgent::Answer{202, "{\"accepted\":true}"});
  int failed = 0, ran = 0;
  // RLIMIT_NPROC counts the threads of the whole user, so the lowest limits make thread starts
  // fail early in the start and higher ones let it serve. Twenty-eight limits are expected to span
  // both outcomes.
  for (int threads = 1; threads <= 28; ++threads) {
    testutil::TempDir tmp;
    // The temporary directory is handed to the unprivileged uid so the service can create its run
    // directory there.
    ASSERT_EQ(::chown(tmp.path().c_str(), uid, uid), 0);
    agent.Clear();
    const int port = FreePort();
    // prlimit sets the limit first, then setpriv switches to the uid and gid and clears the
    // supplementary groups before the binary runs.
    auto p = Process::Start(
        {"prlimit", "--nproc=" + std::to_string(threads), "--", "setpriv",
         "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "--",
         PYLAR_MODES_BINARY, "-agent", agent.URL(), "-run-dir", tmp.Join("run"), "-mpv-socket",
         tmp.Join("mpv.sock"), "-playlist", tmp.Join("playlist.txt"), "-listen",
         "127.0.0.1:" + std::to_string(port)},
        {.capture_stderr = true});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1s);
    client.set_read_timeout(5s);
    std::optional<int> ended;
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls every 20 ms for up to 20 s until the process has either ended or answered /state,
    // whichever comes first.
    while (!served && !ended && std::chrono::steady_clock::now() < deadline) {
      if (auto st = (*p)->WaitFor(20ms); st && st->has_value()) {
        ended = **st;
      } else if (client.Get("/state")) {
        served = true;
      }
    }
    std::string err;
    if (served) {
      ++ran;
      auto aging = client.Post("/mode/aging?mode=1");
      ASSERT_TRUE(aging) << threads << " threads";
      // Aging mode must be accepted with 204 even when the calls it starts cannot each get a
      // thread of their own.
      EXPECT_EQ(aging->status, 204) << threads << " threads";
      // Each call runs on a task of its own, or on its caller's when the
      // system refuses one.
      EXPECT_TRUE(testutil::Eventually(
          [&] {
            return !agent.RequestsTo("POST /diagnostics/novastar/module-presence").empty() &&
                   !agent.RequestsTo("POST /aging/relay-board").empty();
          },
          10s))
          << threads << " threads";
      auto st = (*p)->WaitFor(0ms);
      // The service must still be running after those calls: under the limit it neither crashed
      // nor quit.
      EXPECT_TRUE(st && !st->has_value()) << threads << " threads: ended";
      (void)(*p)->Signal(SIGKILL);
      (void)(*p)->Wait();
      while (ReadSome((*p)->StderrFd(), err, 100ms)) {
      }
      // "terminate called" is what the C++ runtime prints when an uncaught exception ends the
      // process. Its absence shows no refused thread turned into an abort.
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << threads << " threads: " << err;
      continue;
    }
    // With no server answering, the process must have ended; running on silently until the
    // deadline fails here.
    ASSERT_TRUE(ended.has_value()) << threads << " threads: neither served nor ended";
    while (ReadSome((*p)->StderrFd(), err, 100ms)) {
    }
    ++failed;
    // A run that did not serve must have exited normally with status 1, not been ended by a
    // signal.
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1)
        << threads << " threads: wait status " << *ended << ": " << err;
    // The entire stderr must be exactly one prefixed line.
    EXPECT_TRUE(std::regex_match(err, std::regex(kPrefix + "[^\n]+\n"))) << threads << " threads: " << err;
  }
  // The limits must produce both outcomes at least once, or one side of the claim goes untested.
  EXPECT_GT(failed, 0);
  EXPECT_GT(ran, 0);
}

// The screen is not sent again while it stays the same, but a player that
// restarts gets it back, with its display time.
TEST(ModesBlackBoxTest, RestartedPlayerGetsTheScreenBack) {
  testutil::TempDir tmp;
  const std::string sock = tmp.Join("mpv.sock");
  auto player = std::make_unique<fakes::FakePlayer>(sock);
  const int port = FreePort();
  auto p = Process::Start({PYLAR_MODES_BINARY, "-agent", "http://127.0.0.1:1", "-run-dir",
                           tmp.Join("run"), "-mpv-socket", sock, "-listen",
                           "127.0.0.1:" + std::to_string(port)},
                          {.capture_stderr = true});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(testutil::Eventually([&] { return client.Get("/state") != nullptr; }));
  // Aging mode 3 claims the screen, and the player receives one loadfile for its board.
  auto res = client.Post("/mode/aging?mode=3");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // Collects the player's received lines that carry a loadfile command.
  const auto loads = [](const fakes::FakePlayer& pl) {
    std::vector<std::string> out;
    for (const auto& c : pl.Connections()) {
      if (c.find("loadfile") != std::string::npos) out.push_back(c);
    }
    return out;
  };
  // Only one loadfile may arrive while the screen stays the same, so a later second one would show
  // a resend.
  ASSERT_TRUE(testutil::Eventually([&] { return loads(*player).size() == 1; }));
  const std::string screen = loads(*player)[0];

  // Destroying the player and starting a new one on the same socket path stands for a player
  // restart. The new one must receive the screen without any new request to the service.
  player.reset();
  player = std::make_unique<fakes::FakePlayer>(sock);
  ASSERT_TRUE(testutil::Eventually([&] { return loads(*player).size() == 1; }));
  const auto conns = player->Connections();
  // The restarted player receives exactly two lines: the image display duration set to "inf"
  // first, then the loadfile.
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0], "{\"command\":[\"set_property\",\"image-display-duration\",\"inf\"]}\n");
  // The same screen, written anew under the other name.
  EXPECT_EQ(std::regex_replace(conns[1], std::regex("mode-[01]"), "mode-N"),
            std::regex_replace(screen, std::regex("mode-[01]"), "mode-N"));
  (void)(*p)->Signal(SIGKILL);
  (void)(*p)->Wait();
}

// What a real player plays: the file names of its playlist, asked over
// its socket.
std::vector<std::string> PlayerPlaylist(const std::string& sock) {
  std::vector<std::string> out;
  // dialUnix waits up to two seconds for the player's socket to accept the connection.
  auto fd = dialUnix(sock, 2s);
  if (!fd) {
    ADD_FAILURE() << fd.error().Message();
    return out;
  }
  const std::string ask = "{\"command\":[\"get_property\",\"playlist\"]}\n";
  // MSG_NOSIGNAL turns a closed socket into an error return instead of a SIGPIPE that would end
  // the test process.
  EXPECT_EQ(::send(*fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  std::string got;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && ReadSome(*fd, got, 100ms);) {
    std::size_t start = 0;
    // Scans each complete newline-ended line of what has arrived. A partial line stays in got
    // until the next read completes it.
    for (std::size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
      // With exceptions disabled, a line that does not parse yields a discarded value, which the
      // is_object check then skips.
      const auto line = nlohmann::json::parse(got.substr(start, end - start), nullptr, false);
      // The player also writes unsolicited event lines on the socket, so the first object without
      // "event" is taken as the answer.
      if (!line.is_object() || line.contains("event")) continue;
      for (const auto& e : line.value("data", nlohmann::json::array())) {
        // Each playlist entry's filename is collected, or an empty string where an entry has none.
        out.push_back(e.value("filename", ""));
      }
      ::close(*fd);
      return out;
    }
  }
  ::close(*fd);
  ADD_FAILURE() << "no answer from the player: " << got;
  return out;
}

// A return to normal while a screen is being rasterised ends on the
// playlist, against the real player, every time.
TEST(ModesBlackBoxTest, ReturnToNormalWhileAScreenIsDrawnEndsOnThePlaylist) {
  testutil::TempDir tmp;
  fs::create_directories(tmp.Join("bin"));
  fs::create_directories(tmp.Join("run"));
  // The rasteriser holds each screen until the test lets it go.
  const std::string rsvg = tmp.Join("bin/rsvg-convert");
  // The script counts its own calls in "count", creates started.N for call N, then waits until
  // release.N exists or 3000 polls of 10 ms (30 s) have passed. Only then does it exec the real
  // rsvg-convert with the same arguments.
  std::ofstream(rsvg) << "#!/bin/sh\nd='" << tmp.path() << "'\n"
                      << "n=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                      << "echo $n > \"$d/count\"\n: > \"$d/started.$n\"\n"
                      << "i=0\nwhile [ ! -e \"$d/release.$n\" ] && [ $i -lt 3000 ]; do\n"
                      << "  sleep 0.01; i=$((i + 1))\ndone\nexec /usr/bin/rsvg-convert \"$@\"\n";
  fs::permissions(rsvg, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string picture = tmp.Join("normal.png");
  std::ofstream(tmp.Join("normal.svg"))
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
         "<rect width=\"64\" height=\"64\" fill=\"#0000ff\"/></svg>";
  // The playlist picture is drawn with the real rsvg-convert by its full path, so the held script
  // is not involved.
  ASSERT_TRUE(base::RunProgram(base::Context::Background(),
                               {"/usr/bin/rsvg-convert", "--output", picture, tmp.Join("normal.svg")})
                  .status);
  const std::string playlist = tmp.Join("playlist.txt");
  std::ofstream(playlist) << picture << "\n";

  const std::string sock = tmp.Join("run/mpv.sock");
  // A real mpv with no video or audio output, idle and listening on the IPC socket the service
  // uses.
  auto mpv = Process::Start({"mpv", "--idle=yes", "--no-config", "--vo=null", "--ao=null",
                             "--input-ipc-server=" + sock},
                            {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(mpv.has_value()) << mpv.error().Message();
  ASSERT_TRUE(testutil::Eventually([&] { return playerHealthy(sock); }, 20s));
  const int port = FreePort();
  auto p = Process::Start({PYLAR_MODES_BINARY, "-agent", "http://127.0.0.1:1", "-run-dir",
                           tmp.Join("run"), "-mpv-socket", sock, "-playlist", playlist,
                           "-listen", "127.0.0.1:" + std::to_string(port)},
                          {.env_add = {"PATH=" + tmp.Join("bin") + ":/usr/bin:/bin"},
                           .capture_stderr = true});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60s);
  ASSERT_TRUE(testutil::Eventually([&] { return client.Get("/state") != nullptr; }, 10s));

  // Each trial waits for the trial-th rasterisation to start, then returns to normal while that
  // rasterisation is held.
  for (int trial = 1; trial <= 3; ++trial) {
    auto aging = client.Post("/mode/aging?mode=1");
    ASSERT_TRUE(aging);
    ASSERT_EQ(aging->status, 204);
    ASSERT_TRUE(testutil::Eventually(
        [&] { return fs::exists(tmp.Join("started." + std::to_string(trial))); }, 20s))
        << trial;
    // The normal request runs on its own thread, since it may not answer until the held
    // rasterisation ends, while the main thread checks the state and releases the script.
    std::thread normal([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(60s);
      auto res = c.Post("/mode/normal");
      EXPECT_TRUE(res && res->status == 204) << trial;
    });
    // The state must report normal while the screen is still being drawn, before the release
    // below.
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          auto st = client.Get("/state");
          return st && st->body.rfind("{\"mode\":\"normal\"", 0) == 0;
        },
        20s))
        << trial;
    // Creating release.N lets the held script run the real rasteriser, which finishes the late
    // screen.
    std::ofstream(tmp.Join("release." + std::to_string(trial)));
    normal.join();
    // After the late screen is finished, the player's playlist must still be exactly the normal
    // picture: the finished board never replaced it.
    EXPECT_EQ(PlayerPlaylist(sock), std::vector<std::string>{picture}) << "trial " << trial;
  }
  (void)(*p)->Signal(SIGKILL);
  (void)(*p)->Wait();
  (void)(*mpv)->Signal(SIGTERM);
  (void)(*mpv)->WaitFor(5s);
}

// The aging camera's records come out in the service's line layout. With
// no v4l2-ctl and no ffmpeg to run, every capture fails and says so.
TEST(ModesBlackBoxTest, AgingCameraLinesHaveTheLineLayout) {
  testutil::TempDir tmp;
  // The bin directory is empty and is the whole PATH, so neither v4l2-ctl nor ffmpeg can be found
  // and every camera capture fails.
  fs::create_directories(tmp.Join("bin"));
  fakes::FakeAgent agent;
  const base::Time now = std::chrono::system_clock::now();
  agent.Route("GET /status",
              fakes::FakeAgent::Answer{200, fakes::StatusOf(fakes::HealthySnapshot(now), now)});
  const int port = FreePort();
  auto p = Process::Start({PYLAR_MODES_BINARY, "-agent", agent.URL(), "-run-dir", tmp.Join("run"),
                           "-mpv-socket", tmp.Join("mpv.sock"), "-listen",
                           "127.0.0.1:" + std::to_string(port)},
                          {.env_add = {"PATH=" + tmp.Join("bin")}, .capture_stderr = true});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(testutil::Eventually([&] { return client.Get("/state") != nullptr; }));
  ASSERT_TRUE(client.Post("/mode/aging?mode=1"));
  std::string err;
  // The expected line has the line layout: the prefix, the bare level word WARN, the unquoted
  // message, then the attributes component=aging-camera and err.
  const std::regex line("(^|\n)" + kPrefix +
                        "WARN camera preview capture failed; retrying component=aging-camera "
                        "err=[^\n]+\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::regex_search(err, line) && std::chrono::steady_clock::now() < deadline) {
    ReadSome((*p)->StderrFd(), err, 100ms);
  }
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  // No "level=" anywhere shows that no camera record reached stderr in its original text form.
  EXPECT_EQ(err.find("level="), std::string::npos) << err;
  (void)(*p)->Signal(SIGKILL);
  (void)(*p)->Wait();
}

// A session against the real agent on its all-mock defaults.
class ModesWithAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The player is created as a member before SetUp runs; a socket it could not open ends the
    // test here.
    ASSERT_TRUE(player_.ok());
    // Port 0 lets the system choose the agent's API port. The agent then reports the chosen
    // address in its log.
    std::ofstream(tmp_.Join("agent.yaml")) << "api:\n  listen: 127.0.0.1:0\n";
    auto agent = Process::Start({PYLAR_AGENT_BINARY, "-config", tmp_.Join("agent.yaml")},
                                {.dir = tmp_.path(), .capture_stdout = true,
                                 .capture_stderr = true});
    ASSERT_TRUE(agent.has_value()) << agent.error().Message();
    agent_ = std::move(*agent);
    // The agent's log line carries the chosen address in the attribute after the quoted message,
    // and the service is pointed at it.
    const std::regex listening("msg=\"api listening\" addr=(127\\.0\\.0\\.1:[0-9]+)");
    std::smatch m;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::regex_search(agentOut_, m, listening)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << agentOut_;
      // ReadSome returning false (the output closed or nothing arrived) fails SetUp, and so does
      // the ten-second deadline.
      ASSERT_TRUE(ReadSome(agent_->StdoutFd(), agentOut_, 100ms)) << agentOut_;
    }
    port_ = FreePort();
    auto modes = Process::Start(
        {PYLAR_MODES_BINARY, "-agent", "http://" + std::string(m[1]), "-run-dir",
         tmp_.Join("run"), "-mpv-socket", tmp_.Join("mpv.sock"), "-playlist",
         tmp_.Join("playlist.txt"), "-listen", "127.0.0.1:" + std::to_string(port_)},
        {.capture_stderr = true});
    ASSERT_TRUE(modes.has_value()) << modes.error().Message();
    modes_ = std::move(*modes);
    // The service is usable only once /state answers.
    ASSERT_TRUE(testutil::Eventually([&] { return Client().Get("/state") != nullptr; }));
  }
  // The service is killed outright, while the agent gets SIGINT and up to ten seconds to shut
  // down.
  void TearDown() override {
    if (modes_) (void)modes_->Signal(SIGKILL);
    if (agent_) {
      (void)agent_->Signal(SIGINT);
      (void)agent_->WaitFor(10s);
    }
  }

  // A new client per call, with short timeouts, so a hung service fails a check instead of
  // stalling the test.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2s);
    c.set_read_timeout(5s);
    return c;
  }

  // Waits for a player command line containing `what`.
  bool Command(const std::string& what) {
    // Succeeds once any line the player received contains what.
    return testutil::Eventually([&] {
      for (const auto& c : player_.Connections()) {
        if (c.find(what) != std::string::npos) return true;
      }
      return false;
    });
  }

  testutil::TempDir tmp_;
  // Members are built in declaration order, so tmp_ exists before player_ uses tmp_.Join for its
  // socket path.
  fakes::FakePlayer player_{tmp_.Join("mpv.sock")};
  std::unique_ptr<Process> agent_;
  std::unique_ptr<Process> modes_;
  std::string agentOut_;
  int port_ = 0;
};

TEST_F(ModesWithAgentTest, AgingBoardTestingAndBackToNormal) {
  auto c = Client();
  auto state = c.Get("/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  // The state before any request: normal mode, aging mode 1 and door recording off.
  EXPECT_EQ(state->body,
            "{\"mode\":\"normal\",\"aging_mode\":1,\"door_recording_enabled\":false,"
            "\"door_recording\":false}\n");

  auto aging = c.Post("/mode/aging?mode=1");
  ASSERT_TRUE(aging);
  EXPECT_EQ(aging->status, 204);
  // screen.claimed appears in the run directory once a mode other than normal holds the screen.
  EXPECT_TRUE(fs::exists(tmp_.Join("run/screen.claimed")));
  // The player is told to load the rasterised board for aging mode 1, replacing what it shows.
  ASSERT_TRUE(Command("\"loadfile\",\"" + tmp_.Join("run/mode-1.png") + "\",\"replace\""));
  const std::string board = [&] {
    std::ifstream in(tmp_.Join("run/mode-1.svg"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The mock MC300 answers, so its row is good; the mock cabinet has no
  // NovaStar cards.
  EXPECT_NE(board.find(">MC30</text><rect x=\"296\" y=\"297\" width=\"324\" height=\"36\" rx=\"3\" "
                       "fill=\"#238636\"/>"),
            std::string::npos)
      << board;
  // The SENDING row is drawn in red, while the MC300 row above is green.
  EXPECT_NE(board.find(">SENDING</text><rect x=\"296\" y=\"62\" width=\"158\" height=\"36\" "
                       "rx=\"3\" fill=\"#c93535\"/>"),
            std::string::npos);

  // The mock agent runs no manufacturing test.
  auto testing = c.Post("/mode/testing");
  ASSERT_TRUE(testing);
  EXPECT_EQ(testing->status, 502);
  // The agent's 404 is passed on as 502 with a body that starts with the agent's status line.
  EXPECT_EQ(testing->body.rfind("agent returned 404 Not Found: ", 0), 0u) << testing->body;
  // The failed start still switches to testing mode and sets aging_mode to 0.
  EXPECT_EQ(c.Get("/state")->body.substr(0, 33), "{\"mode\":\"testing\",\"aging_mode\":0,");
  // The 404 appears on the board. It is checked in both file names, since the board's name
  // alternates between writes.
  EXPECT_TRUE(testutil::Eventually([&] {
    for (const char* name : {"run/mode-0.svg", "run/mode-1.svg"}) {
      std::ifstream in(tmp_.Join(name));
      if (std::string(std::istreambuf_iterator<char>(in), {}).find(">HTTP 404 Not Found<") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  }));

  auto normal = c.Post("/mode/normal");
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->status, 204);
  // Returning to normal removes the claim file before the 204 answer arrives.
  EXPECT_FALSE(fs::exists(tmp_.Join("run/screen.claimed")));
  // The player is given back the playlist in a single loadlist command that replaces its screen.
  EXPECT_TRUE(Command("{\"command\":[\"loadlist\",\"" + tmp_.Join("playlist.txt") +
                      "\",\"replace\"]}\n"));

  auto wrong = c.Get("/mode/normal");
  ASSERT_TRUE(wrong);
  // A known path with the wrong method gets 405; an unknown path gets 404.
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(c.Get("/nothing")->status, 404);
  auto gesture = c.Post("/gesture?seconds=abc");
  ASSERT_TRUE(gesture);
  EXPECT_EQ(gesture->status, 400);
  // A seconds value that does not parse gets 400 with a plain-text reason.
  EXPECT_EQ(gesture->body, "invalid seconds\n");
}

}  // namespace
}  // namespace pylar::modes
