#include "internal/base/time_format.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace pylar::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

static_assert(std::is_same_v<Time::duration, nanoseconds>,
              "times are kept with nanosecond resolution");

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Broken-down local time of an instant.
struct Civil {
  std::int64_t year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;
  long offset = 0;  // seconds east of UTC
};

// Broken-down time in UTC or the local zone.
Civil ToCivil(Time t, bool utc) {
  Civil c;
  if (IsZero(t)) return c;
  std::int64_t ns = t.time_since_epoch().count();
  std::int64_t sec = ns / kNanosPerSecond;
  std::int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {  // floor, so that times before 1970 keep a positive fraction
    frac += kNanosPerSecond;
    --sec;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  c.year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanos = frac;
  c.offset = tm.tm_gmtoff;
  return c;
}

void AppendDateTime(fmt::memory_buffer& out, const Civil& c, char date_sep, char time_sep) {
  fmt::format_to(std::back_inserter(out), "{:04d}{}{:02d}{}{:02d}{}{:02d}:{:02d}:{:02d}", c.year,
                 date_sep, c.month, date_sep, c.day, time_sep, c.hour, c.minute, c.second);
}

void AppendZone(fmt::memory_buffer& out, long offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // Like Go's Z07:00, seconds of an offset are not written.
  long minutes = std::labs(offset) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", offset < 0 ? '-' : '+',
                 minutes / 60, minutes % 60);
}

// The zero time, 0001-01-01T00:00:00Z, in seconds since 1970.
constexpr std::int64_t kZeroSeconds = -62135596800;

// Reads exactly the digits s[pos, pos+n).
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& v) {
  v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

std::string FormatNano(const Civil& c) {
  fmt::memory_buffer out;
  AppendDateTime(out, c, '-', 'T');
  if (c.nanos != 0) {
    char digits[10];
    auto r = fmt::format_to_n(digits, sizeof digits, ".{:09d}", c.nanos);
    std::size_t n = r.size;
    while (digits[n - 1] == '0') --n;
    out.append(digits, digits + n);
  }
  AppendZone(out, c.offset);
  return fmt::to_string(out);
}

}  // namespace

bool IsZero(Time t) { return t == Time{}; }

std::string FormatRFC3339Nano(Time t) { return FormatNano(ToCivil(t, false)); }

std::string FormatRFC3339NanoUTC(Time t) { return FormatNano(ToCivil(t, true)); }

std::string FormatRFC3339Millis(Time t) {
  Civil c = ToCivil(t, false);
  fmt::memory_buffer out;
  AppendDateTime(out, c, '-', 'T');
  fmt::format_to(std::back_inserter(out), ".{:03d}", c.nanos / 1'000'000);
  AppendZone(out, c.offset);
  return fmt::to_string(out);
}

std::string FormatLocalDateTime(Time t) {
  Civil c = ToCivil(t, false);
  fmt::memory_buffer out;
  AppendDateTime(out, c, '/', ' ');
  return fmt::to_string(out);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view reason) {
    return Fail(Errorf("parsing time {} as RFC 3339: {}", Quote(s), reason));
  };
  constexpr std::string_view kLayout = "2006-01-02T15:04:05";
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (s.size() < kLayout.size() || !Digits(s, 0, 4, year) || s[4] != '-' ||
      !Digits(s, 5, 2, month) || s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return fail("want YYYY-MM-DDTHH:MM:SS");
  }
  std::size_t pos = kLayout.size();

  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    std::int64_t scale = kNanosPerSecond;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      if (scale > 1) {  // digits past nanoseconds are cut off
        scale /= 10;
        nanos += (s[pos] - '0') * scale;
      }
    }
    if (pos == first) return fail("missing digits after the decimal point");
  }

  std::string_view zone = s.substr(pos);
  long offset = 0;
  if (zone != "Z") {
    int zh = 0, zm = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, zh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, zm)) {
      return fail("want a time zone of Z, +hh:mm or -hh:mm");
    }
    if (zh > 23 || zm > 59) return fail("time zone offset out of range");
    offset = (zh * 60L + zm) * 60L * (zone[0] == '-' ? -1 : 1);
  }

  using namespace std::chrono;
  if (month < 1 || month > 12) return fail("month out of range");
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400 + hour * 3600 +
                      minute * 60 + second - offset;
  if (secs == kZeroSeconds && nanos == 0) return Time{};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (secs > (kMax - nanos) / kNanosPerSecond || secs < kMin / kNanosPerSecond) {
    return fail("time out of range");
  }
  return Time{nanoseconds{secs * kNanosPerSecond + nanos}};
}

}  // namespace pylar::base
