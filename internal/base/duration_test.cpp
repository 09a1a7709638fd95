/*
 * Table-driven tests of ParseDuration and FormatDuration. Each table pairs an input with the value
 * or bare error reason it must give. The last test feeds every formatted value back through the
 * parser, so the two functions must agree on the notation down to both ends of the nanosecond
 * range.
 */
#include "internal/base/duration.h"

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

using namespace std::chrono_literals;

// Accepted forms include a signed zero, a fraction with no digits before or after the point
// (".5s", "1.s"), several units in a row, and the exact limits of Duration, which must not
// overflow on the way in.
TEST(DurationTest, ParsesTheNotation) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},          {"+0", 0ns},          {"-0", 0ns},
      {"250ms", 250ms},    {"1.5s", 1500ms},     {"1h30m", 90min},
      {"-1m", -1min},      {".5s", 500ms},       {"1.s", 1s},
      {"100us", 100us},    {"100\xC2\xB5s", 100us}, {"3ns", 3ns},
      {"1h2m3.5s", 1h + 2min + 3500ms},
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT rather than EXPECT, so *got below is never read from a failed result; the message
    // shows the reason the parser gave.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The reasons are the bare texts the parser promises. A trailing space counts as part of the unit,
// so "1s " fails as an unknown unit rather than as bad syntax.
TEST(DurationTest, RefusesTextOutsideTheNotation) {
  struct Case {
    std::string_view in;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", "invalid syntax"},
      {"30", "missing unit"},  // a bare number other than 0 has no unit
      {"1x", "unknown unit \"x\""},
      {"s", "invalid syntax"},
      {".s", "invalid syntax"},
      {"1s ", "unknown unit \"s \""},
      {"-", "invalid syntax"},
      {"9223372036854775808ns", "value out of range"},
      {"3000000h", "value out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.reason) << c.in;
  }
}

// Each case checks the exact printed text, then that parsing it gives back the same value. This
// includes Duration::min, whose printed magnitude ends one nanosecond beyond max's.
TEST(DurationTest, FormatsShortestAndRoundTrips) {
  struct Case {
    Duration in;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},          {500ms, "500ms"},    {1500ms, "1.5s"},
      {150s, "2m30s"},      {1h, "1h0m0s"},      {1500ns, "1.5\xC2\xB5s"},
      {7ns, "7ns"},         {-90s, "-1m30s"},    {30s, "30s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    auto back = ParseDuration(FormatDuration(c.in));
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.in) << c.want;
  }
}

}  // namespace
}  // namespace pylar::base
