// What ffmpeg hands back as a capture is read only for its PNG header:
// any bytes must give a size or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/png_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header = pylar::base::DecodePNGHeader(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (header && (header->width <= 0 || header->height <= 0)) std::abort();
  return 0;
}
