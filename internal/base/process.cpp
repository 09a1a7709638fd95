#include "internal/base/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "internal/base/quote.h"
#include "internal/base/thread.h"

extern char** environ;

namespace pylar::base {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Go's path.Clean, enough for PATH entries joined with a program name.
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Go's findExecutable: a regular file we may execute.
Status FindExecutable(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return Fail(PathErrorFromErrno("stat", file, errno));
  if (S_ISDIR(st.st_mode)) return Fail(FromErrno(EISDIR));
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
  int err = errno;
  if (err != ENOSYS && err != EPERM) return Fail(FromErrno(err));
  if ((st.st_mode & 0111) != 0) return {};
  return Fail(FromErrno(EACCES));
}

Error MakeExecError(std::string_view name, const Error& cause) {
  return Error::Make<ExecError>(std::string(name), cause);
}

// The names of Go's syscall.Signal.String on Linux.
std::string SignalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return fmt::format("signal {}", sig);
}

std::string_view EnvName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Our environment with each added entry replacing ours of the same name;
// among added entries of one name the last wins.
std::vector<std::string> MergeEnv(const std::vector<std::string>& add) {
  auto replaced = [&](std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < add.size(); ++i) {
      if (EnvName(add[i]) == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!replaced(EnvName(entry), 0)) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < add.size(); ++i) {
    if (!replaced(EnvName(add[i]), i + 1)) env.push_back(add[i]);
  }
  return env;
}

// Makes `target` a copy of `src` that survives exec. Async-signal-safe.
bool Redirect(int src, int target) {
  if (src == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(src, target) == target;
}

// Children left to be reaped whenever they end, for want of a caller that
// waits for them. One thread waits for them all, each on a pidfd of its
// own, and ends when none is left: a child stuck in the kernel holds no
// caller, and many of them hold one thread. Each pid stays taken
// (unsignalled) until it is reaped.
struct Orphans {
  std::mutex mu;
  std::vector<pid_t> handed;  // not yet taken by the reaper
  bool reaping = false;       // the reaper's thread runs
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

Orphans& TheOrphans() {
  static auto* orphans = new Orphans();  // never destroyed: the reaper may outlive main
  return *orphans;
}

// Reaps `pid` when it has ended; waitpid's error (ECHILD) counts as reaped.
bool Reaped(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

void ReapOrphans() {
  Orphans& o = TheOrphans();
  struct Child {
    pid_t pid;
    int fd;  // its pidfd; -1 without one (an old kernel, no descriptor left)
  };
  std::vector<Child> children;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(o.mu);
      for (pid_t pid : o.handed) {
        children.push_back({pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))});
      }
      o.handed.clear();
      if (children.empty()) {
        o.reaping = false;
        return;
      }
    }
    // A child without a pidfd (an old kernel, no descriptor left) is looked
    // at once a second, as all are without a way to wake the reaper.
    fds.clear();
    if (o.wake >= 0) fds.push_back({o.wake, POLLIN, 0});
    const std::size_t first = fds.size();
    bool sweep = o.wake < 0;
    for (const Child& c : children) {
      fds.push_back({c.fd, POLLIN, 0});  // poll skips a negative one
      sweep = sweep || c.fd < 0;
    }
    if (::poll(fds.data(), fds.size(), sweep ? 1000 : -1) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      sweep = true;
    }
    if (o.wake >= 0) {
      std::uint64_t n;
      (void)!::read(o.wake, &n, sizeof n);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
      const Child c = children[i];
      if ((sweep || fds[first + i].revents != 0) && Reaped(c.pid)) {
        if (c.fd >= 0) ::close(c.fd);
      } else {
        children[kept++] = c;
      }
    }
    children.resize(kept);
  }
}

// Hands `pid` to the reaper, starting its thread when none runs. Without
// one (the system refuses threads) the children handed over are looked at
// again at each later hand-over.
void ReapLater(pid_t pid) {
  Orphans& o = TheOrphans();
  std::lock_guard lock(o.mu);
  o.handed.push_back(pid);
  if (o.reaping) {
    std::uint64_t one = 1;
    if (o.wake >= 0) (void)!::write(o.wake, &one, sizeof one);
    return;
  }
  if (auto t = StartThread(ReapOrphans)) {
    t->detach();
    o.reaping = true;
    return;
  }
  std::erase_if(o.handed, Reaped);
}

