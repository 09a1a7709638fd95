/*
 * Checks the start of a PNG byte string, namely the signature and then a first chunk that must be
 * IHDR with 13 bytes of data, and returns width, height, bit depth and color type. The checks run
 * in a fixed order, so the first problem found decides the error text. The CRC is checked last,
 * after every field has passed.
 */
#include "internal/base/png_header.h"

#include <zlib.h>

namespace pylar::base {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

// Big-endian read of four bytes starting at `at`; each byte goes through unsigned char so high
// bytes do not sign-extend. Callers ensure that at + 4 fits in `b`.
std::uint32_t Be32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

Error Format(std::string_view what) { return Errorf("png: invalid format: {}", what); }
Error Unsupported(std::string_view what) { return Errorf("png: unsupported feature: {}", what); }

// Lists the bit depths allowed for each color type and rejects any other type; for example, depth
// 3 with color 2 fails.
bool ValidDepth(int depth, int color) {
  switch (color) {
    case 0:  // grey
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:  // palette
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:  // RGB
    case 4:  // grey + alpha
    case 6:  // RGBA
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

}  // namespace

Result<PNGHeader> DecodePNGHeader(std::string_view png) {
  const Error eof = Error::New("unexpected EOF");
  if (png.size() < kSignature.size()) return Fail(eof);
  if (png.substr(0, kSignature.size()) != kSignature) return Fail(Format("not a PNG file"));
  // Chunk: length (4), type (4), data, CRC over type and data (4).
  std::string_view rest = png.substr(kSignature.size());
  if (rest.size() < 8) return Fail(eof);
  const std::uint32_t length = Be32(rest, 0);
  // Tested before the type, so an oversized length reports "bad chunk length" even when the chunk
  // is not IHDR.
  if (length > 0x7fffffff) return Fail(Format("bad chunk length"));
  if (rest.substr(4, 4) != "IHDR") return Fail(Format("chunk out of order"));
  if (length != 13) return Fail(Format("bad IHDR length"));
  // The 8 bytes of length and type plus 13 bytes of data must be present before any field is read.
  if (rest.size() < 8 + 13) return Fail(eof);
  std::string_view data = rest.substr(8, 13);
  if (data[10] != 0) return Fail(Unsupported("compression method"));
  if (data[11] != 0) return Fail(Unsupported("filter method"));
  if (data[12] != 0 && data[12] != 1) return Fail(Format("invalid interlace method"));
  // Cast to signed 32 bits, so 0x80000000 becomes negative and fails the check below.
  const auto w = static_cast<std::int32_t>(Be32(data, 0));
  const auto h = static_cast<std::int32_t>(Be32(data, 4));
  if (w <= 0 || h <= 0) return Fail(Format("non-positive dimension"));
  const int depth = static_cast<unsigned char>(data[8]);
  const int color = static_cast<unsigned char>(data[9]);
  if (!ValidDepth(depth, color)) {
    return Fail(Unsupported(fmt::format("bit depth {}, color type {}", depth, color)));
  }
  // The CRC covers type and data (17 bytes from offset 4) and is stored right after them, at
  // offset 21.
  if (rest.size() < 8 + 13 + 4) return Fail(eof);
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(rest.data() + 4), 4 + 13);
  if (static_cast<std::uint32_t>(crc) != Be32(rest, 8 + 13)) return Fail(Format("invalid checksum"));
  return PNGHeader{w, h, depth, color};
}

}  // namespace pylar::base
