#include "internal/cameracapture/capturer.h"

#include <chrono>

#include "internal/base/png_header.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"

namespace pylar::cameracapture {
namespace {

constexpr std::size_t kStderrKept = 500;
// Only keeps a runaway from filling memory; the text is cut far below it.
constexpr std::size_t kStderrLimit = 1 << 20;

}  // namespace

std::vector<std::string> CaptureArgs(const cameracapture::Config& c) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-f", "v4l2",
                                "-input_format", "mjpeg", "-video_size",
                                fmt::format("{}x{}", c.Width, c.Height), "-framerate",
                                std::to_string(c.FrameRate), "-i", c.Device};
  if (c.WarmupFrames > 0) {
    // The frame with index WarmupFrames (from 0) is the first one kept.
    args.push_back("-vf");
    args.push_back(fmt::format("select=gte(n\\,{})", c.WarmupFrames));
  }
  for (const char* a : {"-frames:v", "1", "-f", "image2pipe", "-vcodec", "png", "pipe:1"}) {
    args.emplace_back(a);
  }
  return args;
}

base::Result<remoteops::Capture> Capturer::CaptureCamera(const base::Context& ctx,
                                                         const std::string& camera_id) {
  if (camera_id != Config.ID) {
    return base::Fail(base::Errorf("camera {} is not configured", base::Quote(camera_id)));
  }
  auto timed = base::WithTimeout(ctx, Config.Timeout);
  std::vector<std::string> argv{Config.FFmpegPath};
  for (auto& a : CaptureArgs(Config)) argv.push_back(std::move(a));
  auto run = base::RunProgram(timed.ctx, argv,
                              {.stdout_limit = static_cast<std::size_t>(remoteops::kMaxUploadBytes),
                               .stderr_limit = kStderrLimit});
  const auto finished = std::chrono::system_clock::now();
  const bool ended = timed.ctx.Done();
  timed.cancel();
  if (run.out_limited) {
    return base::Fail(base::Errorf("camera {} produced {} bytes", camera_id, run.out.size()));
  }
  if (!run.status) {
    if (ended) {
      return base::Fail(base::Errorf("camera {} capture timed out after {}", camera_id,
                                     base::FormatDuration(Config.Timeout)));
    }
    std::string diag(base::TrimSpace(run.err));
    if (diag.size() > kStderrKept) diag = diag.substr(0, kStderrKept) + "...";
    return base::Fail(base::Error::WithCause(
        fmt::format("camera {} capture: {}: {}", camera_id, run.status.error().Message(), diag),
        run.status.error()));
  }
  if (run.out.empty()) {
    return base::Fail(base::Errorf("camera {} produced {} bytes", camera_id, run.out.size()));
  }
  auto header = base::DecodePNGHeader(run.out);
  if (!header) {
    return base::Fail(header.error().Wrap(fmt::format("camera {} produced invalid PNG", camera_id)));
  }
  return remoteops::Capture{.PNG = std::move(run.out),
                            .Display = 0,
                            .Width = header->width,
                            .Height = header->height,
                            .CapturedAt = finished,
                            .CameraID = camera_id};
}

}  // namespace pylar::cameracapture
