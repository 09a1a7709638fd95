#include "internal/base/strconv.h"

#include <gtest/gtest.h>

namespace pylar::base::strconv {
namespace {

TEST(StrconvTest, DecimalTakesNoBasePrefix) {
  struct Case {
    std::string_view in;
    std::int64_t want;
    NumError err;
  };
  const Case cases[] = {
      {"50", 50, NumError::kNone},
      {"+7", 7, NumError::kNone},
      {"-12", -12, NumError::kNone},
      {"010", 10, NumError::kNone},  // not octal
      {"0", 0, NumError::kNone},
      {"0x10", 0, NumError::kSyntax},
      {"1_000", 0, NumError::kSyntax},
      {"abc", 0, NumError::kSyntax},
      {"", 0, NumError::kSyntax},
      {"-", 0, NumError::kSyntax},
      {"9223372036854775808", 9223372036854775807, NumError::kRange},
  };
  for (const Case& c : cases) {
    const auto got = ParseDecimal(c.in);
    EXPECT_EQ(got.value, c.want) << c.in;
    EXPECT_EQ(got.err, c.err) << c.in;
  }
}

TEST(StrconvTest, ErrorTextAsGoPrintsIt) {
  EXPECT_EQ(ErrorText("Atoi", "abc", NumError::kSyntax),
            "strconv.Atoi: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ErrorText("ParseInt", "99999999999999999999", NumError::kRange),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

TEST(StrconvTest, BoolAndFloatForms) {
  EXPECT_TRUE(ParseBool("True").value);
  EXPECT_EQ(ParseBool("yes").err, NumError::kSyntax);
  EXPECT_EQ(ParseFloat("100.5").value, 100.5);
  EXPECT_EQ(ParseFloat("5x").err, NumError::kSyntax);
}

}  // namespace
}  // namespace pylar::base::strconv
