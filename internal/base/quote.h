// Small text helpers for the formatting verbs that error and log texts use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pylar::base {

// %q: the text in double quotes with special characters escaped, as Go's
// strconv.Quote does (\n, \t, \", \\, \x00 for control and invalid bytes).
std::string Quote(std::string_view s);

// %#04x: "0x" and at least four lower-case hexadecimal digits.
std::string HexPrefixed4(std::uint64_t v);

// Two lower-case hexadecimal digits per byte, first byte first.
std::string HexLower(std::span<const std::uint8_t> data);

// Leading and trailing ASCII white space removed.
std::string_view TrimSpace(std::string_view s);

std::string ToLower(std::string_view s);

// `url` with the password of its user-info part ("scheme://user:PASSWORD@host")
// replaced by "[redacted]", for error texts and logs; any other text stays.
// Works on text that does not parse as a URL as well.
std::string RedactURLPassword(std::string_view url);

}  // namespace pylar::base
