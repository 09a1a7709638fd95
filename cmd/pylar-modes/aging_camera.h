// The aging board's live camera picture: one camera preview of the service's
// own, started by the board with the camera named in the agent's status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace pylar::modes {

// The mode a preview runs with, after defaults.
struct agingCameraMode {
  std::string Device;
  int Width = 0;
  int Height = 0;
  int FrameRate = 0;
  bool operator==(const agingCameraMode&) const = default;
};

// A started preview.
class agingCameraHandle {
 public:
  virtual ~agingCameraHandle() = default;
  // Waits for the path of the next frame; nothing once the preview has ended.
  virtual std::optional<std::string> nextFrame() = 0;
  // Stops the preview, waiting a little for it.
  virtual base::Status stop() = 0;
};

// Asks the agent to reset its camera.
using agingCameraReset = std::function<base::Status(const base::Context&)>;

// Starts a preview keeping one frame in `dir`.
using agingCameraStarter = std::function<base::Result<std::shared_ptr<agingCameraHandle>>(
    const agingCameraMode& mode, const std::string& dir, agingCameraReset reset)>;

// The shared camera preview component, logging through `logger`.
agingCameraStarter cameraPreviewStarter(base::Logger logger);

}  // namespace pylar::modes
