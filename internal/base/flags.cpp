#include "internal/base/flags.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>

#include "internal/base/quote.h"

namespace pylar::base {
namespace {

// The reasons a value is refused, worded as Go's flag package words them.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

enum class NumError { kNone, kSyntax, kRange };

template <class T>
struct Parsed {
  T value;
  NumError err = NumError::kNone;
};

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

// strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read back
// as v, in exponent form when the exponent is below -4 or at least 6.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) {
    out = "-";
    v = -v;
  }
  if (v == 0) return out + "0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp10 + 1;  // position of the decimal point within digits
  if (exp10 < -4 || exp10 >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp10 < 0 ? "e-" : "e+";
    const int a = std::abs(exp10);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (dp > 0) {
    for (int k = 0; k < dp; ++k) out += k < nd ? digits[static_cast<std::size_t>(k)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    for (int k = dp; k < nd; ++k) out += k >= 0 ? digits[static_cast<std::size_t>(k)] : '0';
  }
  return out;
}

// Stores the parsed value even when it is refused, as Go's flag values do
// (zero for bad syntax, the nearest limit when out of range).
template <class T>
std::optional<std::string_view> Store(T* target, const Parsed<T>& p) {
  *target = p.value;
  switch (p.err) {
    case NumError::kNone:
      return std::nullopt;
    case NumError::kSyntax:
      return kParseError;
    case NumError::kRange:
      return kRangeError;
  }
  return kParseError;
}

// Sets a flag's target from its text. Returns the reason when refused.
struct SetFromText {
  std::string_view text;

  std::optional<std::string_view> operator()(std::string* t) const {
    *t = std::string(text);
    return std::nullopt;
  }
  std::optional<std::string_view> operator()(bool* t) const { return Store(t, ParseBool(text)); }
  std::optional<std::string_view> operator()(std::int64_t* t) const {
    return Store(t, ParseInt(text));
  }
  std::optional<std::string_view> operator()(std::uint64_t* t) const {
    return Store(t, ParseUint(text));
  }
  std::optional<std::string_view> operator()(double* t) const {
    return Store(t, ParseFloat(text));
  }
  std::optional<std::string_view> operator()(base::Duration* t) const {
    auto d = ParseDuration(text);
    *t = d.value_or(base::Duration::zero());
    if (!d) return kParseError;
    return std::nullopt;
  }
};

// The value's name in the listing when the usage names none.
struct TypeWord {
  std::string_view operator()(std::string*) const { return "string"; }
  std::string_view operator()(bool*) const { return ""; }
  std::string_view operator()(std::int64_t*) const { return "int"; }
  std::string_view operator()(std::uint64_t*) const { return "uint"; }
  std::string_view operator()(double*) const { return "float"; }
  std::string_view operator()(base::Duration*) const { return "duration"; }
};

// The printed zero value, which the listing leaves out as a default.
struct ZeroText {
  std::string_view operator()(std::string*) const { return ""; }
  std::string_view operator()(bool*) const { return "false"; }
  std::string_view operator()(std::int64_t*) const { return "0"; }
  std::string_view operator()(std::uint64_t*) const { return "0"; }
  std::string_view operator()(double*) const { return "0"; }
  std::string_view operator()(base::Duration*) const { return "0s"; }
};

// Go's UnquoteUsage: the first back-quoted word names the value and loses
// its quotes in the usage text.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage,
                                                  std::string_view type_word) {
  const std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {std::move(name), std::move(text)};
    }
  }
  return {std::string(type_word), usage};
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

const Error& ErrHelp() {
  static const Error kErrHelp = Error::New("flag: help requested");
  return kErrHelp;
}

FlagSet::FlagSet(std::string name, OnError on_error)
    : name_(std::move(name)), on_error_(on_error), out_(&std::cerr) {}

