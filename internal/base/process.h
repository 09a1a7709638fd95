// Child processes started with a fixed argument list and no shell.
//
// Two forms share one way of starting a child:
//   - RunProgram: a one-shot program (ffmpeg grabbing one frame, v4l2-ctl listing
//     modes). Collects standard output and standard error in memory, both
//     read at once so that neither pipe can fill up and stall the child, and
//     returns when the child has ended. A size cap, a time limit and
//     cancellation through a Context each kill the child.
//   - Process::Start: a long-lived child (the camera preview's MJPEG stream,
//     a door-recording ffmpeg) that the caller reads from, signals and waits
//     for itself.
//
// Every child:
//   - gets argv exactly as given; argv[0] without a "/" is looked up on PATH
//     with LookPath before the fork;
//   - has standard input on /dev/null (unless ProcessOptions says otherwise);
//   - inherits none of our other descriptors (sockets, log files, serial
//     lines): everything above 2 is closed at exec;
//   - leads a process group of its own, so that killing it also kills what
//     it started, and a Ctrl-C on our terminal does not reach it;
//   - starts with no signals blocked and SIGPIPE, SIGINT, SIGTERM, SIGHUP,
//     SIGQUIT at their defaults;
//   - sees our environment with each ProcessOptions::env_add entry replacing
//     ours of the same name (glibc's getenv would find the first of two).
//
// Exit statuses read as Go prints them: "exit status 1", "signal: killed",
// "signal: interrupt (core dumped)". ExitStatus turns a wait status into
// that error, and RunProgram reports it in RunResult::status.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::base {

// ---------------------------------------------------------------------------
// Finding programs.

// Sentinels of LookPath, reachable with Error::Is.
const Error& ErrNotFound();  // "executable file not found in $PATH"
const Error& ErrDot();       // "cannot run executable found relative to current directory"

// The error of LookPath: `exec: "<name>": <cause>`.
class ExecError : public ErrorDetail {
 public:
  ExecError(std::string name, Error cause) : name_(std::move(name)), cause_(std::move(cause)) {}
  const std::string& Name() const { return name_; }
  std::string Message() const override;
  const Error* Cause() const override { return &cause_; }

 private:
  std::string name_;
  Error cause_;
};

// Finds an executable as Go's exec.LookPath does.
//   - A name with a "/" is checked as it stands (relative to the working
//     directory when relative) and returned unchanged.
//   - Otherwise each PATH entry is tried in order, an empty entry meaning
//     "."; the first regular file we may execute wins. A hit that is not an
//     absolute path fails with ErrDot (a program from the working directory
//     is never run by accident).
// Errors: `exec: "ffmpeg": executable file not found in $PATH`,
// `exec: "/x/y": stat /x/y: no such file or directory`,
// `exec: "/tmp": is a directory`, `exec: "/x": permission denied`.
Result<std::string> LookPath(std::string_view name);

// ---------------------------------------------------------------------------
// Exit statuses.

// A child that did not exit with status 0. Message: "exit status 3",
// "signal: killed", "signal: segmentation fault (core dumped)".
class ExitError : public ErrorDetail {
 public:
  explicit ExitError(int wait_status) : wait_status_(wait_status) {}
  // The raw status from waitpid (WIFEXITED, WEXITSTATUS, WTERMSIG apply).
  int WaitStatus() const { return wait_status_; }
  // The exit code, or -1 when a signal ended the child.
  int ExitCode() const;
  std::string Message() const override;

 private:
  int wait_status_;
};

// Nothing for a clean exit (status 0), otherwise an ExitError.
Status ExitStatus(int wait_status);

// How long a child may take to end after SIGKILL before its reaping is left
// to the background reaper. A child stuck in the kernel (ffmpeg or v4l2-ctl on
// a wedged USB camera) does not end on SIGKILL, and no caller may wait for
// it for ever.
inline constexpr Duration kKillWait = std::chrono::seconds(2);

// The cause when a child had not ended kill_wait after SIGKILL; RunProgram's
// status then reads "ffmpeg did not end 2s after SIGKILL".
const Error& ErrNotEnded();

// ---------------------------------------------------------------------------
// One-shot programs.

// The cause when RunProgram killed the child because an output grew past its cap;
// RunResult::status then reads "stdout exceeded 20971520 bytes".
const Error& ErrOutputLimit();

struct RunOptions {
  std::string dir{};                   // working directory; empty keeps ours
  std::vector<std::string> env_add{};  // "KEY=value", each replacing ours of that name
  // Caps on what is kept of each stream; 0 means no cap. The child is killed
  // as soon as a stream holds more than its cap; the bytes read until then
  // stay in the result (so the result is longer than the cap).
  std::size_t stdout_limit = 0;
  std::size_t stderr_limit = 0;
  // After the kill, how long the child may take to end and what it started
  // to let go of the pipes; past it RunProgram returns ErrNotEnded and the
  // background reaper reaps the child whenever it ends.
  Duration kill_wait = kKillWait;
  // The signal that kills the child's group. Tests give one that the child
  // ignores, as a child stuck in the kernel ignores SIGKILL.
  int kill_signal = SIGKILL;
};

