#include "cmd/pylar-modes/door_recording.h"

#include "cmd/pylar-modes/app.h"
#include "cmd/pylar-modes/config.h"

namespace pylar::modes {

// The clip recorder itself is not part of this build yet: no clip ever
// starts, so there is never one to stop.
bool ffmpegDoorRecorder::Running() { return false; }

base::Status ffmpegDoorRecorder::Start(const doorCameraSpec&) {
  return base::Fail(base::Error::New("door camera recording is not available in this build"));
}

void ffmpegDoorRecorder::Stop(std::string_view) {}

std::int64_t ffmpegDoorRecorder::maximumClipBytes() const {
  return modes::maximumClipBytes(maxDuration, videoBitrate);
}

void doorRecordingController::observe(base::Time, std::string_view, const agentStatus*) {}

void doorRecordingController::stop(std::string_view reason) {
  std::lock_guard lock(mu);
  stopAt = {};
  if (recorder != nullptr && recorder->Running()) recorder->Stop(reason);
}

// Not under `mu`: a stop may wait there for seconds, and the recorder
// guards itself. `recorder` is set at start and never replaced.
bool doorRecordingController::Running() { return recorder != nullptr && recorder->Running(); }

}  // namespace pylar::modes

namespace pylar::modes {

// The door watch of normal mode; with no recorder there is nothing to watch
// for yet.
void app::monitorDoorRecording(base::Time) {}

}  // namespace pylar::modes
