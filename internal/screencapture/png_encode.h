// PNG encoding of an opaque picture with libpng, row by row, so that the
// raw picture never needs a second copy in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"

namespace pylar::screencapture {

// Encodes a `width` x `height` 8-bit RGB picture with zlib's default
// compression level; `row(y, rgb)` fills `rgb` (3 * width bytes) with row y.
// Errors carry libpng's text: "encode PNG: Image width is zero in IHDR".
base::Result<std::string> EncodePNG(int width, int height,
                                    const std::function<void(int y, std::uint8_t* rgb)>& row);

}  // namespace pylar::screencapture
