// A screenshot of a 1920x1080 screen, timed as a whole operation: through
// our XShm path with libpng, and through `ffmpeg -f x11grab -frames:v 1`
// to PNG on standard output, both against the same private Xvfb showing
// the same signage-like picture. Goal: ours takes at most half of ffmpeg's
// time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef None
#undef Status

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/screencapture/remote_capturer.h"
#include "internal/testutil/xvfb.h"

namespace pylar::screencapture {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// The screen under test: a vertical gradient, coloured panels, blocks of
// "text" stripes and a noisy photo-like area, so that neither encoder gets
// a flat screen to compress.
class Screen {
 public:
  static Screen& Get() {
    static Screen screen;
    return screen;
  }
  bool ok() const { return painter_ != nullptr; }
  const std::string& display() const { return x_->display(); }

 private:
  Screen() {
    x_ = testutil::Xvfb::Start({"-screen", "0", "1920x1080x24"});
    if (x_ == nullptr) return;
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    painter_ = XOpenDisplay(x_->display().c_str());
    if (painter_ == nullptr) return;
    const int screen = DefaultScreen(painter_);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kWidth) * kHeight);
    std::uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint32_t r = static_cast<std::uint32_t>(20 + y * 60 / kHeight);
        std::uint32_t g = static_cast<std::uint32_t>(30 + y * 90 / kHeight);
        std::uint32_t b = static_cast<std::uint32_t>(80 + y * 120 / kHeight);
        if (x > 100 && x < 900 && y > 120 && y < 520) {  // panel with text lines
          r = g = b = 235;
          if ((y / 6) % 4 != 0 && ((x / 9) % 7) != 0 && ((x * 7 + y * 3) % 11) < 6) {
            r = g = b = 30;
          }
        } else if (x > 1000 && x < 1820 && y > 120 && y < 980) {  // photo-like area
          seed = seed * 1664525u + 1013904223u;
          const int n = static_cast<int>((seed >> 24) & 0x1f) - 16;
          r = static_cast<std::uint32_t>(std::clamp(
              128 + static_cast<int>(90 * std::sin(x / 70.0) * std::cos(y / 50.0)) + n, 0, 255));
          g = static_cast<std::uint32_t>(
              std::clamp(100 + static_cast<int>(80 * std::sin((x + y) / 90.0)) + n, 0, 255));
          b = static_cast<std::uint32_t>(
              std::clamp(90 + static_cast<int>(60 * std::cos(x / 40.0)) + n, 0, 255));
        } else if (y > 600 && y < 1000 && x > 100 && x < 900) {  // coloured tiles
          const int tile = (x / 100) + (y / 100);
          r = static_cast<std::uint32_t>((tile * 53) & 0xff);
          g = static_cast<std::uint32_t>((tile * 97) & 0xff);
          b = static_cast<std::uint32_t>((tile * 151) & 0xff);
        }
        pixels[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] =
            (r << 16) | (g << 8) | b;
      }
    }
    XImage* img = XCreateImage(painter_, DefaultVisual(painter_, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, 0);
    Window root = RootWindow(painter_, screen);
    GC gc = XCreateGC(painter_, root, 0, nullptr);
    XPutImage(painter_, root, gc, img, 0, 0, 0, 0, kWidth, kHeight);
    XFreeGC(painter_, gc);
    XSync(painter_, False);
    img->data = nullptr;  // owned by `pixels`
    XDestroyImage(img);
  }

  std::unique_ptr<testutil::Xvfb> x_;
  Display* painter_ = nullptr;  // kept open while the benchmarks run
};

void BM_OurXShmPNG(benchmark::State& state) {
  if (!Screen::Get().ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto shot = RemoteCapturer{}.PNG(0);
    if (!shot) {
      state.SkipWithError(shot.error().Message().c_str());
      return;
    }
    bytes = shot->png.size();
    benchmark::DoNotOptimize(shot->png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_OurXShmPNG)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_FfmpegX11grabPNG(benchmark::State& state) {
  if (!Screen::Get().ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  const std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-f",
                                      "x11grab", "-video_size", "1920x1080", "-i",
                                      Screen::Get().display(), "-frames:v", "1", "-f",
                                      "image2pipe", "-vcodec", "png", "pipe:1"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto run = base::RunProgram(base::Context::Background(), argv);
    if (!run.status) {
      state.SkipWithError((run.status.error().Message() + ": " + run.err).c_str());
      return;
    }
    bytes = run.out.size();
    benchmark::DoNotOptimize(run.out.data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FfmpegX11grabPNG)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace pylar::screencapture

BENCHMARK_MAIN();
