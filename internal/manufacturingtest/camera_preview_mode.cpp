/*
 * Turns `v4l2-ctl` format listings into MJPG camera modes, picks the mode nearest a wanted size
 * and rate, and checks the device's reply after that mode is set. ParseCameraModes feeds
 * SelectCameraMode. The reply to the set command goes through ParseAppliedMode, and
 * CheckAppliedMode compares the result with the selection.
 */
#include "internal/manufacturingtest/camera_preview_mode.h"

#include <charconv>
#include <cmath>
#include <regex>

#include "internal/base/quote.h"

namespace pylar::manufacturingtest {
namespace {

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;
constexpr int kDefaultFrameRate = 25;

// from_chars must consume the whole text, so "30.0x", an empty string or an out-of-range value all
// give nothing.
std::optional<double> ParseNumber(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int> ParseInt(const std::string& text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Lower is better. The terms are area ratio on a log scale, aspect difference weighted heavily,
// and rate difference, with 1000 off for an exact size. Wanted 1280x720 at 25: 640x480 at 30
// scores about 110 + 4444 + 10 = 4564, while 1280x720 at 30 scores 10 - 1000 = -990.
double Score(const CameraMode& m, int W, int H, int F) {
  const double w = m.Width, h = m.Height;
  double s = 100 * std::abs(std::log((w * h) / (double(W) * H))) +
             10000 * std::abs(w / h - double(W) / H) + 2 * std::abs(m.FPS - F);
  if (m.Width == W && m.Height == H) s -= 1000;
  return s;
}

}  // namespace

std::vector<CameraMode> ParseCameraModes(std::string_view text) {
  static const std::regex kFormat(R"(\[\d+\]:\s+'([^']+)')");
  static const std::regex kSize(R"(Size:\s+Discrete\s+(\d+)x(\d+))");
  static const std::regex kRate(R"(\(([0-9.]+)\s+fps\))");
  std::vector<CameraMode> modes;
  std::string format;
  // Width and height of the current size; 0 while none is set.
  int width = 0, height = 0;
  std::size_t pos = 0;
  // `<=` lets a last line without a newline be read; a trailing newline only adds an empty line
  // that matches nothing.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line(text.substr(pos, nl - pos));
    pos = nl + 1;
    std::smatch m;
    // A format line starts a new format and clears the size, so rate lines only count under a size
    // line of their own format.
    if (std::regex_search(line, m, kFormat)) {
      format = m[1];
      width = height = 0;
    } else if (std::regex_search(line, m, kSize)) {
      // An unparsable size leaves both at 0, so later rate lines are ignored until the next good
      // size.
      auto w = ParseInt(m[1]), h = ParseInt(m[2]);
      // A size too large to hold is no size the preview can use.
      width = w && h ? *w : 0;
      height = w && h ? *h : 0;
    } else if (format == "MJPG" && width > 0 && height > 0 && std::regex_search(line, m, kRate)) {
      auto fps = ParseNumber(m[1]);
      if (fps && *fps > 0) modes.push_back({format, width, height, *fps});
    }
  }
  return modes;
}

std::optional<CameraMode> SelectCameraMode(const std::vector<CameraMode>& modes, int width,
                                           int height, int frame_rate) {
  const int W = width < 1 ? kDefaultWidth : width;
  const int H = height < 1 ? kDefaultHeight : height;
  const int F = frame_rate < 1 ? kDefaultFrameRate : frame_rate;
  // The highest acceptable rate is 25% above the wanted one but at least one fps above it: 25
  // gives 31.25, so 30 qualifies, and 2 gives 3.
  const double ceiling = std::max(F + 1.0, 1.25 * F);
  auto usable = [](const CameraMode& m) {
    return m.PixelFormat == "MJPG" && m.Width > 0 && m.Height > 0 && m.FPS > 0;
  };
  using Filter = bool (*)(const CameraMode&, int, int, double);
  // Sets are tried from strictest to loosest, and the first with any usable mode decides; among
  // equal scores the earlier mode wins because the comparison is strict.
  const Filter sets[] = {
      [](const CameraMode& m, int W, int H, double R) {
        return m.Width == W && m.Height == H && m.FPS <= R;
      },
      [](const CameraMode& m, int, int, double R) { return m.FPS <= R; },
      [](const CameraMode&, int, int, double) { return true; },
  };
  for (Filter in_set : sets) {
    const CameraMode* best = nullptr;
    double best_score = 0;
    for (const auto& m : modes) {
      if (!usable(m) || !in_set(m, W, H, ceiling)) continue;
      double s = Score(m, W, H, F);
      if (best == nullptr || s < best_score) {
        best = &m;
        best_score = s;
      }
    }
    if (best != nullptr) return *best;
  }
  return std::nullopt;
}

base::Result<CameraMode> ParseAppliedMode(std::string_view text) {
  static const std::regex kSize(R"(Width/Height\s*:\s*(\d+)\s*/\s*(\d+))");
  static const std::regex kFormat(R"(Pixel Format\s*:\s*'([^']+)')");
  static const std::regex kRate(R"(Frames per second:\s*([0-9.]+))");
  const std::string s(text);
  std::smatch size, format, rate;
  // Each pattern takes its first match anywhere in the reply, not a match per line.
  if (!std::regex_search(s, size, kSize) || !std::regex_search(s, format, kFormat) ||
      !std::regex_search(s, rate, kRate)) {
    return base::Fail(base::Error::New("incomplete v4l2 mode response"));
  }
  auto w = ParseInt(size[1]), h = ParseInt(size[2]);
  if (!w || !h) return base::Fail(base::Error::New("incomplete v4l2 mode response"));
  auto fps = ParseNumber(rate[1]);
  if (!fps) {
    return base::Fail(base::Errorf("parse frame rate: invalid number {}", base::Quote(rate[1].str())));
  }
  return CameraMode{format[1], *w, *h, *fps};
}

// The rate is reported but not compared; only format and size must match.
base::Status CheckAppliedMode(const CameraMode& applied, const CameraMode& selected) {
  if (applied.PixelFormat == selected.PixelFormat && applied.Width == selected.Width &&
      applied.Height == selected.Height) {
    return {};
  }
  return base::Fail(base::Errorf(
      "v4l2 camera applied {}x{} {} {:.3f} fps, requested negotiated mode {}x{} {} {:.3f} fps",
      applied.Width, applied.Height, applied.PixelFormat, applied.FPS, selected.Width,
      selected.Height, selected.PixelFormat, selected.FPS));
}

}  // namespace pylar::manufacturingtest
