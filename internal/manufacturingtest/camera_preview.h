// The camera preview: a rolling set of JPEG stills from the cabinet's
// camera, at most one new still a second, each announced on a channel.
//
// It streams when the device is a "/dev/video" path and `v4l2-ctl` is on
// the search path at start: it negotiates an MJPEG mode, runs one long
// `v4l2-ctl --stream-to=-`, cuts the stream into frames and publishes one a
// second; a stream that stops delivering frames for `Timeout` is restarted
// and the device may be reset (at most every 30 s). Otherwise it takes one
// snapshot a second through `v4l2-ctl` or `ffmpeg`. No failure ends the
// preview: it is reported (LastError, and a rate-limited warning) and
// retried.
//
// Stills are "camera-%02d.jpg" (a counter modulo `keep`) in the directory
// given to Start, each written under its final name plus ".capture.jpg" and
// then renamed, so a reader never sees a partial file.
//
// Fill the fields, then Start and Stop from any thread.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/process.h"

namespace pylar::manufacturingtest {

// The agent configuration's default camera time-out, used when the
// configured one is not positive (a zero would stall every stream at once).
inline constexpr base::Duration kDefaultCameraTimeout = std::chrono::seconds(15);

struct FFmpegCameraConfig {
  std::string FFmpegPath;  // ffmpeg for snapshots
  std::string Device;      // video device path
  // Wanted size and rate; when streaming, values below 1 mean 1280x720 at 25.
  int Width = 0;
  int Height = 0;
  int FrameRate = 0;
  int WarmupFrames = 0;  // frames skipped before a snapshot (0 = none)
  // Limit of one snapshot command, and when streaming the longest gap
  // between frames before the stream counts as stalled.
  base::Duration Timeout{};
};

// The preview's fixed intervals. Tests shorten them and may set the clock
// that paces stills, resets and warnings.
struct FFmpegCameraTiming {
  base::Duration StillInterval = std::chrono::seconds(1);  // also the snapshot tick
  base::Duration RetryDelay = std::chrono::seconds(1);     // between streams
  base::Duration ResetInterval = std::chrono::seconds(30);
  base::Duration ResetTimeout = std::chrono::seconds(8);
  base::Duration CommandTimeout = std::chrono::seconds(5);  // mode listing and setting
  base::Duration StopGrace = std::chrono::milliseconds(1500);  // interrupt, then kill
  base::Duration StopWait = std::chrono::seconds(2);           // how long Stop waits
  // How long a killed program may take to end before it is left to end in
  // the background: one stuck in the kernel on a wedged USB camera does not
  // end on SIGKILL. Tests kill with a signal the fake ignores instead.
  base::Duration KillWait = base::kKillWait;
  int KillSignal = SIGKILL;
  base::Duration WarnEvery = std::chrono::minutes(1);
  std::function<std::chrono::steady_clock::time_point()> Now{};  // steady clock when empty
};

// Resets a stalled camera device; given the device path.
using ResetDeviceFunc = std::function<base::Status(const base::Context&, const std::string&)>;

class FFmpegCamera {
 public:
  FFmpegCameraConfig Config;
  base::Logger Logger;          // nothing is logged when it is the empty logger
  ResetDeviceFunc ResetDevice;  // no reset when empty
  FFmpegCameraTiming Timing;

  FFmpegCamera();
  // Stops a running preview (see Stop).
  ~FFmpegCamera();
  FFmpegCamera(const FFmpegCamera&) = delete;
  FFmpegCamera& operator=(const FFmpegCamera&) = delete;

  // Creates `dir` (mode 0750, parents included) and starts the preview
  // under a context derived from `ctx`. The channel has room for one path;
  // a path that finds it full is dropped. It is closed when the preview
  // task has ended, after its processes are gone. Fails with "camera
  // preview already running" until an earlier Start has been stopped, and
  // refuses a `keep` below 1. The fields are read here; later changes do
  // not reach a running preview.
  base::Result<base::Receiver<std::string>> Start(const base::Context& ctx,
                                                  const std::string& dir, int keep);
  // Cancels the preview and waits up to Timing.StopWait for it to end;
  // "camera preview did not stop" when it has not (it goes on ending by
  // itself). Does nothing when not started.
  base::Status Stop();
  // The last failure of the preview task, or nothing since the last still.
  std::optional<base::Error> LastError() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pylar::manufacturingtest
