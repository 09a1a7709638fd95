/*
 * Parses and formats durations as signed nanosecond counts. A duration is written as a sequence of
 * decimal numbers, each with an optional fraction and a unit, such as "1h30m" or "-1.5ms". Parsing
 * sums the parts in an unsigned 64-bit total and allows up to 2^63, so the most negative value
 * fits. Formatting writes digits right to left into a fixed buffer: in ns, micro-seconds or ms
 * below one second, and as hours, minutes and seconds from one second up.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <limits>

namespace pylar::base {
namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads leading digits into x. Fails when the value passes 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying so x * 10 cannot wrap; 2^63 itself is allowed so that
    // "-9223372036854775808ns" parses.
    if (x > kSignBit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kSignBit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads fraction digits; digits beyond what fits are ignored.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    // Digits that no longer fit are skipped but still consumed; scale counts the digits kept, e.g.
    // ".25" gives frac 25 and scale 100.
    if (x > (kSignBit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kSignBit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitOf(std::string_view u, std::uint64_t& unit) {
  struct Entry {
    std::string_view name;
    std::uint64_t nanos;
  };
  static constexpr Entry kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const auto& e : kUnits) {
    if (e.name == u) {
      unit = e.nanos;
      return true;
    }
  }
  return false;
}

// Writes the fraction of v / 10^prec in front of `end`, without trailing
// zeros and without the point when the fraction is zero.
char* FormatFraction(char* end, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

char* FormatInt(char* end, std::uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "0", signed or not, needs no unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return Fail(Error::New("invalid syntax"));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Error::New("invalid syntax"));
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!LeadingInt(s, v)) return Fail(Error::New("value out of range"));
    bool pre = before != s.size();

    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, frac, scale);
      post = before != s.size();
    }
    // A part needs digits before or after the point: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return Fail(Error::New("invalid syntax"));

    // The unit runs to the next digit or point, so "1h30m" yields "h" and leaves "30m" for the
    // next round.
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Fail(Error::New("missing unit"));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (!UnitOf(unit_text, unit)) {
      return Fail(Errorf("unknown unit \"{}\"", unit_text));
    }
    if (v > kSignBit / unit) return Fail(Error::New("value out of range"));
    v *= unit;
    if (frac > 0) {
      // Example: "1.5s" has frac 5 and scale 10, so 5 * (1e9 / 10) adds 500000000 ns to
      // 1000000000.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit) / scale));
      if (v > kSignBit) return Fail(Error::New("value out of range"));
    }
    total += v;
    if (total > kSignBit) return Fail(Error::New("value out of range"));
  }
  // Negates in unsigned arithmetic; a total of 2^63 becomes the most negative Duration.
  if (neg) return Duration{static_cast<std::int64_t>(0 - total)};
  if (total > kSignBit - 1) return Fail(Error::New("value out of range"));
  return Duration{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(Duration d) {
  // The longest output, "-2562047h47m16.854775808s", is 25 characters.
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // The magnitude is taken unsigned so the most negative count negates without overflow.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec = 0;
    *--w = 's';
    if (u < 1000) {
      *--w = 'n';
    } else if (u < 1000000) {
      // The next two bytes are the micro sign, written last byte first because the buffer fills
      // backwards.
      prec = 3;
      *--w = '\xB5';
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    // FormatFraction divides u by 10^prec and leaves the integer part for FormatInt, e.g. 1500000
    // ns gives "1.5ms".
    w = FormatFraction(w, u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    w = FormatFraction(w, u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    // Minutes and hours appear only when nonzero, while the seconds always do: 5400 s formats as
    // "1h30m0s".
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

}  // namespace pylar::base