[[noreturn]] void ChildFail(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

// ---------------------------------------------------------------------------

const Error& ErrNotFound() {
  static const Error e = Error::New("executable file not found in $PATH");
  return e;
}

const Error& ErrDot() {
  static const Error e = Error::New("cannot run executable found relative to current directory");
  return e;
}

const Error& ErrNotEnded() {
  static const Error e = Error::New("process did not end after SIGKILL");
  return e;
}

const Error& ErrOutputLimit() {
  static const Error e = Error::New("output limit exceeded");
  return e;
}

std::string ExecError::Message() const {
  return "exec: " + Quote(name_) + ": " + cause_.Message();
}

Result<std::string> LookPath(std::string_view name) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (auto st = FindExecutable(file); !st) return Fail(MakeExecError(name, st.error()));
    return file;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "";
  if (!path.empty()) {
    std::size_t i = 0;
    while (i <= path.size()) {
      std::size_t j = path.find(':', i);
      if (j == std::string_view::npos) j = path.size();
      // Chosen in one expression: g++ 12 at -O3 warns falsely (-Wrestrict)
      // on assigning "." to an empty string here.
      const std::string dir = j > i ? std::string(path.substr(i, j - i)) : std::string(".");
      i = j + 1;
      std::string candidate = CleanPath(dir + "/" + file);
      if (FindExecutable(candidate)) {
        if (candidate.front() != '/') return Fail(MakeExecError(name, ErrDot()));
        return candidate;
      }
    }
  }
  return Fail(MakeExecError(name, ErrNotFound()));
}

// ---------------------------------------------------------------------------

int ExitError::ExitCode() const {
  return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
}

std::string ExitError::Message() const {
  std::string text;
  if (WIFEXITED(wait_status_)) {
    text = fmt::format("exit status {}", WEXITSTATUS(wait_status_));
  } else if (WIFSIGNALED(wait_status_)) {
    text = "signal: " + SignalName(WTERMSIG(wait_status_));
  } else {
    text = fmt::format("wait status {}", wait_status_);
  }
  if (WIFSIGNALED(wait_status_) && WCOREDUMP(wait_status_)) text += " (core dumped)";
  return text;
}

Status ExitStatus(int wait_status) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {};
  return Fail(Error::Make<ExitError>(wait_status));
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                const ProcessOptions& options) {
  if (argv.empty()) return Fail(Error::New("start process: empty argument list"));
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(found.error());
    program = *found;
  }
  return Spawn(argv[0], program, argv, nullptr, options);
}

Result<std::unique_ptr<Process>> Process::Fork(std::string_view name, const std::function<int()>& work,
                                               const ProcessOptions& options) {
  return Spawn(std::string(name), "", {}, &work, options);
}

