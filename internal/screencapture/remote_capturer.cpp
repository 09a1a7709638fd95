#include "internal/screencapture/remote_capturer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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

// `found` is the root size from the connection that found no display, or
// why there was no connection.
base::Result<Screenshot> Fallback(std::int64_t display, const base::Result<RootSize>& found,
                                  base::Duration limit) {
  if (display != 0) {
    return base::Fail(base::Errorf(
        "display {} is out of range; Xinerama reported no displays and only the "
        "primary-display fallback is available",
        display));
  }
  if (!found) {
    return base::Fail(found.error().Wrap("no active interactive displays found; connect to X display"));
  }
  const RootSize root = *found;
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

// The X side of a capture runs in a child of its own (GrabInChild), which
// reports on its standard output with one of these tags and what follows:
constexpr char kFailed = 'E';       // the error text: the capture failed
constexpr char kNoConnection = 'O';  // the error text of the connection: the fallback decides
constexpr char kNoDisplay = 'R';    // "width height" of the root: the fallback takes it
constexpr char kPicture = 'P';      // "display width height\n" and the PNG
constexpr std::size_t kMaxMessageBytes = static_cast<std::size_t>(kMaxPNGBytes) + 256;

int Report(char tag, std::string_view text) {
  std::string out(1, tag);
  out.append(text);
  std::string_view left = out;
  while (!left.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Xlib waits for the server without a time limit, and the process-wide
// state of its extension libraries does not survive a connection that
// breaks in the middle of their calls: the child holding them is killed
// instead when the server does not answer in time.
int GrabInChild(std::int64_t display) {
  // One connection for the whole capture: the count, the bounds and the
  // grab see the same server state.
  auto conn = XConnection::Open();
  if (!conn) return Report(kNoConnection, conn.error().Message());
  const std::vector<Rect> displays = (*conn)->ActiveDisplays();
  if (displays.empty()) {
    const RootSize root = (*conn)->Root();
    return Report(kNoDisplay, fmt::format("{} {}", root.width, root.height));
  }
  if (display < 0 || display >= static_cast<std::int64_t>(displays.size())) {
    return Report(kFailed, fmt::format("display {} is out of range; active displays: {}", display,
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
  if (!grabbed) {
    return Report(kFailed, grabbed.error().Wrap(fmt::format("capture display {}", display)).Message());
  }
  if (encode_error) {
    return Report(kFailed, encode_error->Wrap(fmt::format("encode display {} PNG", display)).Message());
  }
  if (static_cast<std::int64_t>(png.size()) > kMaxPNGBytes) {
    return Report(kFailed, fmt::format("captured PNG is {} bytes; safety limit is {}", png.size(), kMaxPNGBytes));
  }
  conn->reset();
  return Report(kPicture, fmt::format("{} {} {}\n", display, bounds.width, bounds.height) + png);
}

}  // namespace

std::vector<std::string> FallbackArgs(std::int64_t width, std::int64_t height,
                                      const std::string& display_name) {
  return {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-video_size",
          fmt::format("{}x{}", width, height), "-i", display_name, "-frames:v", "1", "-f",
          "image2pipe", "-vcodec", "png", "pipe:1"};
}

base::Result<Screenshot> CaptureDisplay(std::int64_t display, base::Duration fallback_limit,
                                        base::Duration x_limit) {
  const std::string context = fmt::format("capture display {}", display);
  const auto deadline = std::chrono::steady_clock::now() + x_limit;
  auto child = base::Process::Fork("screen capture", [display] { return GrabInChild(display); },
                                   {.capture_stdout = true, .parent_death_signal = SIGKILL});
  if (!child) return base::Fail(child.error().Wrap(context));
  std::string out;
  bool whole = false;
  while (!whole && out.size() <= kMaxMessageBytes) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) break;
    whole = !base::ReadSome((*child)->StdoutFd(), out, left);
  }
  if (!whole) {
    child->reset();  // killed and reaped, or left to the background
    if (out.size() > kMaxMessageBytes) {
      return base::Fail(base::Errorf("{}: capture process wrote more than {} bytes", context, kMaxMessageBytes));
    }
    return base::Fail(base::Errorf("{}: X display {} did not answer within {}", context,
                                   base::Quote(DisplayName()), base::FormatDuration(x_limit)));
  }
  auto ended = (*child)->WaitFor(base::kKillWait);
  if (!ended || !*ended) {
    child->reset();
    return base::Fail(base::Errorf("{}: capture process did not end after its result", context));
  }
  if (auto st = base::ExitStatus(**ended); !st) return base::Fail(st.error().Wrap(context + ": capture process"));
  child->reset();

  const char tag = out.empty() ? '\0' : out[0];
  std::string_view rest = std::string_view(out).substr(out.empty() ? 0 : 1);
  switch (tag) {
    case kFailed:
      return base::Fail(base::Error::New(std::string(rest)));
    case kNoConnection:
      return Fallback(display, base::Fail(base::Error::New(std::string(rest))), fallback_limit);
    case kNoDisplay: {
      RootSize root;
      if (std::sscanf(std::string(rest).c_str(), "%d %d", &root.width, &root.height) != 2) break;
      return Fallback(display, root, fallback_limit);
    }
    case kPicture: {
      const auto nl = rest.find('\n');
      Screenshot shot;
      if (nl == std::string_view::npos ||
          std::sscanf(std::string(rest.substr(0, nl)).c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64,
                      &shot.display, &shot.width, &shot.height) != 3) {
        break;
      }
      out.erase(0, 1 + nl + 1);  // the PNG is kept once
      shot.png = std::move(out);
      shot.captured_at = std::chrono::system_clock::now();
      return shot;
    }
    default:
      break;
  }
  return base::Fail(base::Errorf("{}: capture process gave no result", context));
}

base::Result<Screenshot> RemoteCapturer::PNG(std::int64_t display) {
  return CaptureDisplay(display, 10s, 10s);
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
