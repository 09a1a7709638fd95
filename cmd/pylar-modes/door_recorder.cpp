/*
 * Builds ffmpeg command lines, clip names and size budgets, and runs door-camera clips. The
 * controller's observe turns each agent status into Start or Stop calls on a recorder.
 * ffmpegDoorRecorder runs one ffmpeg per clip into a ".part" file. A detached waiter thread per
 * clip reaps that ffmpeg, renames a non-empty part to its final ".mkv" name or removes an empty
 * one, and prunes old clips. The recorder's `mu` guards the running process, its done signal, the
 * part name, the failed-start error and the waiter count that the destructor waits on.
 */
#include "cmd/pylar-modes/door_recorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/atomic_file.h"
#include "internal/base/thread.h"

namespace pylar::modes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartSuffix = ".part";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Renders the spec as invalid-configuration errors show it, for example "{Device:/dev/video0
// Width:0 Height:720 FPS:25}"; the doubled braces print literal braces.
std::string specText(const doorCameraSpec& s) {
  return fmt::format("{{Device:{} Width:{} Height:{} FPS:{}}}", s.Device, s.Width, s.Height,
                     s.FPS);
}

}  // namespace

std::vector<std::string> doorFFmpegArgs(const doorCameraSpec& spec, base::Duration maxDuration,
                                        std::int64_t bitrate, const std::string& output) {
  // Integer division truncates: 1500000 gives 2000000, and 100001 gives 400004 / 3 = 133334. The
  // buffer is twice this rate, and the keyframe interval is two seconds of frames, so 50 at 25
  // FPS.
  const std::int64_t maxRate = bitrate * 4 / 3;
  // Kept as a double so that a fractional duration is rounded by the "-t" format below rather than
  // cut off.
  const double seconds = std::chrono::duration<double>(maxDuration).count();
  return {
      "-nostdin", "-hide_banner", "-loglevel", "warning", "-f", "v4l2", "-input_format", "mjpeg",
      "-video_size", fmt::format("{}x{}", spec.Width, spec.Height),
      "-framerate", std::to_string(spec.FPS),
      "-i", spec.Device,
      "-map", "0:v:0", "-an", "-vf", "format=yuv420p",
      "-c:v", "h264_v4l2m2m",
      "-b:v", std::to_string(bitrate),
      "-maxrate", std::to_string(maxRate),
      "-bufsize", std::to_string(2 * maxRate),
      "-g", std::to_string(2 * spec.FPS),
      // Correctly rounded: an exact half goes to the even neighbour.
      "-t", fmt::format("{:.0f}", seconds),
      "-f", "matroska", "-y", output,
  };
}