struct RunResult {
  std::string out;  // standard output as the child wrote it
  std::string err;  // standard error
  // Nothing when the child exited with status 0. Otherwise, in this order of
  // precedence: the start failure (LookPath's error or "start <prog>: ..."),
  // a child that outlived its kill (ErrNotEnded), the cap (ErrOutputLimit,
  // wrapped as "stdout exceeded N bytes"), or the ExitError of the child
  // ("signal: killed" when the context ended it).
  Status status{};
  bool out_limited = false;  // stdout passed stdout_limit
  bool err_limited = false;  // stderr passed stderr_limit
  int wait_status = 0;       // raw waitpid status; 0 when the child never ran
};

// RunProgram runs argv to completion. When `ctx` ends first (give it a deadline for a
// time limit: WithTimeout(parent, 10s)), the child's process group is
// killed with SIGKILL and status reads "signal: killed"; as with Go's
// exec.CommandContext the caller tells a time-out apart by checking
// ctx.Err() (or the parent's) afterwards. After the child has ended, what
// is left of its process group is killed too, so a grandchild holding the
// pipes open cannot keep RunProgram waiting. Nor can a child that does not
// end on SIGKILL: RunProgram returns options.kill_wait after the kill.
//
// Blocks the calling thread; safe to call from several threads at once.
RunResult RunProgram(const Context& ctx, const std::vector<std::string>& argv,
              const RunOptions& options = {});

// ---------------------------------------------------------------------------
// Long-lived children.

struct ProcessOptions {
  std::string dir{};                   // working directory; empty keeps ours
  std::vector<std::string> env_add{};  // "KEY=value", each replacing ours of that name
  // Each standard stream is either inherited from us, connected to
  // /dev/null, or (output only) a pipe whose read end StdoutFd/StderrFd
  // returns. Capture wins over discard when both are set.
  bool capture_stdout = false;
  bool capture_stderr = false;
  bool discard_stdout = false;  // stdout on /dev/null
  bool discard_stderr = false;  // stderr on /dev/null
  bool stdin_null = true;       // otherwise inherited
  // Signal sent to the child when the thread that started it ends (Linux
  // PR_SET_PDEATHSIG follows the forking thread, not the process): start
  // such children from a thread that lives as long as the program.
  int parent_death_signal = 0;  // 0: none
};

// A started child. Signal, Wait, WaitFor and Stop may be called from
// different threads at once (one thread blocked in Wait while another
// signals is the usual pattern); a signal never reaches a recycled pid,
// because the child is reaped only under the same lock.
class Process {
 public:
  // Starts argv; fails without a child when the program cannot be found
  // (LookPath's error) or exec fails ("start /x: permission denied").
  static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                const ProcessOptions& options = {});
  // Runs `work` in a child made by fork without exec, for work that may
  // wait for ever or leave a library's process-wide state broken (Xlib on
  // a wedged X server): it ends with the child. The child is set up as
  // Start sets up its children, its descriptors above 2 closed before
  // `work` runs; it exits with what `work` returns (125 when it throws).
  // It has only the forking thread: `work` may use malloc and stdio, which
  // glibc keeps usable across the fork, but no lock another of our threads
  // may have held then (the logger's, a mutex shared between threads).
  // `name` is for the errors: "start <name>: fork: ...".
  static Result<std::unique_ptr<Process>> Fork(std::string_view name, const std::function<int()>& work,
                                               const ProcessOptions& options = {});
  // Kills (SIGKILL to the group) and reaps a child that is still running;
  // one that has not ended kKillWait after the kill is left to Abandon.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Read ends of the captured streams, or -1. Owned by the Process and
  // closed by its destructor; read them with ReadSome or poll.
  int StdoutFd() const { return out_fd_; }
  int StderrFd() const { return err_fd_; }

  // Sends `sig` to the child's process group. Fails with "process already
  // finished" once the child has been reaped.
  Status Signal(int sig);
  // Waits for the child to end; returns its wait status (see WIFEXITED and
  // ExitStatus). Later calls return the same status at once.
  Result<int> Wait();
  // Waits at most `limit`; nothing when the child still runs.
  Result<std::optional<int>> WaitFor(Duration limit);
  // Graceful stop: `first` (SIGINT for ffmpeg and v4l2-ctl) to the group,
  // then SIGKILL when the child has not ended after `grace`; returns the
  // wait status. A child that has already ended is just reaped; one that
  // has not ended kKillWait after SIGKILL is abandoned (ErrNotEnded).
  Result<int> Stop(int first, Duration grace);
  // Leaves the reaping of a child that has not ended to the background
  // reaper, one thread for all such children of the process, which reaps
  // each once it ends. Signal fails from here on, and Wait and WaitFor
  // return ErrNotEnded (a WaitFor that already waits on another thread
  // returns at once): the pid belongs to the reaper.
  void Abandon();

 private:
  Process() = default;
  // Start and Fork: the child runs `work` when set, else execs `program`.
  static Result<std::unique_ptr<Process>> Spawn(const std::string& name, const std::string& program,
                                                const std::vector<std::string>& argv,
                                                const std::function<int()>* work,
                                                const ProcessOptions& options);
  // Reaps the child when it has ended, waiting up to `limit` (or without
  // limit when nothing). Returns whether it has been reaped.
  Result<bool> Reap(std::optional<Duration> limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mu_;  // guards reaped_, abandoned_ and status_; held while signalling
  bool reaped_ = false;
  bool abandoned_ = false;  // reaped_ too: the background reaps it
  int status_ = 0;
};

// Reads what is available on `fd` into `out`, waiting at most `limit` for
// the first byte. Returns false at end of file.
bool ReadSome(int fd, std::string& out, Duration limit);

}  // namespace pylar::base
