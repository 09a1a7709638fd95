#include "internal/manufacturingtest/camera_preview.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/atomic_file.h"
#include "internal/base/failure_run.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/thread.h"
#include "internal/base/ticker.h"
#include "internal/manufacturingtest/camera_preview_mode.h"
#include "internal/manufacturingtest/jpeg_cutter.h"

namespace pylar::manufacturingtest {

using base::Context;
using base::Duration;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTempSuffix = ".capture.jpg";
constexpr std::size_t kMaxOutputInError = 500;
// How long a stream whose output ended may take to exit by itself, so that
// its own status and diagnostics are reported rather than our kill.
constexpr Duration kExitAfterEndGrace = 1s;
constexpr std::size_t kFrameQueue = 2;
// Mode listings and diagnostics are small; a runaway one is cut off.
constexpr std::size_t kMaxCommandOutput = 1 << 20;
// What is kept of a stream's standard error, which it may write for hours.
constexpr std::size_t kMaxStderrKept = 64 * 1024;

class Signal {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool WaitFor(Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Diagnostics with surrounding white space removed, cut to 497 bytes and
// "..." when longer than 500.
std::string TrimOutput(std::string_view out) {
  std::string_view t = base::TrimSpace(out);
  if (t.size() > kMaxOutputInError) return std::string(t.substr(0, kMaxOutputInError - 3)) + "...";
  return std::string(t);
}

bool HaveV4L2Ctl() { return base::LookPath("v4l2-ctl").has_value(); }

struct CommandResult {
  Status status;
  bool timed_out = false;  // our limit ended it, not the preview's context
  std::string output;      // standard output, then standard error
};

// Runs a one-shot command under `limit`; the process group is killed when
// the limit runs out or the context ends.
CommandResult RunCommand(const Context& ctx, const std::vector<std::string>& argv,
                         Duration limit, const FFmpegCameraTiming& timing) {
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  base::RunResult r = base::RunProgram(limited, argv,
                                       {.stdout_limit = kMaxCommandOutput,
                                        .stderr_limit = kMaxCommandOutput,
                                        .kill_wait = timing.KillWait,
                                        .kill_signal = timing.KillSignal});
  CommandResult out{.status = r.status,
                    .timed_out = !r.status && !ctx.Done() && limited.Done(),
                    .output = std::move(r.out)};
  cancel();
  out.output += r.err;
  return out;
}

// A failed command in the words of the preview: the context's error when
// the preview is ending, a time-out, or the cause with the diagnostics.
Error DescribeFailure(std::string_view name, const Context& ctx, const CommandResult& r,
                      Duration limit) {
  if (auto e = ctx.Err()) return *e;
  if (r.timed_out) return base::Errorf("{} timed out after {}", name, base::FormatDuration(limit));
  std::string out = TrimOutput(r.output);
  if (out.empty()) return r.status.error().Wrap(name);
  return Error::WithCause(fmt::format("{}: {}: {}", name, r.status.error().Message(), out),
                          r.status.error());
}

bool IsVideoDevice(const std::string& device) { return device.starts_with("/dev/video"); }

// What the stream's reader and exit waiter hand to the stream loop.
struct StreamEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  std::optional<std::optional<Error>> output_end;  // set at the end; holds a read error
  std::optional<Status> exit;                      // the exit result
  std::string stderr_text;                         // complete once `exit` is set
  // When the newest frame arrived; the stall timer runs from it.
  Clock::time_point last_frame;
  // Whether a still is due. Frames that arrive while none is due are only
  // counted as a sign of life, so the stream loop wakes about once a still
  // rather than once a frame.
  std::function<bool()> wanted;

  void Notify() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
};

// Tells the stream's reader and exit waiter to let go of a process that
// outlives its kill, which is left to the background reaper: they end
// instead of waiting for it.
class LetGo {
 public:
  LetGo() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LetGo() {
    if (fd_ >= 0) ::close(fd_);
  }
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Set() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // Waits until `fd` has something to read (or its end); false once Set.
  bool Readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {fd_, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) return false;
      if (r < 0 || p[0].revents != 0) return true;  // the read tells what failed
    }
  }

 private:
  int fd_;
};

