// Reading the size of a PNG from its signature and IHDR chunk, without
// decoding the picture: how the captures check what ffmpeg handed back.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace pylar::base {

struct PNGHeader {
  std::int64_t width = 0;
  std::int64_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
};

// Checks the signature and the IHDR chunk (its length, fields and CRC) as
// Go's png.DecodeConfig does, with its texts: "unexpected EOF" (empty or
// cut short), "png: invalid format: not a PNG file", "png: invalid format:
// chunk out of order", "png: invalid format: bad IHDR length",
// "png: invalid format: non-positive dimension", "png: invalid format:
// invalid checksum", "png: unsupported feature: bit depth 3, color type 2".
Result<PNGHeader> DecodePNGHeader(std::string_view png);

}  // namespace pylar::base
