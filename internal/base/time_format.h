// Wall-clock times as they appear in files, answers and log lines.
//
// Formatting uses the process's local time zone (TZ, read by tzset) and its
// offset at that instant; an offset of zero is written "Z".
//
// Time{} (the clock's epoch value) stands for "no time": every formatter
// writes it as Go's zero time, 0001-01-01 00:00:00 UTC, and ParseRFC3339
// turns that instant back into Time{}.
//
// Thread-safe, as long as nobody changes TZ while a call runs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pylar::base {

using Time = std::chrono::system_clock::time_point;

bool IsZero(Time t);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped and no
// point when none remain: "2024-03-01T12:30:05.25+05:30", "...T12:30:05Z".
std::string FormatRFC3339Nano(Time t);
// The same in UTC whatever the local zone: "2024-03-01T07:00:05.25Z".
std::string FormatRFC3339NanoUTC(Time t);

// RFC 3339 with exactly three fractional digits, the sub-millisecond part cut
// off: "2024-03-01T12:30:05.250-08:00".
std::string FormatRFC3339Millis(Time t);

// "2024/03/01 12:30:05" in local time, the plain line logger's prefix.
std::string FormatLocalDateTime(Time t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Fraction digits
// beyond nine are cut off. The error text names the input and the reason.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace pylar::base
