// The camera preview's cutter of the MJPEG stream, checked against a
// straightforward cut of the whole stream at once.
//
// Input layout: the first byte picks the size of the reads the stream is
// handed over in (1 to 64 bytes, or all at once); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/manufacturingtest/jpeg_cutter.h"

namespace {

using pylar::manufacturingtest::CutJpegStream;
using pylar::manufacturingtest::JpegCutter;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Frames from FF D8 to the first FF D9 from the frame's third byte on.
std::vector<std::string> Reference(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t soi = s.find("\xFF\xD8");
    if (soi == std::string_view::npos) return out;
    std::size_t eoi = s.find("\xFF\xD9", soi + 2);
    if (eoi == std::string_view::npos) return out;
    out.emplace_back(s.substr(soi, eoi + 2 - soi));
    s.remove_prefix(eoi + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 65 == 0 ? size : data[0] % 65;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto got = CutJpegStream(stream, step);
  // Inputs stay far below the 4 MiB frame limit.
  check(!got.err);
  check(got.frames == Reference(stream));
  for (const auto& f : got.frames) {
    check(f.size() >= 4 && f.size() <= JpegCutter::kMaxFrame);
    check(f.compare(0, 2, "\xFF\xD8") == 0 && f.compare(f.size() - 2, 2, "\xFF\xD9") == 0);
  }
  return 0;
}
