/*
 * Go-style flag parsing. Each definition records the flag's printed default and a typed pointer
 * held in a std::variant, and parsing visits that variant with SetFromText to convert and store
 * the argument text. Parse drives ParseOne over its own copy of the arguments until it stops or
 * fails. Every failure passes through Refuse, which prints the complaint and the usage before the
 * error is returned or turned into an exit status. PrintDefaults visits the same variant with
 * TypeWord and ZeroText, and FormatFloat supplies floats' printed defaults.
 */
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
#include "internal/base/strconv.h"

namespace pylar::base {
namespace {

using strconv::NumError;
using strconv::Parsed;
using strconv::ParseBool;
using strconv::ParseFloat;
using strconv::ParseInt;
using strconv::ParseUint;

// The reasons a value is refused, worded as Go's flag package words them.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";


// strconv.FormatFloat(v, 'g', -1, 64): the shortest digits that read back
// as v, in exponent form when the exponent is below -4 or at least 6.
std::string FormatFloat(double v) {
  // Special values use Go's spellings, with an explicit plus for positive infinity.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches -0.0, which therefore prints as "-0".
  if (std::signbit(v)) {
    out = "-";
    v = -v;
  }
  if (v == 0) return out + "0";
  char buf[64];
  // to_chars with a format but no precision gives the shortest scientific text that reads back
  // exactly, e.g. 1500.5 as "1.5005e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  // Drops the point to leave only the significant digits: "1.5005" becomes "15005".
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a leading '-' but not '+', so only the plus is removed.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int nd = static_cast<int>(digits.size());
  // For "1.5005e+03", exp10 is 3 and dp is 4, so the digits 15005 read as 1500.5.
  const int dp = exp10 + 1;  // position of the decimal point within digits
  // Exponent form pads the exponent to two digits: 0.00001 has digits "1" and exp10 -5, giving
  // "1e-05".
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
    // Integer part: digit positions past the last significant digit are zeros; digits "12" with
    // exp10 4 give dp 5 and "12000".
    for (int k = 0; k < dp; ++k) out += k < nd ? digits[static_cast<std::size_t>(k)] : '0';
  } else {
    // A value below 1 (dp of 0 or less) starts with "0".
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    // Positions before the first significant digit (k < 0) are zeros: 0.0012 has digits "12",
    // exp10 -3 and dp -2, giving "0.0012".
    for (int k = dp; k < nd; ++k) out += k >= 0 ? digits[static_cast<std::size_t>(k)] : '0';
  }
  return out;
}

// Stores the parsed value even when it is refused, as Go's flag values do
// (zero for bad syntax, the nearest limit when out of range).
template <class T>
std::optional<std::string_view> Store(T* target, const Parsed<T>& p) {
  *target = p.value;
  // The value is written before the check, so a refused flag still changes its target.
  switch (p.err) {
    case NumError::kNone:
      return std::nullopt;
    case NumError::kSyntax:
      return kParseError;
    case NumError::kRange:
      return kRangeError;
  }
  // Reached only for an err outside the listed enumerators.
  return kParseError;
}

// Sets a flag's target from its text. Returns the reason when refused.
struct SetFromText {
  std::string_view text;

  std::optional<std::string_view> operator()(std::string* t) const {
    *t = std::string(text);
    // Any text is a valid string, so a string flag is never refused.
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
  // Booleans have no value name, so the listing shows just "-name".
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
  // Matches FormatDuration's text for zero, so a zero duration default is left out of the listing.
  std::string_view operator()(base::Duration*) const { return "0s"; }
};

// Go's UnquoteUsage: the first back-quoted word names the value and loses
// its quotes in the usage text.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage,
                                                  std::string_view type_word) {
  // Only the first pair of back quotes counts: "number of `tries`" gives the name "tries" and the
  // text "number of tries". An unmatched quote leaves the usage as it is and falls back to the
  // type word.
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
  // The scan resumes after each match, so inserted text is never rescanned; the only caller passes
  // a non-empty pattern.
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
  // Built once, so every call returns the same identity, which is what Is compares.
  static const Error kErrHelp = Error::New("flag: help requested");
  return kErrHelp;
}

FlagSet::FlagSet(std::string name, OnError on_error)
    : name_(std::move(name)), on_error_(on_error), out_(&std::cerr) {}

void FlagSet::Define(std::string name, std::string usage, std::string def_value, Target target) {
  std::string problem;
  // Checked in this order: a leading '-', then '=', then a duplicate; only the first problem found
  // is reported.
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
  // name is copied here because the next line moves it into the map key.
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
  // A default of 0 prints as "0", equal to ZeroText's text, so it is left out of the listing.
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
    // formal_ is a std::map, so entries come out sorted by name.
    auto [value_name, usage] = UnquoteUsage(flag.usage, std::visit(TypeWord{}, flag.target));
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // A one-byte boolean name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each line break inside the usage is indented to line up with the first usage line.
    line += ReplaceAll(usage, "\n", "\n    \t");
    // Compared as text: a default equal to the type's printed zero is omitted, and string defaults
    // are quoted so that spaces stay visible.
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
  // The usage, custom or default, always follows the complaint.
  Usage();
  return std::unexpected(Error::New(std::move(message)));
}

Result<bool> FlagSet::ParseOne() {
  // false means stop, not error: at the end of the arguments or at a non-flag, including a lone
  // "-" since it is shorter than two bytes.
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
  // "---x" and "-=x" are refused as bad syntax, not left as arguments.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Refuse(fmt::format("bad flag syntax: {}", s));
  }
  // Moves past the flag first, so a separate value is the argument at next_.
  ++next_;

  bool has_value = false;
  std::string value;
  // An '=' in the first place was refused above, so a name is never empty.
  if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    // "-n=5" splits into name "n" and value "5"; "-n=" gives an empty value that still counts as
    // given.
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // -h and -help are special only when undefined; a defined "h" was found above and is parsed
    // normally.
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
    // "-v" alone sets true; "-v=maybe" reaches ParseBool and is refused.
    if (auto why = std::visit(SetFromText{value}, flag.target)) {
      return Refuse(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, *why));
    }
  } else {
    // The next argument is taken whatever it looks like, even "-x".
    if (!has_value && next_ < args_.size()) {
      value = args_[next_++];
      has_value = true;
    }
    if (!has_value) return Refuse(fmt::format("flag needs an argument: -{}", name));
    if (auto why = std::visit(SetFromText{value}, flag.target)) {
      return Refuse(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, *why));
    }
  }
  // Recorded only after the value was stored, so WasSet stays false for a refused value.
  actual_.insert(name);
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Parse works on its own copy, and every call starts again from the first argument.
  args_ = args;
  next_ = 0;
  Result<bool> step;
  // Repeats until ParseOne gives false or an error; the empty body is intended.
  while ((step = ParseOne()) && *step) {
  }
  // Drops what was consumed (flags, their values and a "--"), so Args() holds only what follows.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  // A result holding false is success: parsing simply stopped.
  if (step) return {};
  if (on_error_ == OnError::kExit) {
    if (out_ != nullptr) out_->flush();
    // Output is flushed before leaving; the status is 0 for help and 2 for any other refusal.
    std::exit(step.error().Is(ErrHelp()) ? 0 : 2);
  }
  return std::unexpected(step.error());
}

// The std::less<> comparator lets a string_view be looked up without building a string.
bool FlagSet::WasSet(std::string_view name) const { return actual_.contains(name); }

}  // namespace pylar::base
