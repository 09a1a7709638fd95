// Door recording: the controller that decides from the agent's status when
// a clip runs, and the ffmpeg recorder of the clips. Start-up fills the
// limits from the flags; the mode transitions stop a running clip.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cmd/pylar-modes/agent_status.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time_format.h"

namespace pylar::modes {

// The camera of one clip.
struct doorCameraSpec {
  std::string Device;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t FPS = 0;
};

// The recorder role.
class doorVideoRecorder {
 public:
  virtual ~doorVideoRecorder() = default;
  virtual bool Running() = 0;
  virtual base::Status Start(const doorCameraSpec& spec) = 0;
  virtual void Stop(std::string_view reason) = 0;
};

// One ffmpeg process per clip, published into `dir` and pruned to the
// file and byte limits.
class ffmpegDoorRecorder : public doorVideoRecorder {
 public:
  std::string dir;
  std::string ffmpeg;
  base::Duration maxDuration{};
  std::int64_t videoBitrate = 0;
  std::int64_t maxFiles = 0;
  std::int64_t maxBytes = 0;

  bool Running() override;
  base::Status Start(const doorCameraSpec& spec) override;
  void Stop(std::string_view reason) override;

  // The size budget of one clip (see maximumClipBytes in config.h).
  std::int64_t maximumClipBytes() const;

 private:
  std::mutex mu;
};

class doorRecordingController {
 public:
  bool enabled = false;
  base::Duration tail{};
  double minFreePct = 0;
  std::unique_ptr<doorVideoRecorder> recorder;

  // One decision from one status; `st` is nullptr after a failed read.
  void observe(base::Time now, std::string_view mode, const agentStatus* st);
  // Clears a pending stop and stops a running clip with `reason`.
  void stop(std::string_view reason);
  // A clip is being recorded at this moment.
  bool Running();

 private:
  std::mutex mu;
  base::Time stopAt{};
  base::Time retryAfter{};
};

}  // namespace pylar::modes