std::string doorClipName(base::Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder, which
  // is moved into range: -1 ns becomes second -1 with fraction 999999999.
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // gmtime_r gives UTC fields; tm_year counts from 1900 and tm_mon from 0, hence the offsets. The
  // fraction is always nine digits, so 5 ns prints as .000000005.
  return fmt::format("door-{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z.mkv", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::int64_t maximumClipBytes(base::Duration maxDuration, std::int64_t videoBitrate) {
  const double seconds = std::chrono::duration<double>(maxDuration).count();
  // Wraps as 64-bit two's-complement arithmetic instead of overflowing.
  const auto maxRate =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(videoBitrate) * 4) / 3;
  // Bits become bytes through the 0.125 factor, plus 5 % headroom: 5 minutes at 1500000 gives 300
  // * 2000000 * 0.125 * 1.05 = 78750000 bytes.
  return static_cast<std::int64_t>(seconds * static_cast<double>(maxRate) * 0.125 * 1.05);
}

bool safeCameraDevice(std::string_view device) {
  // The prefix also refuses relative paths and anything starting with "-" that ffmpeg would read
  // as an option; "/dev" alone fails it too.
  if (!device.starts_with("/dev/")) return false;
  // Walks every slash-separated component, empty ones included. `pos <= size` checks the component
  // after the last slash as well, so "/dev/.." is refused while "/dev/..x" passes.
  for (std::size_t pos = 0; pos <= device.size();) {
    std::size_t next = device.find('/', pos);
    if (next == std::string_view::npos) next = device.size();
    if (device.substr(pos, next - pos) == "..") return false;
    pos = next + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Recorder.

void ffmpegDoorRecorder::doneSignal::close() {
  // Set under `mu` so that a waitFor between its predicate check and its wait cannot miss the
  // notification; the flag stays set, so later waits return at once.
  std::lock_guard lock(mu);
  closed = true;
  cv.notify_all();
}

bool ffmpegDoorRecorder::doneSignal::waitFor(base::Duration d) {
  std::unique_lock lock(mu);
  // True when the clip ended within `d`, false on timeout.
  return cv.wait_for(lock, d, [&] { return closed; });
}

ffmpegDoorRecorder::ffmpegDoorRecorder(base::LineLogger& log) : log_(log) {}

ffmpegDoorRecorder::~ffmpegDoorRecorder() {
  // Waiter threads are detached and still use this object, so destruction blocks until each one
  // has decremented `waiters`, which is its last step.
  Stop("shutting down");
  std::unique_lock lock(mu);
  waitersDone.wait(lock, [&] { return waiters == 0; });
}

bool ffmpegDoorRecorder::Running() {
  std::lock_guard lock(mu);
  // A clip counts as running from its ffmpeg start until its waiter clears `command`.
  return command != nullptr;
}

std::int64_t ffmpegDoorRecorder::maximumClipBytes() const {
  return modes::maximumClipBytes(maxDuration, videoBitrate);
}

base::Status ffmpegDoorRecorder::Start(const doorCameraSpec& spec) {
  // Checked before anything touches the disk, so a bad spec creates no directory.
  if (spec.Device.empty() || spec.Width <= 0 || spec.Height <= 0 || spec.FPS <= 0 ||
      !safeCameraDevice(spec.Device)) {
    return base::Fail(base::Errorf("invalid camera configuration: {}", specText(spec)));
  }
  if (auto st = base::MkdirAll(dir, 0750); !st) {
    return base::Fail(st.error().Wrap("create recording directory"));
  }
  // Set whatever the umask, and also on a directory that was already there.
  if (::chmod(dir.c_str(), 0750) != 0) {
    return base::Fail(
        base::PathErrorFromErrno("chmod", dir, errno).Wrap("create recording directory"));
  }
  auto program = base::LookPath(ffmpeg);
  if (!program) return base::Fail(program.error().Wrap("find ffmpeg"));
  {
    // The clip before ended at once without data: that was a failed start.
    std::lock_guard lock(mu);
    // Taken out so that the failure is reported once; the next Start proceeds normally.
    if (failedAtOnce) {
      base::Error e = std::move(*failedAtOnce);
      failedAtOnce.reset();
      return base::Fail(e.Wrap("ffmpeg ended at once without data"));
    }
  }
  // Runs before the lock is taken, because prune locks `mu` itself for part files. The reserve of
  // one full clip makes room for the clip about to start.
  prune(maximumClipBytes());

  std::lock_guard lock(mu);
  // A second Start while a clip runs still prunes, but it fails here.
  if (command != nullptr) return base::Fail(base::Error::New("door camera recording already running"));
  // The name comes from the injectable `now`, so tests can fix it.
  const std::string final_path = (fs::path(dir) / doorClipName(now())).string();
  const std::string part = final_path + std::string(kPartSuffix);
  std::vector<std::string> argv{*program};
  auto args = doorFFmpegArgs(spec, maxDuration, videoBitrate, part);
  argv.insert(argv.end(), args.begin(), args.end());
  // Named before the file exists, so that no prune takes it.
  recordingPart = part;
  // Created here with its mode: ffmpeg truncates an existing output and
  // keeps its mode, where it would make a new one 0666 less the umask.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  // O_EXCL fails if a file of this name already exists, and fchmod sets 0640 whatever the umask
  // took away in open. On failure the part name is cleared, so prune may remove leftovers again.
  if (fd < 0 || ::fchmod(fd, 0640) != 0) {
    const int err = errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(part.c_str());
    }
    recordingPart.clear();
    return base::Fail(base::PathErrorFromErrno("open", part, err).Wrap("create recording file"));
  }
  ::close(fd);
  // The parent-death SIGTERM ends ffmpeg if the starting thread dies. That leaves the ".part" file
  // for the next Start's prune.
  auto proc = base::Process::Start(argv, {.discard_stdout = true,
                                          .discard_stderr = true,
                                          .stdin_null = true,
                                          .parent_death_signal = SIGTERM});
  if (!proc) {
    ::unlink(part.c_str());
    recordingPart.clear();
    return base::Fail(proc.error().Wrap("start ffmpeg"));
  }
  // Held shared so that Stop and the waiter can keep using the process after the recorder has
  // cleared `command`.
  command = std::shared_ptr<base::Process>(std::move(*proc));
  done = std::make_shared<doneSignal>();
  // The waiter gets its own copies of the process, paths and done signal, so it can finish even
  // after a newer clip replaced the fields; `started` measures the early-exit window.
  auto waiter = base::StartThread(&ffmpegDoorRecorder::wait, this, command, part, final_path,
                                  done, std::chrono::steady_clock::now());
  if (!waiter) {
    // Nobody would reap this ffmpeg or publish its clip: it goes at once,
    // and the start fails with nothing of it left.
    std::shared_ptr<base::Process> orphan = std::move(command);
    command.reset();
    done.reset();
    (void)orphan->Signal(SIGKILL);
    (void)orphan->WaitFor(killWait);
    ::unlink(part.c_str());
    recordingPart.clear();
    return base::Fail(waiter.error().Wrap("start recording waiter"));
  }
  // Counted under the same lock that the waiter must take first, so the destructor cannot see zero
  // while this waiter is pending.
  ++waiters;
  waiter->detach();
  log_.Printf("door camera recording started: {}", final_path);
  return {};
}

void ffmpegDoorRecorder::wait(std::shared_ptr<base::Process> proc, std::string part,
                              std::string final_path, std::shared_ptr<doneSignal> doneSig,
                              std::chrono::steady_clock::time_point started) {
  {
    // Start holds the lock until it has logged the clip, whose end is
    // logged after that.
    std::lock_guard lock(mu);
  }
  auto status = proc->Wait();
  // An error from Wait itself is folded into the same Status as a non-zero exit, so the code below
  // reads one value.
  base::Status exit = status ? base::ExitStatus(*status) : base::Status(base::Fail(status.error()));
  std::error_code ec;
  auto size = fs::file_size(part, ec);
  bool early = false;
  // Any written data is published whatever the exit status, so a partial clip from a killed ffmpeg
  // is kept.
  if (!ec && size > 0) {
    fs::rename(part, final_path, ec);
    if (ec) {
      log_.Printf("door camera recording publish failed: {}",
                  base::PathErrorFromErrno("rename", part, ec.value()).Message());
    } else {
      log_.Printf("door camera recording saved: {} ({} bytes)", final_path, size);
    }
  } else {
    fs::remove(part, ec);
    if (!exit) {
      log_.Printf("door camera recording failed: {}", exit.error().Message());
    } else {
      log_.Printf("door camera recording produced no data");
    }
    // Only an empty clip that ends within `earlyExit` counts as a failed start. A clean exit that
    // soon is turned into an error, so `exit.error()` is set whenever `early` is.
    early = std::chrono::steady_clock::now() - started < earlyExit;
    if (early && exit) exit = base::Fail(base::Error::New("no data written"));
  }
  {
    std::lock_guard lock(mu);
    // Cleared only if no newer clip has taken the fields; comparing the shared pointers identifies
    // this clip's process.
    if (command == proc) {
      command.reset();
      done.reset();
      recordingPart.clear();
    }
    if (early) failedAtOnce = exit.error();
  }
  // Signalled after the fields are cleared, so Running is already false when Stop returns.
  doneSig->close();
  // With no reserve, the limits apply to the finished clips as they now stand.
  prune(0);
  std::lock_guard lock(mu);
  --waiters;
  // The destructor may now proceed once the count reaches zero.
  waitersDone.notify_all();
}

void ffmpegDoorRecorder::Stop(std::string_view reason) {
  std::shared_ptr<base::Process> proc;
  std::shared_ptr<doneSignal> doneSig;
  {
    std::lock_guard lock(mu);
    // Copied out under the lock and used without it. The waiter needs `mu` to finish, so waiting
    // here while holding it would deadlock.
    proc = command;
    doneSig = done;
  }
  if (proc == nullptr) return;
  log_.Printf("stopping door camera recording: {}", reason);
  (void)proc->Signal(SIGINT);
  // Returns as soon as the waiter signals the end; SIGKILL is sent only after `interruptGrace` has
  // passed.
  if (doneSig->waitFor(interruptGrace)) return;
  (void)proc->Signal(SIGKILL);
  // Bounded: a child stuck in the kernel must not hold the render loop.
  if (!doneSig->waitFor(killWait)) {
    log_.Printf("door camera recording did not end {} after the kill", base::FormatDuration(killWait));
  }
}

void ffmpegDoorRecorder::prune(std::int64_t reserve) {
  struct recordingFile {
    std::string path;
    std::int64_t size = 0;
    fs::file_time_type modTime;
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<recordingFile> files;
  std::int64_t total = 0;
  // An iteration error ends the scan, and the files found so far are still pruned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code sec;
    auto st = e.symlink_status(sec);
    // symlink_status does not follow links, so symlinks and other non-regular entries are never
    // counted or removed.
    if (sec || !fs::is_regular_file(st)) continue;
    const std::string name = e.path().filename().string();
    if (endsWith(name, ".mkv.part")) {
      // Checked and removed under the lock: a clip that starts meanwhile
      // names its file there before its ffmpeg can create it.
      std::lock_guard lock(mu);
      if (e.path().string() != recordingPart) fs::remove(e.path(), sec);
      continue;
    }
    // Anything else, such as notes.txt, is left alone; stale parts were handled above.
    if (!endsWith(name, ".mkv")) continue;
    auto size = e.file_size(sec);
    if (sec) continue;
    auto mod = e.last_write_time(sec);
    if (sec) continue;
    files.push_back({e.path().string(), static_cast<std::int64_t>(size), mod});
    total += static_cast<std::int64_t>(size);
  }
  // Oldest first; stable_sort keeps directory order among equal times.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.modTime < b.modTime; });
  // A reserve keeps one slot and `reserve` bytes for the coming clip. With maxFiles 50, 49
  // finished clips may stay. A maxBytes of 131400 less a reserve of 131250 leaves 150 bytes, and a
  // reserve above maxBytes leaves 0.
  const std::int64_t fileLimit = reserve > 0 ? maxFiles - 1 : maxFiles;
  const std::int64_t byteLimit = std::max<std::int64_t>(0, maxBytes - reserve);
  std::size_t oldest = 0;
  std::int64_t count = static_cast<std::int64_t>(files.size());
  // Deletes oldest first until both limits hold: with 100-byte clips a, b and c and a limit of
  // 150, a and b go and c stays.
  while (oldest < files.size() && (count > fileLimit || total > byteLimit)) {
    // A remove that finds nothing returns false without an error, so ENOENT is supplied for the
    // log message. Pruning stops at the first failure.
    if (!fs::remove(files[oldest].path, ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      log_.Printf("remove old door recording: {}",
                  base::PathErrorFromErrno("remove", files[oldest].path, ec.value()).Message());
      return;
    }
    total -= files[oldest].size;
    --count;
    ++oldest;
  }
}

// ---------------------------------------------------------------------------
// Controller.

bool doorRecordingController::Running() {
  // Not under `mu`: a stop may wait there for seconds, and the recorder
  // guards itself. `recorder` is set at start and never replaced.
  return recorder != nullptr && recorder->Running();
}

void doorRecordingController::stop(std::string_view reason) {
  std::lock_guard lock(mu);
  // The pending tail deadline is dropped along with the clip, so none carries over to the next
  // one.
  stopAt.reset();
  if (recorder != nullptr && recorder->Running()) recorder->Stop(reason);
}

void doorRecordingController::observe(monoTime now, std::string_view mode,
                                      const doorStatusView* st) {
  std::lock_guard lock(mu);
  // When disabled or without a recorder, nothing is started or stopped.
  if (!enabled || recorder == nullptr) return;
  std::string live;
  if (liveMode) {
    // `live` owns the string, so `mode` stays valid after the call.
    live = liveMode();
    mode = live;
  }
  const bool usable = st != nullptr && mode == "normal" && st->CameraEnabled &&
                      st->CameraPresent && st->MC300Healthy && st->DoorReadingPresent &&
                      st->DoorReadingValid;
  // The agent leaves free_percent out when it is zero.
  const bool lowDisk =
      st != nullptr && st->DiskValid && st->DiskFreePercent.value_or(0) <= minFreePct;
  // Read once, so every branch below decides on the same answer.
  const bool running = recorder->Running();
  if (lowDisk || !usable) {
    stopAt.reset();
    if (running) recorder->Stop("camera or door state unavailable");
    return;
  }
  // Only exactly 0 is closed; any other value counts as open.
  if (st->DoorValue == 0) {
    if (!running) {
      stopAt.reset();
      return;
    }
    // Set once per closing. A door closed at 1 s with a 15 s tail stops at 16 s, unless an open
    // reading in between resets the deadline.
    if (!stopAt) stopAt = now + tail;
    if (now >= *stopAt) {
      recorder->Stop("door closed");
      stopAt.reset();
    }
    return;
  }
  stopAt.reset();
  // After a failed start, nothing is tried again before `retryAfter`: a failure at 0 s is retried
  // from 10 s, not at 9.999 s.
  if (running || (retryAfter && now < *retryAfter)) return;
  if (auto started = recorder->Start(st->Camera); !started) {
    log_.Printf("door camera recording did not start: {}", started.error().Message());
    retryAfter = now + std::chrono::seconds(10);
  }
}

}  // namespace pylar::modes