// Reads the stream until its end, offering each frame; frames that find
// the queue full are dropped.
void ReadFrames(int fd, const LetGo& let_go, StreamEvents& ev) {
  JpegCutter cutter;
  std::optional<Error> err;
  for (;;) {
    auto space = cutter.Space();
    if (!space) {
      err = space.error();
      break;
    }
    if (!let_go.Readable(fd)) break;
    ssize_t n = ::read(fd, space->data(), space->size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::FromErrno(errno, "read");
      break;
    }
    if (n == 0) break;
    cutter.Commit(static_cast<std::size_t>(n));
    while (auto frame = cutter.Next()) {
      std::lock_guard lock(ev.mu);
      ev.last_frame = Clock::now();
      if (ev.wanted() && ev.frames.size() < kFrameQueue) {
        ev.frames.emplace_back(reinterpret_cast<const char*>(frame->data()), frame->size());
        ev.cv.notify_all();
      }
    }
  }
  {
    std::lock_guard lock(ev.mu);
    ev.output_end = err;
  }
  ev.cv.notify_all();
}

}  // namespace

struct FFmpegCamera::Shared {
  mutable std::mutex mu;
  bool running = false;
  base::CancelFunc cancel;
  std::shared_ptr<Signal> finished;
  std::optional<Error> last_error;
};

namespace {

// One run of the preview, from Start to the end of its context. Everything
// it reads was copied at Start.
class PreviewTask {
 public:
  PreviewTask(const FFmpegCamera& cam, std::shared_ptr<FFmpegCamera::Shared> shared,
              std::string dir, int keep, bool streaming,
              std::shared_ptr<base::Channel<std::string>> out)
      : streaming_(streaming),
        cfg_(cam.Config),
        log_(cam.Logger),
        reset_(cam.ResetDevice),
        timing_(cam.Timing),
        shared_(std::move(shared)),
        dir_(std::move(dir)),
        keep_(keep),
        out_(std::move(out)),
        failures_(timing_.WarnEvery) {
    if (cfg_.Timeout <= Duration::zero()) cfg_.Timeout = kDefaultCameraTimeout;
  }

  void Run(const Context& ctx) {
    if (streaming_) {
      RunStreaming(ctx);
    } else {
      RunSnapshots(ctx);
    }
  }

 private:
  Clock::time_point Now() const { return timing_.Now ? timing_.Now() : Clock::now(); }

  std::string StillPath(std::uint64_t n) const {
    return fmt::format("{}/camera-{:02d}.jpg", dir_, n % static_cast<std::uint64_t>(keep_));
  }

