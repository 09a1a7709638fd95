/*
 * Tests for process.h that start real programs (echo, sleep, sh, cat, env, yes) through
 * Process::Start, Process::Fork and RunProgram. They check output capture, Go-style exit texts,
 * signalling and waiting across threads, graceful stops, LookPath's search rules, abandonment to
 * the shared background reaper, descriptor isolation, process groups and environment replacement.
 * Where a kill or cancel must land only after the child is running, the test waits for a sign from
 * the child instead of sleeping: a line it prints or a marker file it creates. ReadAll and Msg
 * turn descriptors and statuses into strings for plain comparisons.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testutil/env.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/thread_limit.h"

namespace pylar::base {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;

// Appends until ReadSome returns false, which the header defines as end of file, so it returns
// only after every writer of the pipe has closed it.
std::string ReadAll(int fd) {
  std::string out;
  while (ReadSome(fd, out, 5s)) {
  }
  return out;
}

// Success maps to the empty string, so a clean exit can be expected as "" the way ExitTexts does
// for status 0.
std::string Msg(const Status& s) { return s ? "" : s.error().Message(); }

// The ofstream temporary is flushed and closed at the end of its statement, before chmod runs;
// chmod is not masked by umask, so the mode is exact.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(ProcessTest, RunsWithoutAShellAndCapturesOutput) {
  // A shell would expand the variable; a fixed argument list passes it as is.
  auto p = Process::Start({"echo", "$HOME;", "two"}, {.capture_stdout = true});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // echo joins its arguments with one space and adds a newline; "$HOME;" arriving literally shows
  // that no shell expanded it.
  EXPECT_EQ(ReadAll((*p)->StdoutFd()), "$HOME; two\n");
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

TEST(ProcessTest, MissingProgramIsAnErrorNotAChild) {
  auto p = Process::Start({"/nonexistent/program"});
  ASSERT_FALSE(p.has_value());
  // An absolute path skips LookPath, so the failure comes from exec and carries the "start"
  // prefix; a bare name fails in LookPath before any fork, with the "exec:" prefix.
  EXPECT_EQ(p.error().Message(), "start /nonexistent/program: no such file or directory");
  auto bare = Process::Start({"pylar-no-such-program"});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Message(),
            "exec: \"pylar-no-such-program\": executable file not found in $PATH");
}

TEST(ProcessTest, SignalsAndWaitsWithALimit) {
  auto p = Process::Start({"sleep", "30"}, {.dir = "/", .env_add = {"PYLAR_TEST=1"}});
  ASSERT_TRUE(p.has_value());
  // Against a 30s sleep, a 20ms WaitFor succeeds but holds no status, meaning the child still
  // runs.
  auto early = (*p)->WaitFor(20ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE((*p)->Signal(SIGTERM).has_value());
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st));
  EXPECT_EQ(WTERMSIG(*st), SIGTERM);
  // Once Wait has reaped the child, Signal refuses instead of signalling a pid that may have been
  // recycled.
  EXPECT_EQ(Msg((*p)->Signal(SIGTERM)), "process already finished");
}

TEST(ProcessTest, WaitOnOneThreadWhileAnotherSignals) {
  auto p = Process::Start({"sleep", "30"});
  ASSERT_TRUE(p.has_value());
  std::optional<int> seen;
  std::thread waiter([&] {
    auto st = (*p)->Wait();
    if (st) seen = *st;
  });
  // Gives the waiter time to block in Wait before the signal; the outcome is the same if it has
  // not yet started waiting.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*p)->Signal(SIGINT).has_value());
  waiter.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(Msg(ExitStatus(*seen)), "signal: interrupt");
  // The status is stored when reaped, so a second Wait returns it at once and equal to the
  // waiter's.
  auto again = (*p)->Wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *seen);
}

TEST(ProcessTest, StopInterruptsThenKills) {
  // sleep ends on the interrupt; the shell that ignores it (and its sleep,
  // which inherits the ignored disposition) needs the kill.
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"sh", "-c", "echo ready; exec sleep 30"}, "signal: interrupt"},
      {{"sh", "-c", "trap '' INT; echo ready; sleep 30; exit 0"}, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(c.argv, {.capture_stdout = true});
    ASSERT_TRUE(p.has_value());
    // The shell says when its trap is in place.
    std::string out;
    // Reads until "ready" shows up or the pipe ends; a SIGINT sent before the trap is set would
    // end the second shell with "signal: interrupt" instead of the expected kill.
    while (out.find("ready") == std::string::npos && ReadSome((*p)->StdoutFd(), out, 5s)) {
    }
    ASSERT_NE(out.find("ready"), std::string::npos);
    // In the first case the exec'd sleep is the child itself and dies on SIGINT within the grace;
    // in the second the shell ignores SIGINT, so SIGKILL follows after 500ms.
    auto st = (*p)->Stop(SIGINT, 500ms);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(Msg(ExitStatus(*st)), c.want) << c.argv.back();
  }
}

TEST(ProcessTest, DiscardedStreamsGoToDevNull) {
  auto p = Process::Start({"sleep", "30"}, {.discard_stdout = true, .discard_stderr = true});
  ASSERT_TRUE(p.has_value());
  // Each /proc/<pid>/fd link names what the descriptor is open on: stdin goes to /dev/null by
  // default (stdin_null) and the two discard options send stdout and stderr there too.
  const std::string fds = "/proc/" + std::to_string((*p)->Pid()) + "/fd/";
  for (const char* fd : {"0", "1", "2"}) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(fds + fd, ec), "/dev/null") << fd;
  }
}

TEST(ProcessTest, ParentDeathSignalFollowsTheStartingThread) {
  std::unique_ptr<Process> child;
  std::thread starter([&] {
    auto p = Process::Start({"sleep", "30"}, {.parent_death_signal = SIGTERM});
    if (p) child = std::move(*p);
  });
  // PR_SET_PDEATHSIG is tied to the forking thread, so the end of starter alone delivers SIGTERM
  // while this process keeps running.
  starter.join();  // the thread that forked ends: the child gets SIGTERM
  ASSERT_NE(child, nullptr);
  auto st = child->WaitFor(5s);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ(Msg(ExitStatus(**st)), "signal: terminated");
}

TEST(ProcessTest, ExitTexts) {
  struct Case {
    int wait_status;
    std::string want;
  } cases[] = {
      {0, ""},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGINT, "signal: interrupt"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {40, "signal: signal 40"},
  };
  // Wait statuses carry an exit code in bits 8 to 15 and a terminating signal in the low seven
  // bits, with 0x80 as the core-dump flag: 1 << 8 is exit 1, SIGSEGV | 0x80 a segfault with core,
  // and signal 40, having no name of its own here, is printed by number.
  for (const auto& c : cases) EXPECT_EQ(Msg(ExitStatus(c.wait_status)), c.want) << c.wait_status;
  auto st = ExitStatus(3 << 8);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<ExitError>(), nullptr);
  // As<ExitError> reaches the detail, and ExitCode decodes 3 from 3 << 8.
  EXPECT_EQ(st.error().As<ExitError>()->ExitCode(), 3);
}

TEST(LookPathTest, FindsAsGoDoes) {
  testutil::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  WriteFile(dir.Join("tool"), "#!/bin/sh\n", 0755);
  WriteFile(dir.Join("plain"), "data\n", 0644);
  ::mkdir(dir.Join("sub").c_str(), 0755);
  struct Case {
    std::string path_env;
    std::string name;
    std::string want;      // found path
    std::string want_err;  // or error text
  } cases[] = {
      {"/nonexistent:" + dir.path() + "/", "tool", dir.Join("tool"), ""},
      {dir.path(), "missing", "", "exec: \"missing\": executable file not found in $PATH"},
      {dir.path(), "plain", "", "exec: \"plain\": executable file not found in $PATH"},
      {"", "sh", "", "exec: \"sh\": executable file not found in $PATH"},
      {"/bin", dir.Join("tool"), dir.Join("tool"), ""},
      {"/bin", dir.Join("nope"), "",
       "exec: \"" + dir.Join("nope") + "\": stat " + dir.Join("nope") +
           ": no such file or directory"},
      {"/bin", dir.Join("plain"), "", "exec: \"" + dir.Join("plain") + "\": permission denied"},
      {"/bin", dir.Join("sub"), "", "exec: \"" + dir.Join("sub") + "\": is a directory"},
  };
  // The cases show that a nonexistent PATH entry is skipped, that a non-executable file and an
  // empty PATH both count as not found, and that names containing "/" are checked directly, each
  // with its own error: stat failure, permission denied or is a directory.
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path_env);
    auto got = LookPath(c.name);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_err);
    }
  }
  ScopedEnv path("PATH", dir.path());
  // Is finds the sentinel through the ExecError that wraps it as its cause.
  EXPECT_TRUE(LookPath("missing").error().Is(ErrNotFound()));
}

TEST(LookPathTest, RefusesAProgramFoundRelativeToTheWorkingDirectory) {
  testutil::TempDir dir;
  WriteFile(dir.Join("tool"), "#!/bin/sh\n", 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // Moving into dir makes an empty or "." PATH entry resolve to the tool written there.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // "::/bin" opens with empty entries, "." is the working directory outright, and "/bin:" ends
  // with an empty entry tried after /bin; each reaches dir/tool by a relative path, which LookPath
  // refuses with ErrDot.
  for (std::string entry : {"::/bin", ".", "/bin:"}) {
    ScopedEnv path("PATH", entry);
    auto got = LookPath("tool");
    ASSERT_FALSE(got.has_value()) << entry;
    EXPECT_EQ(got.error().Message(),
              "exec: \"tool\": cannot run executable found relative to current directory");
    EXPECT_TRUE(got.error().Is(ErrDot()));
  }
  ASSERT_EQ(::chdir(old), 0);
}

TEST(RunTest, ReadsBothStreamsAtOnce) {
  // 4 MiB on stdout and 200 KiB on stderr: reading one pipe after the other
  // would leave the child blocked on the full second pipe.
  auto r = RunProgram(Context::Background(),
               {"sh", "-c", "head -c 204800 /dev/zero >&2; head -c 4194304 /dev/zero; echo x >&2"});
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out.size(), 4194304u);
  // 204800 zero bytes plus "x\n" from the final echo make 204802.
  EXPECT_EQ(r.err.size(), 204802u);
  EXPECT_FALSE(r.out_limited);
}

TEST(RunTest, ExitStatusAndStandardError) {
  auto r = RunProgram(Context::Background(), {"sh", "-c", "echo oops >&2; echo half; exit 3"});
  EXPECT_EQ(Msg(r.status), "exit status 3");
  ASSERT_FALSE(r.status);
  ASSERT_NE(r.status.error().As<ExitError>(), nullptr);
  // Both streams are kept in full even though the child exited with a non-zero status.
  EXPECT_EQ(r.out, "half\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunTest, StartFailures) {
  auto missing = RunProgram(Context::Background(), {"/nonexistent/ffmpeg", "-i", "x"});
  EXPECT_EQ(Msg(missing.status), "start /nonexistent/ffmpeg: no such file or directory");
  auto bare = RunProgram(Context::Background(), {"pylar-no-such-program"});
  EXPECT_EQ(Msg(bare.status), "exec: \"pylar-no-such-program\": executable file not found in $PATH");
  auto empty = RunProgram(Context::Background(), {});
  // An empty argv fails before LookPath or fork, with "process" standing in the message where a
  // program name would go.
  EXPECT_EQ(Msg(empty.status), "start process: empty argument list");
}

TEST(RunTest, OutputCapKillsTheChild) {
  // yes writes forever; only the cap ends it, so the result also shows the kept bytes exceeding
  // the cap and a wait status that records a signal.
  auto r = RunProgram(Context::Background(), {"yes"}, {.stdout_limit = 100000});
  EXPECT_EQ(Msg(r.status), "stdout exceeded 100000 bytes");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(ErrOutputLimit()));
  EXPECT_TRUE(r.out_limited);
  EXPECT_GT(r.out.size(), 100000u);
  EXPECT_TRUE(WIFSIGNALED(r.wait_status));

  auto e = RunProgram(Context::Background(), {"sh", "-c", "yes >&2"}, {.stderr_limit = 1000});
  EXPECT_EQ(Msg(e.status), "stderr exceeded 1000 bytes");
  EXPECT_TRUE(e.err_limited);
}

TEST(RunTest, DeadlineAndCancellationKillTheWholeGroup) {
  // The shell's background sleep holds the pipes too: only killing the
  // group lets the run end.
  auto timed = WithTimeout(Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the pipes open after the foreground one dies; the run can end only
  // because the whole group is killed.
  auto r = RunProgram(timed.ctx, {"sh", "-c", "sleep 30 & sleep 30"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Msg(r.status), "signal: killed");
  // As in Go, the status alone reads "signal: killed"; ctx.Err() is what tells a time-out from
  // other kills.
  ASSERT_TRUE(timed.ctx.Err().has_value());
  EXPECT_TRUE(timed.ctx.Err()->Is(DeadlineExceeded()));

  // The cancel comes once the child is seen running, however late it is
  // scheduled.
  testutil::TempDir dir;
  const std::string running = dir.Join("running");
  auto cancel = WithCancel(Context::Background());
  std::thread canceller([&] {
    (void)testutil::Eventually([&] { return std::filesystem::exists(running); }, 20s);
    cancel.cancel();
  });
  auto c = RunProgram(cancel.ctx, {"sh", "-c", ": > \"$0\"; exec sleep 30", running});
  canceller.join();
  EXPECT_EQ(Msg(c.status), "signal: killed");

  // cancel.ctx was cancelled above, so RunProgram reports the context's error and starts nothing.
  auto done = RunProgram(cancel.ctx, {"true"});  // already cancelled: nothing starts
  EXPECT_EQ(Msg(done.status), "context canceled");
}

// A child that the kill does not end (as one stuck in the kernel on a wedged
// device): the kill is a signal it ignores. The run returns at its bound and
// the child is reaped in the background once it ends. The run is cancelled
// once the child is seen running, however late it is scheduled.
TEST(RunTest, AChildThatOutlivesItsKillIsLeftToTheBackground) {
  testutil::TempDir dir;
  const std::string fifo = dir.Join("release");
  const std::string running = dir.Join("running");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto cancel = WithCancel(Context::Background());
  std::thread canceller([&] {
    (void)testutil::Eventually([&] { return std::filesystem::exists(running); }, 20s);
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // $0 is the fifo and $1 the marker; the shell prints its pid, creates the marker, then blocks
  // opening the fifo for reading until a writer appears, while the SIGCONT kill signal leaves it
  // running.
  auto r = RunProgram(cancel.ctx, {"sh", "-c", "echo $$; : > \"$1\"; read x < \"$0\"", fifo, running},
                      {.kill_wait = 300ms, .kill_signal = SIGCONT});
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  // The run cannot return before kill_wait has passed after the kill.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(Msg(r.status), "sh did not end 300ms after SIGKILL");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().Is(ErrNotEnded()));
  // The pid comes from the shell's echo $$ line; kill(pid, 0) succeeding shows the process was
  // neither ended nor reaped.
  const pid_t pid = std::atoi(r.out.c_str());
  ASSERT_GT(pid, 0) << r.out;
  EXPECT_EQ(::kill(pid, 0), 0) << "the child still runs";

  // Let it end: nobody here waits for it, yet it does not stay a zombie.
  const int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ::close(w);
  EXPECT_TRUE(testutil::Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 30s));
}

// Whether `pid` is a child of ours not yet reaped (running or a zombie);
// WNOWAIT leaves a zombie for whoever reaps it.
bool Unreaped(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG, waitid returns 0 for a running child as well as an exited one, and fails once
  // the pid is no longer a child of ours to wait for; WNOWAIT keeps the zombie for the reaper.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Many children that outlive their kill at once: they share one thread of
// ours that waits for them, and each is reaped once it ends.
TEST(ProcessTest, AbandonedChildrenShareOneReaper) {
  constexpr int kChildren = 200;
  const int before = testutil::SettledThreadCount();
  ASSERT_GT(before, 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    auto p = Process::Start({"sleep", "30"});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    pids.push_back((*p)->Pid());
    (*p)->Abandon();
    // After Abandon the pid belongs to the reaper, so Signal refuses it.
    EXPECT_EQ(Msg((*p)->Signal(SIGKILL)), "process already finished");
  }
  // Two hundred abandoned children add at most one thread: the single shared reaper.
  EXPECT_LE(testutil::ThreadCount(), before + 1) << kChildren << " abandoned children";
  // They end, the last first; none is left a zombie.
  for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid) ::kill(*pid, SIGKILL);
  for (pid_t pid : pids) {
    EXPECT_TRUE(testutil::Eventually([&] { return !Unreaped(pid); }, 30s)) << pid;
  }
  // Once nothing is left to reap, the thread count falls back to the baseline.
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() <= before; }, 30s))
      << testutil::ThreadCount() << " threads once all are reaped, " << before << " before";
}

TEST(RunTest, AGrandchildLeftBehindDoesNotHoldTheRun) {
  auto start = std::chrono::steady_clock::now();
  // The shell exits right after echo while its background sleep holds the pipes; killing what
  // remains of the group lets the run return a clean status.
  auto r = RunProgram(Context::Background(), {"sh", "-c", "sleep 30 & echo done"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.status) << Msg(r.status);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunTest, ChildGetsNoDescriptorOfOursAndLeadsItsGroup) {
  // Neither a plain file nor a socket opened without close-on-exec reaches
  // the child.
  int file = ::open("/dev/null", O_RDONLY);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  for (int fd : {file, sv[0], sv[1]}) {
    // test -e exits 1 when /proc/self/fd has no entry for the descriptor number inside the child.
    auto r = RunProgram(Context::Background(), {"test", "-e", "/proc/self/fd/" + std::to_string(fd)});
    EXPECT_EQ(Msg(r.status), "exit status 1") << "descriptor " << fd << " was inherited";
  }
  ::close(file);
  ::close(sv[0]);
  ::close(sv[1]);

  // /proc/self/stat: pid (comm) state ppid pgrp ...
  auto r = RunProgram(Context::Background(), {"cat", "/proc/self/stat"});
  ASSERT_TRUE(r.status);
  // The command name may contain spaces or parentheses, so parsing starts after the last ')',
  // skipping it and the following space.
  std::istringstream in(r.out.substr(r.out.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0;
  in >> state >> ppid >> pgrp;
  // A process group id equal to the pid (the first field) means the child leads its own group.
  EXPECT_EQ(std::to_string(pgrp), r.out.substr(0, r.out.find(' ')));
  EXPECT_EQ(ppid, ::getpid());
}

// Work in a forked child writes to its captured output and exits with
// what it returns; it sees none of our descriptors, leads its group, and
// one that never returns is killed with its child.
TEST(ProcessTest, ForkRunsWorkInAChildOfItsOwn) {
  // Fork runs no exec, so only its explicit closing of descriptors above 2 can hide this one from
  // the work.
  const int file = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(file, 3);
  auto p = Process::Fork(
      "probe",
      [file] {
        // F_GETFD fails on a closed descriptor, giving "1"; the group test gives "1" for a leader;
        // the variable shows env_add applied in the child.
        const std::string text = std::to_string(::fcntl(file, F_GETFD) < 0) + " " +
                                 std::to_string(::getpgid(0) == ::getpid()) + " " +
                                 (std::getenv("PYLAR_FORK_TEST") ? std::getenv("PYLAR_FORK_TEST") : "-");
        // Returning 7 on a full write checks that the work's return value becomes the exit code.
        return ::write(1, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 7 : 1;
      },
      {.env_add = {"PYLAR_FORK_TEST=theirs"}, .capture_stdout = true});
  ::close(file);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(ReadAll((*p)->StdoutFd()), "1 1 theirs");
  auto status = (*p)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(Msg(ExitStatus(*status)), "exit status 7");

  // An exception escaping the work ends the child with exit status 125.
  auto thrown = Process::Fork("thrower", []() -> int { throw std::runtime_error("no"); });
  ASSERT_TRUE(thrown.has_value());
  status = (*thrown)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(Msg(ExitStatus(*status)), "exit status 125");

  auto stuck = Process::Fork("stuck", [] {
    for (;;) ::pause();
    return 0;
  });
  ASSERT_TRUE(stuck.has_value());
  auto none = (*stuck)->WaitFor(50ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // SIGKILL as the first signal with zero grace ends a child that pause would otherwise keep alive
  // for ever.
  status = (*stuck)->Stop(SIGKILL, 0s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(Msg(ExitStatus(*status)), "signal: killed");
}

TEST(RunTest, StandardInputIsEmpty) {
  // With stdin on /dev/null cat sees end of file at once and exits 0 with no output instead of
  // waiting on our terminal.
  auto r = RunProgram(Context::Background(), {"cat"});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out, "");
}

TEST(RunTest, AddedEnvironmentReplacesOurs) {
  ScopedEnv ours("PYLAR_PROCESS_TEST", "ours");
  // Of two entries with one name the later wins, and our own value is replaced rather than kept
  // alongside, so env prints one line for each name.
  auto r = RunProgram(Context::Background(), {"env"},
               {.env_add = {"PYLAR_PROCESS_TEST=first", "PYLAR_PROCESS_TEST=theirs",
                            "PYLAR_PROCESS_NEW=1"}});
  ASSERT_TRUE(r.status);
  std::istringstream lines(r.out);
  std::vector<std::string> ours_lines;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("PYLAR_PROCESS_")) ours_lines.push_back(line);
  }
  EXPECT_EQ(ours_lines, (std::vector<std::string>{"PYLAR_PROCESS_TEST=theirs",
                                                  "PYLAR_PROCESS_NEW=1"}));
  // dir "/" sets the child's working directory, so pwd prints "/".
  auto dir = RunProgram(Context::Background(), {"pwd"}, {.dir = "/"});
  EXPECT_EQ(dir.out, "/\n");
}

}  // namespace
}  // namespace pylar::base
