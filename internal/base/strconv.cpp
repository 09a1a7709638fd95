#include "internal/base/strconv.h"

#include <charconv>
#include <limits>

#include "internal/base/quote.h"

namespace pylar::base::strconv {
namespace {

// Go's lower(): folds ASCII letters, leaves what is compared with letters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between digits, or between a base prefix and a
// digit (Go's number-literal rule).
bool UnderscoreOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  const std::size_t n = std::min(s.size(), prefix.size());
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return i;
  }
  return n;
}

// The infinities and NaN as Go spells them: [+-]inf, [+-]infinity, nan, any
// case. Returns the length matched, 0 when none.
std::size_t Special(std::string_view s, double& value) {
  if (s.empty()) return 0;
  double sign = 1;
  std::size_t nsign = 0;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (CommonPrefixLenIgnoreCase(s, "nan") == 3) {
      value = std::numeric_limits<double>::quiet_NaN();
      return 3;
    }
    return 0;
  } else if (Lower(s[0]) != 'i') {
    return 0;
  }
  std::size_t n = CommonPrefixLenIgnoreCase(rest, "infinity");
  // Anything past "inf" short of "infinity" counts only as "inf".
  if (3 < n && n < 8) n = 3;
  if (n != 3 && n != 8) return 0;
  value = sign * std::numeric_limits<double>::infinity();
  return nsign + n;
}

}  // namespace

// strconv.ParseUint(s, 0, 64).
Parsed<std::uint64_t> ParseUint(std::string_view s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (s.empty()) return {0, NumError::kSyntax};
  const std::string_view s0 = s;
  std::uint64_t base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    std::uint64_t d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<std::uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return {0, NumError::kSyntax};
    }
    if (d >= base) return {0, NumError::kSyntax};
    if (n >= cutoff) return {kMax, NumError::kRange};
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) return {kMax, NumError::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return {0, NumError::kSyntax};
  return {n};
}

// strconv.ParseInt(s, 0, 64); out of range gives the nearest limit.
Parsed<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return {0, NumError::kSyntax};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const auto u = ParseUint(s);
  if (u.err == NumError::kSyntax) return {0, NumError::kSyntax};
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!neg && u.value >= kCutoff) {
    return {std::numeric_limits<std::int64_t>::max(), NumError::kRange};
  }
  if (neg && u.value > kCutoff) {
    return {std::numeric_limits<std::int64_t>::min(), NumError::kRange};
  }
  return {static_cast<std::int64_t>(neg ? 0 - u.value : u.value)};
}

// strconv.ParseBool.
Parsed<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return {true};
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return {false};
  }
  return {false, NumError::kSyntax};
}

// strconv.ParseFloat(s, 64): decimal or hexadecimal (with a 'p' exponent)
// literals, '_' between digits, the infinities and NaN. Overflow gives
// ±Inf and a range error; underflow gives zero without one.
Parsed<double> ParseFloat(std::string_view s) {
  double special = 0;
  if (std::size_t n = Special(s, special); n > 0) {
    if (n != s.size()) return {0, NumError::kSyntax};
    return {special};
  }
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  // The literal without sign, prefix and underscores, for from_chars; and
  // enough of its shape to tell overflow from underflow.
  std::string clean;
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  long int_digits = 0;
  long first_nonzero = -1;
  long ndigits = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      clean += c;
      continue;
    }
    if (!IsDigit(c) && !(hex && Lower(c) >= 'a' && Lower(c) <= 'f')) break;
    saw_digits = true;
    if (first_nonzero < 0 && c != '0') first_nonzero = ndigits;
    if (!saw_dot) ++int_digits;
    ++ndigits;
    clean += c;
  }
  if (!saw_digits) return {0, NumError::kSyntax};
  long exp = 0;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean += exp_char;
    ++i;
    bool exp_neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_neg = s[i] == '-';
      clean += s[i];
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return {0, NumError::kSyntax};
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean += s[i];
      if (exp < 1000000) exp = exp * 10 + (s[i] - '0');
    }
    if (exp_neg) exp = -exp;
  } else if (hex) {
    return {0, NumError::kSyntax};
  }
  if (i != s.size()) return {0, NumError::kSyntax};
  if (underscores && !UnderscoreOk(s)) return {0, NumError::kSyntax};

  double v = 0;
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  const char* end = clean.data() + clean.size();
  const auto [ptr, ec] = std::from_chars(clean.data(), end, v, format);
  NumError err = NumError::kNone;
  if (ec == std::errc::result_out_of_range) {
    // Out of range is far from 1 either way, so the sign of the rough
    // magnitude (in digits, or bits for hex) tells overflow from underflow.
    const long magnitude = (int_digits - first_nonzero - 1) * (hex ? 4 : 1) + exp;
    if (first_nonzero >= 0 && magnitude > 0) {
      v = std::numeric_limits<double>::infinity();
      err = NumError::kRange;
    } else {
      v = 0;
    }
  } else if (ec != std::errc() || ptr != end) {
    return {0, NumError::kSyntax};
  }
  return {neg ? -v : v, err};
}
Parsed<std::int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return {0, NumError::kSyntax};
  for (char c : digits) {
    if (!IsDigit(c)) return {0, NumError::kSyntax};
  }
  // Leading zeros would read as an octal prefix below.
  std::size_t zeros = 0;
  while (zeros + 1 < digits.size() && digits[zeros] == '0') ++zeros;
  std::string text(s.substr(0, s.size() - digits.size()));
  text.append(digits.substr(zeros));
  return ParseInt(text);
}

std::string ErrorText(std::string_view func, std::string_view s, NumError err) {
  return "strconv." + std::string(func) + ": parsing " + Quote(s) + ": " +
         (err == NumError::kRange ? "value out of range" : "invalid syntax");
}

}  // namespace pylar::base::strconv