void FlagSet::Define(std::string name, std::string usage, std::string def_value, Target target) {
  std::string problem;
  if (name.starts_with('-')) {
    problem = fmt::format("flag {} begins with -", Quote(name));
  } else if (name.find('=') != std::string::npos) {
    problem = fmt::format("flag {} contains =", Quote(name));
  } else if (formal_.contains(name)) {
    problem = name_.empty() ? fmt::format("flag redefined: {}", name)
                            : fmt::format("{} flag redefined: {}", name_, name);
  }
  if (!problem.empty()) {
    // A programming error, as Go's panic for it.
    if (out_ != nullptr && out_ != &std::cerr) *out_ << problem << '\n' << std::flush;
    std::cerr << problem << '\n';
    std::abort();
  }
  Flag flag{name, std::move(usage), std::move(def_value), target};
  formal_.emplace(std::move(name), std::move(flag));
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  Define(std::move(name), std::move(usage), std::move(def), target);
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Define(std::move(name), std::move(usage), def ? "true" : "false", target);
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  Define(std::move(name), std::move(usage), std::to_string(def), target);
}

void FlagSet::Uint(std::uint64_t* target, std::string name, std::uint64_t def,
                   std::string usage) {
  *target = def;
  Define(std::move(name), std::move(usage), std::to_string(def), target);
}

void FlagSet::Float64(double* target, std::string name, double def, std::string usage) {
  *target = def;
  Define(std::move(name), std::move(usage), FormatFloat(def), target);
}

void FlagSet::Duration(base::Duration* target, std::string name, base::Duration def,
                       std::string usage) {
  *target = def;
  Define(std::move(name), std::move(usage), FormatDuration(def), target);
}

void FlagSet::SetOutput(std::ostream* out) { out_ = out; }

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::PrintDefaults() const {
  if (out_ == nullptr) return;
  for (const auto& [name, flag] : formal_) {
    auto [value_name, usage] = UnquoteUsage(flag.usage, std::visit(TypeWord{}, flag.target));
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // A one-byte boolean name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (flag.def_value != std::visit(ZeroText{}, flag.target)) {
      const bool quoted = std::holds_alternative<std::string*>(flag.target);
      line += " (default " + (quoted ? Quote(flag.def_value) : flag.def_value) + ")";
    }
    *out_ << line << '\n';
  }
}

void FlagSet::DefaultUsage() const {
  if (out_ == nullptr) return;
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
  } else {
    DefaultUsage();
  }
}

std::unexpected<Error> FlagSet::Refuse(std::string message) {
  if (out_ != nullptr) *out_ << message << '\n';
  Usage();
  return std::unexpected(Error::New(std::move(message)));
}

Result<bool> FlagSet::ParseOne() {
  if (next_ >= args_.size()) return false;
  const std::string& s = args_[next_];
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++next_;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Refuse(fmt::format("bad flag syntax: {}", s));
  }
  ++next_;

  bool has_value = false;
  std::string value;
  // An '=' in the first place was refused above, so a name is never empty.
  if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return std::unexpected(ErrHelp());
    }
    return Refuse(fmt::format("flag provided but not defined: -{}", name));
  }
  Flag& flag = it->second;

  if (std::holds_alternative<bool*>(flag.target)) {
    // A boolean needs no value; it takes one only after '='.
    if (!has_value) value = "true";
    if (auto why = std::visit(SetFromText{value}, flag.target)) {
      return Refuse(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, *why));
    }
  } else {
    if (!has_value && next_ < args_.size()) {
      value = args_[next_++];
      has_value = true;
    }
    if (!has_value) return Refuse(fmt::format("flag needs an argument: -{}", name));
    if (auto why = std::visit(SetFromText{value}, flag.target)) {
      return Refuse(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, *why));
    }
  }
  actual_.insert(name);
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  next_ = 0;
  Result<bool> step;
  while ((step = ParseOne()) && *step) {
  }
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  if (step) return {};
  if (on_error_ == OnError::kExit) {
    if (out_ != nullptr) out_->flush();
    std::exit(step.error().Is(ErrHelp()) ? 0 : 2);
  }
  return std::unexpected(step.error());
}

bool FlagSet::WasSet(std::string_view name) const { return actual_.contains(name); }

}  // namespace pylar::base
