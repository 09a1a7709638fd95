#include "internal/base/time_format.h"

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Time At(year_month_day ymd, nanoseconds time_of_day) {
  return Time{sys_days{ymd}.time_since_epoch() + time_of_day};
}

// Runs each test in a time zone of its own choosing; POSIX zone strings
// need no zone database.
class TimeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    UseZone("UTC0");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeFormatTest, FormatsInTheLocalZoneWithItsOffset) {
  struct Case {
    const char* tz;
    Time t;
    std::string_view nano;
    std::string_view millis;
    std::string_view local;
  };
  const Time noon = At(2024y / 3 / 1, 12h + 30min + 5s + 250ms);
  const Time summer = At(2024y / 7 / 1, 12h);
  const Case cases[] = {
      {"UTC0", noon, "2024-03-01T12:30:05.25Z", "2024-03-01T12:30:05.250Z",
       "2024/03/01 12:30:05"},
      {"IST-5:30", noon, "2024-03-01T18:00:05.25+05:30", "2024-03-01T18:00:05.250+05:30",
       "2024/03/01 18:00:05"},
      {"PST8", noon, "2024-03-01T04:30:05.25-08:00", "2024-03-01T04:30:05.250-08:00",
       "2024/03/01 04:30:05"},
      // The offset is the one in force at that instant.
      {"PST8PDT,M3.2.0,M11.1.0", summer, "2024-07-01T05:00:00-07:00",
       "2024-07-01T05:00:00.000-07:00", "2024/07/01 05:00:00"},
      {"PST8PDT,M3.2.0,M11.1.0", noon, "2024-03-01T04:30:05.25-08:00",
       "2024-03-01T04:30:05.250-08:00", "2024/03/01 04:30:05"},
      // Crossing midnight backwards into the previous year.
      {"PST8", At(2024y / 1 / 1, 3h), "2023-12-31T19:00:00-08:00",
       "2023-12-31T19:00:00.000-08:00", "2023/12/31 19:00:00"},
  };
  for (const auto& c : cases) {
    UseZone(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano) << c.tz;
    EXPECT_EQ(FormatRFC3339Millis(c.t), c.millis) << c.tz;
    EXPECT_EQ(FormatLocalDateTime(c.t), c.local) << c.tz;
  }
}

TEST_F(TimeFormatTest, UTCFormIgnoresTheLocalZone) {
  UseZone("IST-5:30");
  EXPECT_EQ(FormatRFC3339NanoUTC(At(2024y / 3 / 1, 12h + 30min + 5s + 250ms)),
            "2024-03-01T12:30:05.25Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(At(2024y / 1 / 1, 2h)), "2024-01-01T02:00:00Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(Time{}), "0001-01-01T00:00:00Z");
}

TEST_F(TimeFormatTest, FractionDigits) {
  struct Case {
    nanoseconds frac;
    std::string_view nano;
    std::string_view millis;
  };
  const Case cases[] = {
      {0ns, "2024-03-01T12:00:00Z", "2024-03-01T12:00:00.000Z"},
      {1ns, "2024-03-01T12:00:00.000000001Z", "2024-03-01T12:00:00.000Z"},
      {100ms, "2024-03-01T12:00:00.1Z", "2024-03-01T12:00:00.100Z"},
      {123456789ns, "2024-03-01T12:00:00.123456789Z", "2024-03-01T12:00:00.123Z"},
      // Milliseconds are cut off, never rounded up into the next second.
      {999999999ns, "2024-03-01T12:00:00.999999999Z", "2024-03-01T12:00:00.999Z"},
      {1500us, "2024-03-01T12:00:00.0015Z", "2024-03-01T12:00:00.001Z"},
  };
  for (const auto& c : cases) {
    Time t = At(2024y / 3 / 1, 12h + c.frac);
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(t), c.millis);
  }
}

TEST_F(TimeFormatTest, TimesBefore1970KeepAPositiveFraction) {
  Time t = Time{} - 500ms;
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339Millis(t), "1969-12-31T23:59:59.500Z");
}

