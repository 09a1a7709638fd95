#include "internal/screencapture/remote_capturer.h"

#include <chrono>

#include "internal/base/png_header.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/screencapture/png_encode.h"
#include "internal/screencapture/x11_screen.h"

namespace pylar::screencapture {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStderrKept = 512;
// ffmpeg's diagnostics are cut to 512 bytes anyway; this only keeps a
// runaway from filling memory.
constexpr std::size_t kStderrLimit = 1 << 20;

// `conn` is the connection that found no display (or why there is none);
// it is closed before ffmpeg opens its own.
base::Result<Screenshot> Fallback(std::int64_t display,
                                  base::Result<std::unique_ptr<XConnection>> conn,
                                  base::Duration limit) {
  if (display != 0) {
    return base::Fail(base::Errorf(
        "display {} is out of range; Xinerama reported no displays and only the "
        "primary-display fallback is available",
        display));
  }
  if (!conn) {
    return base::Fail(conn.error().Wrap("no active interactive displays found; connect to X display"));
  }
  const RootSize root = (*conn)->Root();
  conn->reset();
  if (root.width == 0 || root.height == 0) {
    return base::Fail(base::Errorf("no active interactive displays found; X root window is {}x{}",
                                   root.width, root.height));
  }
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) {
    return base::Fail(ffmpeg.error().Wrap("Xinerama reported no displays and ffmpeg x11grab fallback is unavailable"));
  }
  std::vector<std::string> argv{*ffmpeg};
  for (auto& a : FallbackArgs(root.width, root.height, DisplayName())) argv.push_back(std::move(a));
  auto timed = base::WithTimeout(base::Context::Background(), limit);
  auto run = base::RunProgram(timed.ctx, argv,
                              {.stdout_limit = static_cast<std::size_t>(kMaxPNGBytes),
                               .stderr_limit = kStderrLimit});
  timed.cancel();
  if (run.out_limited) {
    return base::Fail(base::Errorf("captured PNG is {} bytes; safety limit is {}", run.out.size(), kMaxPNGBytes));
  }
  if (!run.status) {
    if (auto err = timed.ctx.Err(); err && err->Is(base::DeadlineExceeded())) {
      return base::Fail(err->Wrap("ffmpeg x11grab fallback timed out"));
    }
    std::string_view diag = base::TrimSpace(run.err);
    if (diag.size() > kStderrKept) diag = diag.substr(0, kStderrKept);
    return base::Fail(base::Error::WithCause(
        fmt::format("ffmpeg x11grab fallback failed: {}: {}", run.status.error().Message(), diag),
        run.status.error()));
  }
  auto header = base::DecodePNGHeader(run.out);
  if (!header) return base::Fail(header.error().Wrap("decode ffmpeg screenshot metadata"));
  return Screenshot{.png = std::move(run.out),
                    .display = 0,
                    .width = header->width,
                    .height = header->height,
                    .captured_at = std::chrono::system_clock::now()};
}

}  // namespace

std::vector<std::string> FallbackArgs(std::int64_t width, std::int64_t height,
                                      const std::string& display_name) {
  return {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-video_size",
          fmt::format("{}x{}", width, height), "-i", display_name, "-frames:v", "1", "-f",
          "image2pipe", "-vcodec", "png", "pipe:1"};
}

base::Result<Screenshot> CaptureDisplay(std::int64_t display, base::Duration fallback_limit) {
  // One connection for the whole capture: the count, the bounds and the
  // grab see the same server state.
  auto conn = XConnection::Open();
  const std::vector<Rect> displays = conn ? (*conn)->ActiveDisplays() : std::vector<Rect>{};
  if (displays.empty()) return Fallback(display, std::move(conn), fallback_limit);
  if (display < 0 || display >= static_cast<std::int64_t>(displays.size())) {
    return base::Fail(base::Errorf("display {} is out of range; active displays: {}", display,
                                   displays.size()));
  }
  const Rect& bounds = displays[static_cast<std::size_t>(display)];
  // Encoding runs while the grabbed image is held, row by row: one raw
  // picture and one PNG in memory, never two raw copies.
  std::optional<base::Error> encode_error;
  std::string png;
  auto grabbed = (*conn)->Grab(bounds, [&](const GrabbedImage& img) -> base::Status {
    auto encoded = EncodePNG(img.width, img.height, img.row);
    if (!encoded) {
      encode_error = encoded.error();
    } else {
      png = std::move(*encoded);
    }
    return {};
  });
  if (!grabbed) return base::Fail(grabbed.error().Wrap(fmt::format("capture display {}", display)));
  if (encode_error) return base::Fail(encode_error->Wrap(fmt::format("encode display {} PNG", display)));
  if (static_cast<std::int64_t>(png.size()) > kMaxPNGBytes) {
    return base::Fail(base::Errorf("captured PNG is {} bytes; safety limit is {}", png.size(), kMaxPNGBytes));
  }
  return Screenshot{.png = std::move(png),
                    .display = display,
                    .width = bounds.width,
                    .height = bounds.height,
                    .captured_at = std::chrono::system_clock::now()};
}

base::Result<Screenshot> RemoteCapturer::PNG(std::int64_t display) {
  return CaptureDisplay(display, 10s);
}

base::Result<remoteops::Capture> RemoteCapturer::Capture(const base::Context&,
                                                         std::int64_t display) {
  auto shot = PNG(display);
  if (!shot) return base::Fail(shot.error());
  return remoteops::Capture{.PNG = std::move(shot->png),
                            .Display = shot->display,
                            .Width = shot->width,
                            .Height = shot->height,
                            .CapturedAt = shot->captured_at,
                            .CameraID = ""};
}

}  // namespace pylar::screencapture
