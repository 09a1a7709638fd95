#include "internal/testutil/bytes.h"

#include <gtest/gtest.h>

namespace pylar::testutil {
namespace {

TEST(HexTest, DigitsInAnyCaseAndSeparators) {
  struct Case {
    std::string_view in;
    Bytes want;
  };
  const Case cases[] = {
      {"", {}},
      {"d5 03 00", {0xD5, 0x03, 0x00}},
      {"D503FF", {0xD5, 0x03, 0xFF}},
      {"aa:55-0A", {0xAA, 0x55, 0x0A}},
      {"x1 g2", {0x12}},  // x and g are skipped like spaces
      {"abc", {0xAB}},    // an odd last digit is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.in), c.want) << c.in;
}

TEST(ConcatTest, KeepsOrderAndEmptyParts) {
  EXPECT_EQ(Concat({}), Bytes{});
  EXPECT_EQ(Concat({Hex("01"), {}, Hex("02 03"), Hex("01")}), Hex("01 02 03 01"));
}

}  // namespace
}  // namespace pylar::testutil