  // `always` logs the failure whatever the run of failures says: a failed
  // reset is rare (at most one per reset interval) and asks for a person.
  void Report(const Error& err, bool always = false) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->last_error = err;
    }
    if (failures_.Failure(Now()) || always) {
      log_.Warn("camera preview capture failed; retrying", {{"err", err}});
    }
  }

  void Published(const std::string& path) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->last_error.reset();
    }
    if (std::uint64_t n = failures_.Success()) {
      log_.Info("camera preview capture recovered", {{"after_failures", n}});
    }
    out_->TrySend(path);
  }

  // --- snapshots ---

  void RunSnapshots(const Context& ctx) {
    base::Ticker tick(timing_.StillInterval);
    for (std::uint64_t n = 0;; ++n) {
      const std::string path = StillPath(n);
      if (auto st = Snapshot(ctx, path); st) {
        Published(path);
      } else if (!ctx.Done()) {
        Report(st.error());
      }
      if (base::WaitTick(ctx, {&tick}) == nullptr) return;
    }
  }

  Status Snapshot(const Context& ctx, const std::string& path) {
    const std::string temp = path + std::string(kTempSuffix);
    ::unlink(temp.c_str());
    Status st = IsVideoDevice(cfg_.Device) && HaveV4L2Ctl() ? SnapshotV4L2(ctx, temp)
                                                                    : SnapshotFFmpeg(ctx, temp);
    if (st && ::rename(temp.c_str(), path.c_str()) != 0) {
      st = Fail(base::PathErrorFromErrno("rename", temp, errno).Wrap("publish camera frame"));
    }
    ::unlink(temp.c_str());
    return st;
  }

  Status SnapshotV4L2(const Context& ctx, const std::string& temp) {
    std::vector<std::string> argv = {
        "v4l2-ctl", "--device", cfg_.Device,
        fmt::format("--set-fmt-video=width={},height={},pixelformat=MJPG", cfg_.Width, cfg_.Height),
        "--stream-mmap=4"};
    if (cfg_.WarmupFrames > 0) argv.push_back(fmt::format("--stream-skip={}", cfg_.WarmupFrames));
    argv.push_back("--stream-count=1");
    argv.push_back("--stream-to=" + temp);
    CommandResult r = RunCommand(ctx, argv, cfg_.Timeout, timing_);
    if (!r.status) return Fail(DescribeFailure("v4l2-ctl capture", ctx, r, cfg_.Timeout));
    struct stat st {};
    if (::stat(temp.c_str(), &st) != 0) {
      return Fail(base::PathErrorFromErrno("stat", temp, errno).Wrap("v4l2-ctl produced no frame"));
    }
    if (st.st_size == 0) return Fail(Error::New("v4l2-ctl produced an empty frame"));
    return {};
  }

  Status SnapshotFFmpeg(const Context& ctx, const std::string& temp) {
    std::vector<std::string> argv = {cfg_.FFmpegPath, "-hide_banner", "-loglevel", "error",
                                     "-f", "v4l2", "-input_format", "mjpeg",
                                     "-video_size", fmt::format("{}x{}", cfg_.Width, cfg_.Height),
                                     "-framerate", fmt::format("{}", cfg_.FrameRate),
                                     "-i", cfg_.Device};
    if (cfg_.WarmupFrames > 0) {
      argv.push_back("-vf");
      argv.push_back(fmt::format("thumbnail={}", cfg_.WarmupFrames + 1));
    }
    for (const char* a : {"-frames:v", "1", "-update", "1", "-y"}) argv.push_back(a);
    argv.push_back(temp);
    CommandResult r = RunCommand(ctx, argv, cfg_.Timeout, timing_);
    if (!r.status) return Fail(DescribeFailure("ffmpeg capture", ctx, r, cfg_.Timeout));
    return {};
  }

  // --- streaming ---

  void RunStreaming(const Context& ctx) {
    std::optional<CameraMode> previous;
    std::optional<Clock::time_point> last_reset;
    while (!ctx.Done()) {
      auto mode = Negotiate(ctx);
      if (!mode) {
        if (ctx.Done()) return;
        Report(mode.error());
      } else {
        if (!previous || *previous != *mode) {
          log_.Info("camera preview mode selected", {{"width", mode->Width},
                                                     {"height", mode->Height},
                                                     {"fps", mode->FPS},
                                                     {"pixel_format", mode->PixelFormat}});
          previous = *mode;
        }
        Error err = Stream(ctx, *mode);
        if (ctx.Done()) return;
        Report(err);
        if (err.Is(StallError()) && reset_ &&
            (!last_reset || Now() - *last_reset >= timing_.ResetInterval)) {
          ResetStalledDevice(ctx);
          last_reset = Now();
        }
      }
      if (!ctx.SleepFor(timing_.RetryDelay)) return;
    }
  }

  void ResetStalledDevice(const Context& ctx) {
    auto [reset_ctx, cancel] = base::WithTimeout(ctx, timing_.ResetTimeout);
    Status st = reset_(reset_ctx, cfg_.Device);
    cancel();
    if (!st) {
      Report(st.error().Wrap("reset stalled camera"), /*always=*/true);
    } else {
      log_.Info("stalled camera reset; reopening preview", {{"device", cfg_.Device}});
    }
  }

  Result<CameraMode> Negotiate(const Context& ctx) {
    const Duration limit = timing_.CommandTimeout;
    CommandResult listed =
        RunCommand(ctx, {"v4l2-ctl", "--device", cfg_.Device, "--list-formats-ext"}, limit, timing_);
    if (!listed.status) return Fail(DescribeFailure("list v4l2 camera modes", ctx, listed, limit));
    auto selected =
        SelectCameraMode(ParseCameraModes(listed.output), cfg_.Width, cfg_.Height, cfg_.FrameRate);
    if (!selected) return Fail(Error::New("camera exposes no MJPG capture modes"));
    CommandResult set = RunCommand(
        ctx,
        {"v4l2-ctl", "--device", cfg_.Device,
         fmt::format("--set-fmt-video=width={},height={},pixelformat={}", selected->Width,
                     selected->Height, selected->PixelFormat),
         "--get-fmt-video", "--get-parm"},
        limit, timing_);
    if (!set.status) return Fail(DescribeFailure("configure v4l2 camera mode", ctx, set, limit));
    auto applied = ParseAppliedMode(set.output);
    if (!applied) return Fail(applied.error().Wrap("verify v4l2 camera mode"));
    if (auto ok = CheckAppliedMode(*applied, *selected); !ok) return Fail(ok.error());
    return applied;
  }

  static const Error& StallError() {
    static const Error e = Error::New("v4l2 preview produced no frame");
    return e;
  }

  // Runs one stream until it fails or the context ends; returns why.
  Error Stream(const Context& ctx, const CameraMode& mode) {
    LetGo let_go;
    if (!let_go.ok()) return base::FromErrno(errno, "start v4l2 preview: eventfd");
    auto started = base::Process::Start(
        {"v4l2-ctl", "--device", cfg_.Device,
         fmt::format("--set-fmt-video=width={},height={},pixelformat={}", mode.Width, mode.Height,
                     mode.PixelFormat),
         "--stream-mmap=4", "--stream-to=-"},
        {.capture_stdout = true, .capture_stderr = true});
    if (!started) return started.error().Wrap("start v4l2 preview");
    // Shared with the reader and the exit waiter, which end before this
    // call returns.
    std::shared_ptr<base::Process> proc = std::move(*started);
    if (proc->StdoutFd() < 0) return Error::New("v4l2 preview stdout: no pipe");

    auto events = std::make_shared<StreamEvents>();
    StreamEvents& ev = *events;
    ev.last_frame = Clock::now();
    ev.wanted = [this] { return Now() >= next_still_; };  // called under ev.mu
    auto reader = base::StartThread(
        [events, proc, &let_go] { ReadFrames(proc->StdoutFd(), let_go, *events); });
    if (!reader) return reader.error().Wrap("start v4l2 preview");
    // Collects standard error until the process and its group are gone,
    // then reaps the process. A process left to the background reaper
    // ends the wait with ErrNotEnded.
    auto waiter = base::StartThread([events, proc, &let_go] {
      StreamEvents& ev = *events;
      std::string err_text;
      char buf[4096];
      while (let_go.Readable(proc->StderrFd())) {
        ssize_t n = ::read(proc->StderrFd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = kMaxStderrKept - std::min(kMaxStderrKept, err_text.size());
        err_text.append(buf, std::min(room, static_cast<std::size_t>(n)));
      }
      auto waited = proc->WaitFor(base::kKillWait);
      while (waited && !*waited) waited = proc->WaitFor(base::kKillWait);
      Status st = waited ? base::ExitStatus(**waited) : Status(Fail(waited.error()));
      {
        std::lock_guard lock(ev.mu);
        ev.stderr_text = std::move(err_text);
        ev.exit = st;
      }
      ev.cv.notify_all();
    });
    if (!waiter) {
      // The process is killed and reaped with its last holder, here.
      let_go.Set();
      reader->join();
      return waiter.error().Wrap("start v4l2 preview");
    }
    base::DoneHook hook = ctx.OnDone([events] { events->Notify(); });

    std::unique_lock lock(ev.mu);
    // Waits for the exit that the waiter reports, at most `limit`.
    auto wait_exit = [&](Duration limit) {
      return ev.cv.wait_for(lock, limit, [&] { return ev.exit.has_value(); });
    };
    auto kill = [&] {
      (void)proc->Signal(timing_.KillSignal);  // fails only once the process is reaped
      wait_exit(timing_.KillWait);
    };
    auto stop_gracefully = [&] {
      (void)proc->Signal(SIGINT);
      if (!wait_exit(timing_.StopGrace)) kill();
    };
    auto exit_error = [&] {
      const Status& st = *ev.exit;
      std::string err_text = TrimOutput(ev.stderr_text);
      if (!st) {
        if (err_text.empty()) return st.error().Wrap("v4l2 preview stopped");
        return Error::WithCause(
            fmt::format("v4l2 preview stopped: {}: {}", st.error().Message(), err_text),
            st.error());
      }
      if (err_text.empty()) return Error::New("v4l2 preview ended unexpectedly");
      return base::Errorf("v4l2 preview ended unexpectedly: {}", err_text);
    };

    std::optional<Error> result;
    auto stall_deadline = [&] { return ev.last_frame + cfg_.Timeout; };
    while (!result) {
      ev.cv.wait_until(lock, stall_deadline(), [&] {
        return ctx.Done() || !ev.frames.empty() || ev.output_end || ev.exit;
      });
      if (ctx.Done()) {
        stop_gracefully();
        result = *ctx.Err();
      } else if (!ev.frames.empty()) {
        std::string frame = std::move(ev.frames.front());
        ev.frames.pop_front();
        const auto now = Now();
        if (now < next_still_) continue;
        // Paced from the frame's arrival, not from the end of its write.
        next_still_ = now + timing_.StillInterval;
        lock.unlock();
        Status st = Publish(frame);
        lock.lock();
        if (!st) {
          kill();
          result = st.error();
        }
      } else if (ev.output_end && *ev.output_end) {
        Error read_err = **ev.output_end;
        kill();
        result = read_err.Wrap("read v4l2 MJPEG stream");
      } else if (ev.exit) {
        result = exit_error();
      } else if (ev.output_end) {
        if (wait_exit(kExitAfterEndGrace)) {
          result = exit_error();
        } else {
          kill();
          if (!ev.exit || *ev.exit) {
            result = Error::New("v4l2 MJPEG stream ended unexpectedly");
          } else {
            result = ev.exit->error().Wrap("v4l2 MJPEG stream ended");
          }
        }
      } else if (Clock::now() >= stall_deadline()) {
        stop_gracefully();
        result = Error::WithCause(
            fmt::format("{} for {}", StallError().Message(), base::FormatDuration(cfg_.Timeout)),
            StallError());
      }
    }
    // Both helpers end once the process and its group are gone; a process
    // stuck where no signal reaches it keeps them, and this task goes on.
    if (!ev.exit || !ev.output_end) {
      (void)proc->Signal(timing_.KillSignal);
      ev.cv.wait_for(lock, timing_.KillWait, [&] { return ev.exit && ev.output_end; });
    }
    const bool ended = ev.exit && ev.output_end;
    lock.unlock();
    hook.Reset();
    if (!ended) {
      log_.Warn("v4l2 preview did not end after SIGKILL; left to end in the background",
                {{"pid", proc->Pid()}, {"waited", base::FormatDuration(timing_.KillWait)}});
      proc->Abandon();
      let_go.Set();
    }
    waiter->join();
    reader->join();
    return *result;
  }

  Status Publish(const std::string& frame) {
    const std::string path = StillPath(stills_);
    auto st = base::WriteFileAtomic(
        path, frame, {.mode = 0640, .temp_suffix = std::string(kTempSuffix)});
    if (!st) {
      const auto* pe = st.error().As<base::PathError>();
      bool renaming = pe != nullptr && pe->Op() == "rename";
      return Fail(st.error().Wrap(renaming ? "publish camera frame" : "write camera frame"));
    }
    ++stills_;
    Published(path);
    return {};
  }

  bool streaming_;
  FFmpegCameraConfig cfg_;
  base::Logger log_;
  ResetDeviceFunc reset_;
  FFmpegCameraTiming timing_;
  std::shared_ptr<FFmpegCamera::Shared> shared_;
  std::string dir_;
  int keep_;
  std::shared_ptr<base::Channel<std::string>> out_;
  base::FailureRun failures_;
  // Streaming: stills published since Start, and when the next may be.
  std::uint64_t stills_ = 0;
  Clock::time_point next_still_{};
};

}  // namespace

