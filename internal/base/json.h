// The JSON output conventions of every file, answer and message we write.
//
// Documents are built as nlohmann values and written by our own encoder,
// which behaves like Go's encoding/json:
//   - strings: `"` and `\` escaped, \n \r \t, other control characters as
//     \u00XX, `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029 escaped,
//     each byte of invalid UTF-8 written as \ufffd (never an exception);
//   - numbers: integers exactly; doubles in the shortest form that reads back
//     to the same value, whole numbers without a fraction (50), plain decimal
//     for 1e-6 <= |x| < 1e21 and exponent form otherwise (1e+21, 1e-7);
//     NaN and infinities as null, so that a reader can always parse the output;
//   - binary and discarded values as null.
// Objects keep the order of the value type: ordered_json in insertion order
// (the record's declared order), json in sorted key order. Documents written
// many times a second skip the values and go through the Writer of
// json_writer.h, which writes the same text.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pylar::base::json {

using Value = nlohmann::ordered_json;

// One line without a trailing newline: spool entries, uplink bodies, traces.
std::string Compact(const Value& v);
std::string Compact(const nlohmann::json& v);

// Indented by two spaces with ": " after keys and a trailing newline, as Go's
// MarshalIndent(v, "", "  ") plus "\n": state files and API answers. Empty
// objects and arrays stay "{}" and "[]".
std::string Indented(const Value& v);
std::string Indented(const nlohmann::json& v);

// The double to store for a 32-bit reading so that it prints in the float's
// own shortest form (0.35f gives 0.35, not 0.3499999940395355). NaN and the
// infinities stay as they are.
double Float32(float f);

// Appends `s` as a quoted JSON string, escaped as above.
void AppendString(std::string& out, std::string_view s);
// `s` as a quoted JSON string.
std::string Quote(std::string_view s);

// The deepest nesting of arrays and objects accepted from outside. A deeper
// document is refused before any tree is built: nlohmann's parser, copies and
// destructor all recurse once per level and would overflow the stack.
inline constexpr std::size_t kMaxDepth = 64;

// True when `text` opens more than `limit` arrays and objects inside one
// another. Brackets inside strings (escapes included) do not count; the text
// need not be valid JSON, so this runs before the parser.
bool NestsDeeperThan(std::string_view text, std::size_t limit = kMaxDepth);

// The error text for a document refused by NestsDeeperThan.
inline constexpr std::string_view kTooDeep = "JSON nests deeper than 64 levels";

// The error text for a number too large even for a double ("1e400"), which
// nlohmann's parser throws as out_of_range rather than as a parse_error.
inline constexpr std::string_view kNumberOutOfRange = "invalid JSON: number out of range";

}  // namespace pylar::base::json
