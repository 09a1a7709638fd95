#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"30", R"("30")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string_view("\0\x7f", 2), R"("\x00\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable UTF-8 stays
      {"bad\xFF", R"("bad\xff")"},          // invalid bytes are escaped
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, HexAndTrim) {
  EXPECT_EQ(HexPrefixed4(0x1a), "0x001a");
  EXPECT_EQ(HexPrefixed4(0x12345), "0x12345");
  const std::uint8_t frame[] = {0x55, 0x01, 0x00, 0xAF};
  EXPECT_EQ(HexLower(frame), "550100af");
  EXPECT_EQ(HexLower({}), "");
  EXPECT_EQ(TrimSpace("  a b\t\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("/dev/ttyUSB0"), "/dev/ttyusb0");
}

TEST(QuoteTest, RedactURLPassword) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"mqtts://user:s3cret@broker:8883/x", "mqtts://user:[redacted]@broker:8883/x"},
      {"tcp://user@broker:1883", "tcp://user@broker:1883"},             // no password
      {"tcp://:pw@broker", "tcp://:[redacted]@broker"},                 // empty user
      {"ssl://u:p:w@@broker", "ssl://u:[redacted]@broker"},             // the last "@" ends it
      {"tcp://broker/a:b@c", "tcp://broker/a:b@c"},                     // "@" in the path
      {"user:pw@broker", "user:pw@broker"},                             // no "://"
      {"ws://u:pw@", "ws://u:[redacted]@"},                             // no host
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLPassword(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pylar::base
