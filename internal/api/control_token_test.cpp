/*
 * Checks ControlTokenMatches against a table of presented and expected texts: an exact match
 * passes, while a differing byte, different case, a prefix, an extra byte or an empty header
 * fails.
 */
#include "internal/api/control_token.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pylar::api {
namespace {

TEST(ControlTokenTest, MatchesOnlyTheExactText) {
  struct Case {
    std::string_view presented;
    std::string_view token;
    bool want;
  };
  // The case with an embedded NUL has the token's length, so it fails on its bytes alone; two
  // empty texts match.
  const Case cases[] = {
      {"s3cret-token", "s3cret-token", true},
      {"s3cret-tokem", "s3cret-token", false},   // last byte differs
      {"S3cret-token", "s3cret-token", false},   // first byte differs, case matters
      {"s3cret-toke", "s3cret-token", false},    // a prefix
      {"s3cret-token!", "s3cret-token", false},  // longer
      {"", "s3cret-token", false},               // header missing
      {std::string_view("s3cret\0token", 12), "s3cret-token", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ControlTokenMatches(c.presented, c.token), c.want)
        << "presented " << c.presented << " token " << c.token;
  }
}

}  // namespace
}  // namespace pylar::api
