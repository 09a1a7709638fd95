// The duration notation used in configuration files, flags and log lines:
// an optional sign and one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), e.g. 250ms,
// 1.5s, 1h30m. The text 0 alone is zero.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pylar::base {

using Duration = std::chrono::nanoseconds;

// Parses the notation. The error text is the bare reason ("missing unit",
// "unknown unit \"x\"", "invalid syntax", "value out of range"); callers
// add the context and the text itself.
Result<Duration> ParseDuration(std::string_view text);

// Prints in the same notation, shortest form first: 0s, 500ms, 1.5s,
// 2m30s, 1h0m0s, 1.5µs.
std::string FormatDuration(Duration d);

}  // namespace pylar::base
