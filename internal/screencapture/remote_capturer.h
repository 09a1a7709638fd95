// Screenshots for "screenshot/v1" commands: one display of the cabinet's X
// screen as PNG. The displays are those the server's Xinerama extension
// reports; when it reports none, ffmpeg's x11grab takes the whole root
// window as display 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time_format.h"
#include "internal/remoteops/command.h"
#include "internal/remoteops/handlers.h"

namespace pylar::screencapture {

// The largest PNG handed on, the largest an upload descriptor may take.
inline constexpr std::int64_t kMaxPNGBytes = remoteops::kMaxUploadBytes;

struct Screenshot {
  std::string png;
  std::int64_t display = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  base::Time captured_at{};  // when the PNG was ready
};

// Takes display `display` (0 = first). The X side (the displays, the grab
// and the encoding) runs in a child process, killed when it has not ended
// within `x_limit`: Xlib waits for a server without limit. Then
// `fallback_limit` bounds the ffmpeg fallback run. The remote capturer
// gives each 10 s.
//
// Errors: "display 2 is out of range; active displays: 2",
// "capture display 1: <X error>", "capture display 0: X display \":1\" did
// not answer within 10s", "capture display 0: capture process: signal:
// segmentation fault", "encode display 0 PNG: <libpng>",
// "captured PNG is N bytes; safety limit is 20971520", and those of the
// fallback: "display 1 is out of range; Xinerama reported no displays and
// only the primary-display fallback is available", "no active interactive
// displays found; connect to X display: ...", "no active interactive
// displays found; X root window is 0x0", "Xinerama reported no displays and
// ffmpeg x11grab fallback is unavailable: <LookPath>", "ffmpeg x11grab
// fallback timed out: context deadline exceeded", "ffmpeg x11grab fallback
// failed: exit status 1: <first 512 bytes of its standard error>",
// "decode ffmpeg screenshot metadata: <PNG header>".
base::Result<Screenshot> CaptureDisplay(std::int64_t display, base::Duration fallback_limit,
                                        base::Duration x_limit = std::chrono::seconds(10));

// The argument list of the fallback grab (after the program name).
std::vector<std::string> FallbackArgs(std::int64_t width, std::int64_t height,
                                      const std::string& display_name);

// The screen capturer of the remote-operations runner. Keeps no state;
// calls from several threads each run in a child of their own.
class RemoteCapturer : public remoteops::Capturer {
 public:
  // The context is not used: a capture is bounded by its own limits.
  base::Result<remoteops::Capture> Capture(const base::Context& ctx,
                                           std::int64_t display) override;
  // Does the work of Capture.
  base::Result<Screenshot> PNG(std::int64_t display);
};

}  // namespace pylar::screencapture
