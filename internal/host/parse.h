// Pure decoders of the Linux files the host probe reads, apart from the I/O
// so that they can be tested with plain text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::host {

// Splits at runs of ASCII white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view text);

// A finite decimal number as Go's ParseFloat writes it ("1.5", "+2", "1e3").
std::optional<double> ParseDecimal(std::string_view text);

// "uptime": the first field in seconds, not negative. Errors: "empty file",
// "invalid value %q".
base::Result<base::Duration> ParseUptime(std::string_view text);

struct CPUCounters {
  std::uint64_t Total = 0;
  // Idle plus I/O wait.
  std::uint64_t Idle = 0;
};

// The aggregate "cpu" line, the first of "stat". Errors: "invalid aggregate
// CPU line", "invalid counter %q".
base::Result<CPUCounters> ParseCPUCounters(std::string_view stat);

struct LoadAverages {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

// "loadavg": nothing when there are fewer than three fields or one of the
// first three is not a number.
std::optional<LoadAverages> ParseLoadAvg(std::string_view text);

struct MemoryFigures {
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  double UsedPercent = 0;
  bool SwapValid = false;
  std::uint64_t SwapTotalBytes = 0;
  std::uint64_t SwapFreeBytes = 0;
  double SwapUsedPercent = 0;
};

// "meminfo" (counted in KiB). Error: "MemTotal/MemAvailable missing or
// invalid"; missing or inconsistent swap lines only leave SwapValid false.
base::Result<MemoryFigures> ParseMeminfo(std::string_view text);

// A thermal zone's "temp" (millidegrees) in °C. Error: "invalid thermal value".
base::Result<double> ParseThermalTemp(std::string_view text);

// The lower-cased names a process may be known by, best first: its "comm",
// then the base name of the first argument of its "cmdline" when that differs.
// An unreadable file is passed as empty and gives no candidate.
std::vector<std::string> CandidateNames(std::string_view comm, std::string_view cmdline);

// Lexical path clean-up as Go's filepath.Clean does it ("a//b/../c/" -> "a/c").
std::string CleanPath(std::string_view path);

// The last element of a path as Go's filepath.Base gives it.
std::string_view BaseName(std::string_view path);

}  // namespace pylar::host
