// Number and boolean texts read by the rules of Go's strconv package, which
// the flag parser and the environment readers follow.
//
// Each parser returns the value with the reason it was refused, if it was:
// bad syntax gives zero, a value out of range gives the nearest limit (as Go
// does). ErrorText words a refusal as Go's NumError prints it:
//   strconv.ParseInt: parsing "abc": invalid syntax
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pylar::base::strconv {

enum class NumError { kNone, kSyntax, kRange };

template <class T>
struct Parsed {
  T value;
  NumError err = NumError::kNone;
};

// strconv.ParseUint(s, 0, 64) and ParseInt(s, 0, 64): base prefixes (0x,
// 0o, 0b, a leading 0 for octal) and '_' between digits.
Parsed<std::uint64_t> ParseUint(std::string_view s);
Parsed<std::int64_t> ParseInt(std::string_view s);
// strconv.ParseInt(s, 10, 64), which Atoi is too: an optional sign and
// decimal digits only.
Parsed<std::int64_t> ParseDecimal(std::string_view s);
// strconv.ParseBool: 1, t, T, TRUE, true, True and their false forms.
Parsed<bool> ParseBool(std::string_view s);
// strconv.ParseFloat(s, 64).
Parsed<double> ParseFloat(std::string_view s);

// "strconv.<func>: parsing <quoted s>: invalid syntax" (or "value out of
// range"); `func` is the Go name, such as "Atoi" or "ParseFloat".
std::string ErrorText(std::string_view func, std::string_view s, NumError err);

}  // namespace pylar::base::strconv
