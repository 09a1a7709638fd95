// Door recording: the controller that decides from the agent's status when
// a clip runs, and the recorder that runs one ffmpeg per clip, publishes
// finished clips and keeps the clip directory within its limits.
//
// Locks: the controller's `mu` first, then the recorder's. A stop waits
// (a few seconds at most) under the controller's lock, so a door watch in
// that time waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/time_format.h"

namespace pylar::modes {

// Every wait, deferral and interval of the service is measured on the
// monotonic clock, which a step of the wall clock does not move.
using monoTime = std::chrono::steady_clock::time_point;

// The camera of one clip.
struct doorCameraSpec {
  std::string Device;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t FPS = 0;
};

// What the door watch reads from one agent status.
struct doorStatusView {
  bool CameraEnabled = false;
  bool CameraPresent = false;
  doorCameraSpec Camera;
  bool MC300Healthy = false;
  bool DoorReadingPresent = false;  // the first door_open reading exists
  bool DoorReadingValid = false;
  double DoorValue = 0;
  bool DiskValid = false;
  std::optional<double> DiskFreePercent;
};

// The recorder role.
class doorVideoRecorder {
 public:
  virtual ~doorVideoRecorder() = default;
  virtual bool Running() = 0;
  virtual base::Status Start(const doorCameraSpec& spec) = 0;
  virtual void Stop(std::string_view reason) = 0;
};

// The argument list of one clip, after the program path.
std::vector<std::string> doorFFmpegArgs(const doorCameraSpec& spec, base::Duration maxDuration,
                                        std::int64_t bitrate, const std::string& output);

// "door-20261214T165705.123456789Z.mkv" for a clip started at `t`.
std::string doorClipName(base::Time t);

// The size budget of one clip of `maxDuration` at `videoBitrate`.
std::int64_t maximumClipBytes(base::Duration maxDuration, std::int64_t videoBitrate);

// A device that may reach ffmpeg's command line: an absolute /dev path
// without ".." and not starting with "-".
bool safeCameraDevice(std::string_view device);

// One ffmpeg process per clip. Start must be called from a thread that
// lives as long as the program: the clip's ffmpeg gets SIGTERM when that
// thread ends (the parent-death signal follows the forking thread).
class ffmpegDoorRecorder : public doorVideoRecorder {
 public:
  explicit ffmpegDoorRecorder(base::LineLogger& log);
  // Stops a running clip and waits for the waiters.
  ~ffmpegDoorRecorder() override;

  std::string dir = "/var/lib/pylar-agent/door-recordings";
  std::string ffmpeg = "/usr/bin/ffmpeg";
  base::Duration maxDuration = std::chrono::minutes(5);
  std::int64_t videoBitrate = 1500000;
  std::int64_t maxFiles = 50;
  std::int64_t maxBytes = std::int64_t{1} << 30;
  // How long ffmpeg has after the interrupt, and how long we wait after the
  // kill before giving up on a child stuck in the kernel.
  base::Duration interruptGrace = std::chrono::seconds(3);
  base::Duration killWait = std::chrono::seconds(5);
  // A clip that ends without data this soon after it started counts as a
  // failed start.
  base::Duration earlyExit = std::chrono::seconds(2);
  // The clock of clip names; tests replace it.
  std::function<base::Time()> now = [] { return std::chrono::system_clock::now(); };

  bool Running() override;
  base::Status Start(const doorCameraSpec& spec) override;
  void Stop(std::string_view reason) override;

  std::int64_t maximumClipBytes() const;
  void prune(std::int64_t reserve);

 private:
  struct doneSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void close();
    bool waitFor(base::Duration d);
  };
  void wait(std::shared_ptr<base::Process> proc, std::string part, std::string final_path,
            std::shared_ptr<doneSignal> done, std::chrono::steady_clock::time_point started);

  base::LineLogger& log_;
  std::mutex mu;  // guards the fields below
  std::shared_ptr<base::Process> command;
  std::shared_ptr<doneSignal> done;
  std::string recordingPart;  // the ".part" path of the running clip
  std::optional<base::Error> failedAtOnce;
  int waiters = 0;
  std::condition_variable waitersDone;
};

class doorRecordingController {
 public:
  explicit doorRecordingController(base::LineLogger& log) : log_(log) {}

  bool enabled = false;
  base::Duration tail = std::chrono::seconds(15);
  double minFreePct = 5;
  std::unique_ptr<doorVideoRecorder> recorder;
  // The service's mode at this moment. When set, observe decides on it,
  // read under the controller's lock, instead of the mode it was given: a
  // change to aging or testing stops recording under the same lock, so no
  // clip starts after it.
  std::function<std::string()> liveMode;

  // One decision from one status; `st` is nullptr after a failed read.
  void observe(monoTime now, std::string_view mode, const doorStatusView* st);
  // Clears a pending stop and stops a running clip with `reason`.
  void stop(std::string_view reason);
  // A clip is being recorded at this moment.
  bool Running();

 private:
  base::LineLogger& log_;
  std::mutex mu;
  std::optional<monoTime> stopAt;
  std::optional<monoTime> retryAfter;
};

}  // namespace pylar::modes