FFmpegCamera::FFmpegCamera() : shared_(std::make_shared<Shared>()) {}

FFmpegCamera::~FFmpegCamera() { (void)Stop(); }

Result<base::Receiver<std::string>> FFmpegCamera::Start(const Context& ctx,
                                                        const std::string& dir, int keep) {
  if (keep < 1) {
    return Fail(base::Errorf("camera preview keep must be at least 1, got {}", keep));
  }
  if (auto st = base::MkdirAll(dir, 0750); !st) return Fail(st.error());
  std::lock_guard lock(shared_->mu);
  if (shared_->running) return Fail(Error::New("camera preview already running"));
  shared_->last_error.reset();
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  auto [send, recv] = base::MakeChannel<std::string>(1);
  auto finished = std::make_shared<Signal>();
  const bool streaming = IsVideoDevice(Config.Device) && HaveV4L2Ctl();
  auto task = std::make_shared<PreviewTask>(*this, shared_, dir, keep, streaming, send);
  // The task owns what it uses, so it may outlive a Stop that gave up
  // waiting, and this object too.
  auto thread = base::StartThread([task, task_ctx = task_ctx, send = send, finished] {
    task->Run(task_ctx);
    send->Close();
    finished->Set();
  });
  if (!thread) {
    cancel();
    return Fail(thread.error().Wrap("start camera preview"));
  }
  thread->detach();
  shared_->running = true;
  shared_->cancel = cancel;
  shared_->finished = finished;
  return recv;
}

Status FFmpegCamera::Stop() {
  std::shared_ptr<Signal> finished;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->running) return {};
    shared_->running = false;
    shared_->cancel();
    finished = std::move(shared_->finished);
  }
  if (!finished->WaitFor(Timing.StopWait)) return Fail(Error::New("camera preview did not stop"));
  return {};
}

std::optional<Error> FFmpegCamera::LastError() const {
  std::lock_guard lock(shared_->mu);
  return shared_->last_error;
}

}  // namespace pylar::manufacturingtest
