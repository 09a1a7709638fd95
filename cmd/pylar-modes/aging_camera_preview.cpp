// The aging camera over the shared camera preview component.
#include "cmd/pylar-modes/aging_camera.h"

#include "internal/base/channel.h"
#include "internal/manufacturingtest/camera_preview.h"

namespace pylar::modes {

namespace {

// Adapts the shared camera component to agingCameraHandle. nextFrame yields frame paths until
// Receive reports anything other than a value; stop forwards to the camera.
class previewHandle : public agingCameraHandle {
 public:
  std::optional<std::string> nextFrame() override {
    std::string path;
    if (frames.Receive(path) == base::Received::kValue) return path;
    return std::nullopt;
  }
  base::Status stop() override { return camera.Stop(); }

  manufacturingtest::FFmpegCamera camera;
  base::Receiver<std::string> frames;
};

}  // namespace

agingCameraStarter cameraPreviewStarter(base::Logger logger) {
  return [logger](const agingCameraMode& mode, const std::string& dir,
                  agingCameraReset reset) -> base::Result<std::shared_ptr<agingCameraHandle>> {
    auto h = std::make_shared<previewHandle>();
    // One frame is kept in dir, with no warm-up frames and a 10 s timeout.
    h->camera.Config = {.FFmpegPath = "",
                        .Device = mode.Device,
                        .Width = mode.Width,
                        .Height = mode.Height,
                        .FrameRate = mode.FrameRate,
                        .WarmupFrames = 0,
                        .Timeout = std::chrono::seconds(10)};
    h->camera.Logger = logger;
    // The agent resets the camera it is configured with.
    h->camera.ResetDevice = [reset](const base::Context& ctx, const std::string&) {
      return reset(ctx);
    };
    // Started with a background context, so the preview runs until stop rather than ending with a
    // caller's context.
    auto frames = h->camera.Start(base::Context::Background(), dir, 1);
    if (!frames) return base::Fail(frames.error());
    h->frames = *frames;
    return std::shared_ptr<agingCameraHandle>(h);
  };
}

}  // namespace pylar::modes
