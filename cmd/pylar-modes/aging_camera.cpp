// The aging board's camera preview. This build runs no camera of its own:
// the board's CAM badge reads FAIL and no picture is drawn.
#include "cmd/pylar-modes/app.h"

namespace pylar::modes {

void app::ensureAgingCamera(const agentStatus::cameraBlock&) {}

std::pair<std::string, std::string> app::agingCameraPreview() {
  std::lock_guard lock(cameraMu);
  return {agingPreviewURI, "FAIL"};
}

void app::stopAgingCamera() {
  std::lock_guard lock(cameraMu);
  agingPreviewURI.clear();
  agingPreviewAt = {};
}

}  // namespace pylar::modes
