// The aging board's camera preview.
#include "cmd/pylar-modes/aging_camera.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "cmd/pylar-modes/app.h"
#include "internal/base/base64.h"
#include "internal/base/quote.h"
#include "internal/base/thread.h"

namespace pylar::modes {

namespace {

// At most 8 MiB (8,388,608 bytes) per frame; a larger file is dropped instead of being read into
// memory.
constexpr std::size_t kMaxFrameBytes = 8 << 20;

// Reads a whole frame file in 64 KiB chunks and retries reads interrupted by a signal. O_NOFOLLOW
// refuses a symlink as the last path component. It returns nothing when the open or a read fails,
// or when the total would pass the cap; an empty file yields an empty string, which the reader
// skips.
std::optional<std::string> readFrame(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The size is checked before appending, so the buffer never grows past the cap.
    if (n < 0 || data.size() + static_cast<std::size_t>(n) > kMaxFrameBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The preview's frame directory in the run directory. A link or a file
// planted under its name is replaced by a directory of our own, so that the
// frames never land where a link points.
base::Status frameDirectory(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a directory counts as a non-directory and is
  // unlinked; any error other than a missing path stops here.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (::unlink(path.c_str()) != 0) return base::Fail(base::PathErrorFromErrno("remove", path, errno));
  } else if (errno != ENOENT) {
    return base::Fail(base::PathErrorFromErrno("lstat", path, errno));
  }
  if (::mkdir(path.c_str(), 0755) != 0) return base::Fail(base::PathErrorFromErrno("mkdir", path, errno));
  return {};
}

}  // namespace

// Called with the camera block of each status. It stops the preview when the camera is disabled,
// absent or unnamed, or when the build has no starter (cameraPreviewStarter returns an empty
// function there). A running preview is kept only if its recorded mode equals the wanted one;
// otherwise the old preview is stopped and a new one started.
void app::ensureAgingCamera(const agentStatus::cameraBlock& cam) {
  if (!cam.Enabled || !cam.Present || cam.Device.empty() || !startAgingCamera) {
    stopAgingCamera();
    return;
  }
  // Zero or negative figures take defaults: Width 0, Height 1080, FrameRate 30 gives 1280x1080 at
  // 30.
  agingCameraMode mode{cam.Device, cam.Width > 0 ? static_cast<int>(cam.Width) : 1280,
                       cam.Height > 0 ? static_cast<int>(cam.Height) : 720,
                       cam.FrameRate > 0 ? static_cast<int>(cam.FrameRate) : 25};
  {
    std::lock_guard lock(cameraMu);
    if (agingCamera != nullptr &&
        agingCameraMode{agingCameraDevice, agingCameraWidth, agingCameraHeight,
                        agingCameraFrameRate} == mode) {
      return;
    }
  }
  // Runs outside cameraMu because stopAgingCamera takes that lock itself.
  stopAgingCamera();
  // Checked after stopping, so a rejected device leaves no preview running.
  if (!safeCameraDevice(mode.Device)) {
    log.Printf("start aging camera preview: invalid camera configuration: {}",
               base::Quote(mode.Device));
    return;
  }
  const std::string frames = runDir + "/aging-camera";
  if (auto made = frameDirectory(frames); !made) {
    log.Printf("start aging camera preview: {}", made.error().Message());
    return;
  }
  auto started = startAgingCamera(mode, frames,
                                  [this](const base::Context& ctx) { return requestCameraReset(ctx); });
  if (!started) {
    log.Printf("start aging camera preview: {}", started.error().Message());
    return;
  }
  std::shared_ptr<agingCameraHandle> camera = *started;
  std::optional<base::Error> refused;
  {
    // Locks are taken mu first, then cameraMu. If the mode has left aging while the camera
    // started, nothing is recorded and the camera is stopped below.
    std::shared_lock modeLock(mu);
    if (state.Mode == kAging) {
      std::lock_guard lock(cameraMu);
      // Started under the lock that the reader takes for all it does, so
      // that it finds its camera recorded or, refused, nothing of it.
      auto reader = base::StartThread([this, camera] {
        // Base64 encoding runs outside the lock. A frame is published only while this camera is
        // still the recorded one, so a reader outliving a replaced preview cannot overwrite the
        // newer picture.
        while (auto path = camera->nextFrame()) {
          auto data = readFrame(*path);
          if (!data || data->empty()) continue;
          std::string uri = "data:image/jpeg;base64," + base::Base64(*data);
          std::lock_guard lock(cameraMu);
          if (agingCamera != camera) continue;
          agingPreviewURI = std::move(uri);
          agingPreviewAt = clock();
        }
        // When the frames end, the shared state is cleared only if it still belongs to this
        // camera. The count of live readers drops under cameraMu.
        std::lock_guard lock(cameraMu);
        if (agingCamera == camera) {
          agingCamera.reset();
          agingCameraDevice.clear();
          agingCameraWidth = agingCameraHeight = agingCameraFrameRate = 0;
          agingCameraStartedAt = {};
          agingPreviewURI.clear();
          agingPreviewAt.reset();
        }
        --agingFrameReaders;
      });
      if (reader) {
        // The thread is detached, and its lifetime is tracked only through agingFrameReaders.
        reader->detach();
        agingCamera = camera;
        agingCameraDevice = mode.Device;
        agingCameraWidth = mode.Width;
        agingCameraHeight = mode.Height;
        agingCameraFrameRate = mode.FrameRate;
        agingCameraStartedAt = clock();
        agingPreviewURI.clear();
        agingPreviewAt.reset();
        ++agingFrameReaders;
        return;
      }
      refused = reader.error().Wrap("start frame reader");
    }
  }
  // The mode changed while the camera started, or it could have no reader;
  // the next board build tries again.
  if (refused) log.Printf("start aging camera preview: {}", refused->Message());
  // Stopping here ensures a camera that was never recorded is not left running.
  if (auto st = camera->stop(); !st) log.Printf("stop aging camera preview: {}", st.error().Message());
}

// Returns the preview URI and a state. It gives FAIL with no camera; OK while the last frame is at
// most 5 s old; WAIT during the first 10 s with no frame; FAIL otherwise. For example, a frame at
// 12 s asked for at 18 s is 6 s old and gives FAIL.
std::pair<std::string, std::string> app::agingCameraPreview() {
  std::lock_guard lock(cameraMu);
  if (agingCamera == nullptr) return {"", "FAIL"};
  const monoTime t = clock();
  if (agingPreviewAt) {
    if (t - *agingPreviewAt <= std::chrono::seconds(5)) return {agingPreviewURI, "OK"};
    return {"", "FAIL"};
  }
  if (t - agingCameraStartedAt < std::chrono::seconds(10)) return {"", "WAIT"};
  return {"", "FAIL"};
}

void app::stopAgingCamera() {
  std::shared_ptr<agingCameraHandle> camera;
  {
    std::lock_guard lock(cameraMu);
    camera = std::move(agingCamera);
    agingCamera.reset();
    agingCameraDevice.clear();
    agingCameraWidth = agingCameraHeight = agingCameraFrameRate = 0;
    agingCameraStartedAt = {};
    agingPreviewURI.clear();
    agingPreviewAt.reset();
  }
  if (camera == nullptr) return;
  // stop is called after cameraMu is released, so its wait does not hold the lock that the reader
  // and agingCameraPreview take.
  if (auto st = camera->stop(); !st) log.Printf("stop aging camera preview: {}", st.error().Message());
}

base::Status app::requestCameraReset(const base::Context& ctx) {
  // A context already cancelled or expired fails before any request is made.
  if (auto err = ctx.Err()) return base::Fail(*err);
  // No limit of its own: the context's deadline bounds the exchange.
  base::Duration limit{};
  if (auto deadline = ctx.Deadline()) {
    // Floored at 1 ms, so a deadline already passed still gives a positive limit instead of zero
    // or a negative one.
    limit = std::max<base::Duration>(std::chrono::milliseconds(1),
                                     std::chrono::duration_cast<base::Duration>(
                                         *deadline - base::Context::Clock::now()));
  }
  agentClient resetClient(agent, token, limit);
  auto answer = resetClient.Do(
      {.Method = "POST", .Path = "/diagnostics/camera/reset", .WithToken = true});
  if (!answer) return base::Fail(answer.error());
  if (answer->Success()) return {};
  // A non-success answer becomes an error carrying the status line and the trimmed, quoted body.
  return base::Fail(base::Errorf("agent camera reset returned {}: {}", answer->StatusLine,
                                 base::TrimSpace(quotedBody(answer->Body))));
}

}  // namespace pylar::modes
