/*
 * Builds synthetic PNG headers with a correct CRC and checks that DecodePNGHeader reads 640x480
 * from valid ones and returns the exact error text for each malformed input.
 */
#include "internal/base/png_header.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

// Appends `v` most significant byte first, as PNG stores integers.
void Put32(std::string& s, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>((v >> shift) & 0xff);
}

// Signature and an IHDR chunk with a correct CRC, then `tail`.
std::string Header(std::uint32_t w, std::uint32_t h, int depth = 8, int color = 2,
                   std::uint32_t length = 13, std::string type = "IHDR") {
  // The CRC is computed over type and data, as the decoder does. A wrong `length` or `type`
  // therefore still carries a valid CRC, so only the intended check fails. The trailing "IDAT..."
  // checks that bytes after the IHDR CRC are ignored.
  std::string body = type;
  Put32(body, w);
  Put32(body, h);
  body += static_cast<char>(depth);
  body += static_cast<char>(color);
  body += std::string(3, '\0');
  std::string out("\x89PNG\r\n\x1a\n", 8);
  Put32(out, length);
  out += body;
  Put32(out, static_cast<std::uint32_t>(
                 ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out + "IDAT...";
}

TEST(PNGHeaderTest, ReadsTheSizeAndRefusesWhatIsNotAPNG) {
  std::string bad_crc = Header(640, 480);
  // The layout is signature 0-7, length 8-11, type 12-15 and data 16-28, so byte 29 is the first
  // CRC byte; flipping its low bit breaks the match.
  bad_crc[29] ^= 1;
  // "cut in the chunk" keeps 20 bytes, which leaves 12 after the signature where 21 are needed, so
  // the result is EOF. The height 0x80000000 turns negative once cast to signed.
  struct Case {
    std::string name;
    std::string in;
    std::string want_err;  // empty: 640x480 expected
  } cases[] = {
      {"rgb", Header(640, 480), ""},
      {"rgba 16", Header(640, 480, 16, 6), ""},
      {"empty", "", "unexpected EOF"},
      {"cut in the signature", "\x89PN", "unexpected EOF"},
      {"cut in the chunk", Header(640, 480).substr(0, 20), "unexpected EOF"},
      {"jpeg", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11), "png: invalid format: not a PNG file"},
      {"text", "hello, this is not a picture", "png: invalid format: not a PNG file"},
      {"other first chunk", Header(640, 480, 8, 2, 13, "IDAT"),
       "png: invalid format: chunk out of order"},
      {"short IHDR", Header(640, 480, 8, 2, 12), "png: invalid format: bad IHDR length"},
      {"zero width", Header(0, 480), "png: invalid format: non-positive dimension"},
      {"negative height", Header(640, 0x80000000u), "png: invalid format: non-positive dimension"},
      {"bad depth", Header(640, 480, 3, 2), "png: unsupported feature: bit depth 3, color type 2"},
      {"bad crc", bad_crc, "png: invalid format: invalid checksum"},
  };
  for (const auto& c : cases) {
    auto got = DecodePNGHeader(c.in);
    if (c.want_err.empty()) {
      // On an unexpected failure the message is printed before the test stops.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->width, 640) << c.name;
      EXPECT_EQ(got->height, 480) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_err) << c.name;
    }
  }
}

}  // namespace
}  // namespace pylar::base