TEST_F(TimeFormatTest, ZeroTime) {
  UseZone("IST-5:30");  // the zero time is UTC in every zone
  EXPECT_TRUE(IsZero(Time{}));
  EXPECT_FALSE(IsZero(Time{} + 1ns));
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Millis(Time{}), "0001-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatLocalDateTime(Time{}), "0001/01/01 00:00:00");

  for (std::string_view s : {"0001-01-01T00:00:00Z", "0001-01-01T05:30:00+05:30"}) {
    auto got = ParseRFC3339(s);
    ASSERT_TRUE(got.has_value()) << s << ": " << got.error().Message();
    EXPECT_TRUE(IsZero(*got)) << s;
  }
}

TEST_F(TimeFormatTest, ParsesWhatItWrites) {
  const Time times[] = {
      At(2024y / 3 / 1, 12h + 30min + 5s + 250ms),
      At(2024y / 2 / 29, 23h + 59min + 59s + 999999999ns),
      At(1999y / 12 / 31, 0h),
      At(2100y / 6 / 15, 1ns),
      Time{} - 1s,
  };
  for (const char* tz : {"UTC0", "IST-5:30", "PST8"}) {
    UseZone(tz);
    for (Time t : times) {
      std::string text = FormatRFC3339Nano(t);
      auto got = ParseRFC3339(text);
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
      EXPECT_EQ(*got, t) << text;
    }
  }
}

TEST_F(TimeFormatTest, ParsesOffsetsAndFractions) {
  struct Case {
    std::string_view in;
    Time want;
  };
  const Time base = At(2024y / 3 / 1, 12h);
  const Case cases[] = {
      {"2024-03-01T12:00:00Z", base},
      {"2024-03-01T17:30:00+05:30", base},
      {"2024-03-01T04:00:00-08:00", base},
      {"2024-03-01T12:00:00+00:00", base},
      {"2024-03-01T12:00:00.5Z", base + 500ms},
      {"2024-03-01T12:00:00.000000001Z", base + 1ns},
      // Digits past nanoseconds are cut off.
      {"2024-03-01T12:00:00.1234567899Z", base + 123456789ns},
      {"2024-03-01T12:00:00.123-08:00", base + 8h + 123ms},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST_F(TimeFormatTest, RefusesOtherTexts) {
  struct Case {
    std::string_view in;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", "want YYYY-MM-DDTHH:MM:SS"},
      {"2024-03-01", "want YYYY-MM-DDTHH:MM:SS"},
      {"2024-03-01 12:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2024/03/01T12:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"24-03-01T12:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2024-03-01T12:00:00", "want a time zone of Z, +hh:mm or -hh:mm"},
      {"2024-03-01T12:00:00z", "want a time zone of Z, +hh:mm or -hh:mm"},
      {"2024-03-01T12:00:00+0530", "want a time zone of Z, +hh:mm or -hh:mm"},
      {"2024-03-01T12:00:00Z ", "want a time zone of Z, +hh:mm or -hh:mm"},
      {"2024-03-01T12:00:00.Z", "missing digits after the decimal point"},
      {"2024-03-01T12:00:00+24:00", "time zone offset out of range"},
      {"2024-13-01T12:00:00Z", "month out of range"},
      {"2024-00-01T12:00:00Z", "month out of range"},
      {"2023-02-29T12:00:00Z", "day out of range"},
      {"2024-04-31T12:00:00Z", "day out of range"},
      {"2024-03-01T24:00:00Z", "hour out of range"},
      {"2024-03-01T12:60:00Z", "minute out of range"},
      {"2024-03-01T12:00:60Z", "second out of range"},
      {"0001-01-01T00:00:01Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(),
              "parsing time \"" + std::string(c.in) + "\" as RFC 3339: " + std::string(c.reason));
  }
}

}  // namespace
}  // namespace pylar::base