Result<std::unique_ptr<Process>> Process::Spawn(const std::string& name, const std::string& program,
                                                const std::vector<std::string>& argv,
                                                const std::function<int()>* work,
                                                const ProcessOptions& options) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store = MergeEnv(options.env_add);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  rlimit fd_limit{};
  int max_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<int>(std::min<rlim_t>(fd_limit.rlim_cur, 1 << 20));
  }
  const bool need_null =
      options.stdin_null || (options.discard_stdout && !options.capture_stdout) ||
      (options.discard_stderr && !options.capture_stderr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int exec_pipe[2] = {-1, -1};  // reports a failed exec back to us
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, exec_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if ((options.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close_all();
    return Fail(FromErrno(err, "start " + name + ": pipe"));
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    close_all();
    return Fail(FromErrno(err, "start " + name + ": fork"));
  }
  if (pid == 0) {
    const int report = exec_pipe[1];
    ::setpgid(0, 0);
    if (options.parent_death_signal != 0) {
      ::prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
      if (::getppid() != parent) ::_exit(127);
    }
    // Sources are first moved above 2, so that redirecting one standard
    // stream can never overwrite the source of another.
    int null_fd = -1;
    if (need_null) {
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) ChildFail(report, errno);
      null_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    int out_src = out_pipe[1] >= 0 ? ::fcntl(out_pipe[1], F_DUPFD_CLOEXEC, 3)
                  : options.discard_stdout ? null_fd
                                           : -1;
    int err_src = err_pipe[1] >= 0 ? ::fcntl(err_pipe[1], F_DUPFD_CLOEXEC, 3)
                  : options.discard_stderr ? null_fd
                                           : -1;
    if ((options.stdin_null && !Redirect(null_fd, 0)) ||
        (out_src >= 0 && !Redirect(out_src, 1)) || (err_src >= 0 && !Redirect(err_src, 2))) {
      ChildFail(report, errno);
    }
    // No descriptor of ours above 2 survives the exec; the report pipe is
    // already close-on-exec and stays open until then.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) ChildFail(report, errno);
    if (work != nullptr) {
      environ = env.data();
      // No exec closes them: every descriptor above 2 goes now, the report
      // pipe with them, which tells the parent that the work runs.
      if (::close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < max_fd; ++fd) ::close(fd);
      }
      int code = 125;
      try {
        code = (*work)();
      } catch (...) {
      }
      ::_exit(code);
    }
    ::execve(program.c_str(), args.data(), env.data());
    ChildFail(report, errno);
  }
  CloseFd(exec_pipe[1]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(exec_pipe[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  CloseFd(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    CloseFd(out_pipe[0]);
    CloseFd(err_pipe[0]);
    return Fail(FromErrno(child_err, "start " + name));
  }
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = pid;
  p->out_fd_ = out_pipe[0];
  p->err_fd_ = err_pipe[0];
  return p;
}

Process::~Process() {
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    auto done = Reap(kKillWait);
    if (!done || !*done) Abandon();
  }
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

void Process::Abandon() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  reaped_ = true;
  abandoned_ = true;
  ReapLater(pid_);
}

Status Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return Fail(Error::New("process already finished"));
  // Until reaped under this lock the pid (and so the group id) stays ours.
  if (::kill(-pid_, sig) != 0 && ::kill(pid_, sig) != 0) return Fail(FromErrno(errno, "signal"));
  return {};
}

Result<bool> Process::Reap(std::optional<Duration> limit) {
  auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                        : std::chrono::steady_clock::time_point::max();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return true;
    }
    // Wait for the end without reaping, so that a concurrent Signal never
    // meets a recycled pid; the reaping itself happens under the lock.
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (limit ? WNOHANG : 0);
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != ECHILD) return Fail(FromErrno(errno, "wait"));
    if (r == 0 && info.si_pid == pid_) {
      std::lock_guard lock(mu_);
      if (!reaped_) {
        int status = 0;
        pid_t w;
        do {
          w = ::waitpid(pid_, &status, 0);
        } while (w < 0 && errno == EINTR);
        if (w < 0) return Fail(FromErrno(errno, "wait"));
        reaped_ = true;
        status_ = status;
      }
      return true;
    }
    if (r < 0) {  // ECHILD: another thread reaped it between our checks
      std::lock_guard lock(mu_);
      if (reaped_) return true;
      return Fail(FromErrno(ECHILD, "wait"));
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<int> Process::Wait() {
  auto done = Reap(std::nullopt);
  if (!done) return Fail(done.error());
  std::lock_guard lock(mu_);
  if (abandoned_) return Fail(ErrNotEnded());
  return status_;
}

Result<std::optional<int>> Process::WaitFor(Duration limit) {
  auto done = Reap(limit);
  if (!done) return Fail(done.error());
  if (!*done) return std::optional<int>();
  std::lock_guard lock(mu_);
  if (abandoned_) return Fail(ErrNotEnded());
  return std::optional<int>(status_);
}

Result<int> Process::Stop(int first, Duration grace) {
  (void)Signal(first);  // fails only when already reaped
  auto st = WaitFor(grace);
  if (!st) return Fail(st.error());
  if (st->has_value()) return **st;
  (void)Signal(SIGKILL);
  auto killed = WaitFor(kKillWait);
  if (!killed) return Fail(killed.error());
  if (killed->has_value()) return **killed;
  Abandon();
  return Fail(ErrNotEnded());
}

// ---------------------------------------------------------------------------

RunResult RunProgram(const Context& ctx, const std::vector<std::string>& argv,
              const RunOptions& options) {
  RunResult result;
  if (ctx.Done()) {
    result.status = Fail(*ctx.Err());
    return result;
  }
  auto started = Process::Start(argv, {.dir = options.dir,
                                       .env_add = options.env_add,
                                       .capture_stdout = true,
                                       .capture_stderr = true});
  if (!started) {
    result.status = Fail(started.error());
    return result;
  }
  Process& p = **started;
  int out_fd = p.StdoutFd();
  int err_fd = p.StderrFd();
  ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);
  // The child's end is seen on a pidfd; without one (old kernels) the loop
  // polls the child every 20 ms instead.
  // (glibc 2.36's pidfd_open wrapper is not declared for C++; call it directly.)
  int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, p.Pid(), 0));
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  DoneHook hook;
  if (wake_fd >= 0) {
    hook = ctx.OnDone([wake_fd] {
      std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    });
  }

  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  bool killed = false;
  bool ctx_killed = false;
  std::optional<Error> limit_error;
  // Once the child has ended or been killed, whatever still holds the pipes
  // gets a short while to let go.
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  auto kill_group = [&] {
    if (!killed) (void)p.Signal(options.kill_signal);
    killed = true;
    if (!drain_until) drain_until = std::chrono::steady_clock::now() + options.kill_wait;
  };
  auto read_into = [&](int fd, std::string& buf, bool& open, std::size_t limit, bool& limited,
                       const char* name) {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
        if (limit > 0 && buf.size() > limit) {
          limited = true;
          if (!limit_error) {
            limit_error = Error::WithCause(fmt::format("{} exceeded {} bytes", name, limit),
                                           ErrOutputLimit());
          }
          open = false;
          kill_group();
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      open = false;  // end of file or a read error
      return;
    }
  };

  while (out_open || err_open || !exited) {
    pollfd fds[4];
    int nfds = 0;
    int out_i = -1, err_i = -1, wake_i = -1, pid_i = -1;
    if (out_open) out_i = nfds, fds[nfds++] = {out_fd, POLLIN, 0};
    if (err_open) err_i = nfds, fds[nfds++] = {err_fd, POLLIN, 0};
    if (wake_fd >= 0 && !killed) wake_i = nfds, fds[nfds++] = {wake_fd, POLLIN, 0};
    if (pid_fd >= 0 && !exited) pid_i = nfds, fds[nfds++] = {pid_fd, POLLIN, 0};
    int timeout_ms = -1;
    if (pid_fd < 0 && !exited) timeout_ms = 20;
    if (wake_fd < 0 && !killed) timeout_ms = 20;
    if (drain_until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *drain_until - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      timeout_ms = timeout_ms < 0 ? static_cast<int>(left)
                                  : std::min(timeout_ms, static_cast<int>(left));
    }
    int r = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      if (out_i >= 0 && fds[out_i].revents != 0) {
        read_into(out_fd, result.out, out_open, options.stdout_limit, result.out_limited,
                  "stdout");
      }
      if (err_i >= 0 && err_open && fds[err_i].revents != 0) {
        read_into(err_fd, result.err, err_open, options.stderr_limit, result.err_limited,
                  "stderr");
      }
      if (wake_i >= 0 && fds[wake_i].revents != 0) {
        ctx_killed = !exited;
        kill_group();
      }
    }
    if (limit_error) {
      out_open = err_open = false;
    }
    if (!exited && (pid_fd < 0 || (pid_i >= 0 && r > 0 && fds[pid_i].revents != 0))) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(p.Pid()), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
          info.si_pid == p.Pid()) {
        exited = true;
        // Grandchildren left in the group must not outlive the run.
        (void)p.Signal(SIGKILL);
        if (!drain_until) drain_until = std::chrono::steady_clock::now() + options.kill_wait;
      }
    }
    if (wake_fd < 0 && !killed && ctx.Done()) {
      ctx_killed = !exited;
      kill_group();
    }
  }
  hook.Reset();
  if (wake_fd >= 0) ::close(wake_fd);
  if (pid_fd >= 0) ::close(pid_fd);
  if (!exited) {
    // The loop ends at the bound after the kill; a child that has not ended
    // by then is stuck where no signal reaches it.
    kill_group();
    const auto left = std::max(Duration::zero(), *drain_until - std::chrono::steady_clock::now());
    auto ended = p.WaitFor(left);
    if (ended && !ended->has_value()) {
      p.Abandon();
      result.status = Fail(Error::WithCause(
          fmt::format("{} did not end {} after SIGKILL", argv[0], FormatDuration(options.kill_wait)),
          ErrNotEnded()));
      return result;
    }
  }
  auto status = p.Wait();
  if (!status) {
    result.status = Fail(status.error());
    return result;
  }
  result.wait_status = *status;
  if (limit_error) {
    result.status = Fail(*limit_error);
  } else {
    result.status = ExitStatus(*status);
    // As Go does: a child that we interrupted yet exited cleanly still
    // reports why it was interrupted.
    if (result.status && ctx_killed && ctx.Err()) result.status = Fail(*ctx.Err());
  }
  return result;
}

bool ReadSome(int fd, std::string& out, Duration limit) {
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  int r = ::poll(&p, 1, ms);
  if (r <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace pylar::base
