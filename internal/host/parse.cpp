/*
 * Decodes the text of the Linux proc and sys files the host probe reads, and does the lexical path
 * work it needs, all without I/O. Every decoder splits its input with Fields and checks numbers
 * with ParseUnsigned or ParseDecimal. Both accept a token only when all of it is consumed, so a
 * trailing unit or junk makes a value invalid rather than being ignored. Results come back as
 * optional values or as Result errors with fixed messages that callers pass on. CleanPath and
 * BaseName serve CandidateNames and the probe's path building.
 */
#include "internal/host/parse.h"

#include <charconv>
#include <cmath>

#include "internal/base/quote.h"

namespace pylar::host {
namespace {

// Exactly the six ASCII white-space characters; no locale is consulted, so no other byte ever
// splits a field.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Accepts only a whole, non-empty run of decimal digits that fits 64 bits. A sign, trailing text
// or overflow (from_chars reports result_out_of_range) all give nothing.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Skips a run of spaces, then takes the run of non-spaces after it as one field. Leading, trailing
// or repeated spaces never produce an empty field, and empty or all-space text gives an empty
// vector. The views point into text, so text must outlive them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<double> ParseDecimal(std::string_view text) {
  // from_chars takes a leading minus but not a plus.
  if (!text.empty() && text.front() == '+') {
    // Only one sign is allowed: "+-1" and "++1" are rejected here, and a bare "+" becomes empty
    // and fails just below.
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  // The whole token must be consumed, so "1.5s" fails; an out-of-range value such as "1e400" sets
  // ec and fails too.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Infinities and NaN would poison every figure computed from them.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Only the first field counts. Example: "12345.67" gives 12345.67e9, rounded to 12345670000000 ns;
// rounding instead of truncating keeps "0.000000001" at 1 ns.
base::Result<base::Duration> ParseUptime(std::string_view text) {
  auto fields = Fields(text);
  if (fields.empty()) return base::Fail(base::Error::New("empty file"));
  auto seconds = ParseDecimal(fields[0]);
  // Beyond about 292 years the nanosecond count no longer fits.
  if (!seconds || *seconds < 0 || *seconds * 1e9 >= 9.2e18) {
    return base::Fail(base::Errorf("invalid value {}", base::Quote(fields[0])));
  }
  return base::Duration(std::llround(*seconds * 1e9));
}

base::Result<CPUCounters> ParseCPUCounters(std::string_view stat) {
  // Only the first line is examined. It must start with the exact field "cpu", so a per-CPU "cpu0"
  // line fails, and it must have at least four counters after that field.
  std::string_view line = stat.substr(0, stat.find('\n'));
  auto fields = Fields(line);
  if (fields.size() < 5 || fields[0] != "cpu") {
    return base::Fail(base::Error::New("invalid aggregate CPU line"));
  }
  CPUCounters out;
  // Every counter adds to Total, however many the line holds. Example: "cpu 20 0 20 150 10" gives
  // Total 200 and Idle 150 + 10 = 160.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto v = ParseUnsigned(fields[i]);
    if (!v) return base::Fail(base::Errorf("invalid counter {}", base::Quote(fields[i])));
    out.Total += *v;
    // Counter 4 is idle, counter 5 I/O wait: both are time the processors
    // had nothing to run.
    if (i == 4 || i == 5) out.Idle += *v;
  }
  return out;
}

std::optional<LoadAverages> ParseLoadAvg(std::string_view text) {
  auto fields = Fields(text);
  // Fields after the third are ignored.
  if (fields.size() < 3) return std::nullopt;
  auto l1 = ParseDecimal(fields[0]);
  auto l5 = ParseDecimal(fields[1]);
  auto l15 = ParseDecimal(fields[2]);
  if (!l1 || !l5 || !l15) return std::nullopt;
  return LoadAverages{*l1, *l5, *l15};
}

base::Result<MemoryFigures> ParseMeminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, swap_total, swap_free;
  // Walks the text one line at a time, and a last line without a newline is still handled. Lines
  // whose second field is not an unsigned number are skipped silently. When a key repeats, its
  // last value wins.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto fields = Fields(line);
    if (fields.size() < 2) continue;
    auto v = ParseUnsigned(fields[1]);
    if (!v) continue;
    std::string_view key = fields[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    // Values are taken as KiB; the unit field is not checked.
    std::uint64_t bytes = *v * 1024;
    if (key == "MemTotal") {
      total = bytes;
    } else if (key == "MemAvailable") {
      available = bytes;
    } else if (key == "SwapTotal") {
      swap_total = bytes;
    } else if (key == "SwapFree") {
      swap_free = bytes;
    }
  }
  // A zero total would divide by zero below, and available above total would make the used share
  // negative.
  if (!total || !available || *total == 0 || *total < *available) {
    return base::Fail(base::Error::New("MemTotal/MemAvailable missing or invalid"));
  }
  MemoryFigures out;
  out.TotalBytes = *total;
  out.AvailableBytes = *available;
  // Example: a total of 1000 KiB with 250 KiB available gives 100 * 750 / 1000 = 75 percent.
  out.UsedPercent = 100.0 * static_cast<double>(*total - *available) / static_cast<double>(*total);
  if (swap_total && swap_free && *swap_total >= *swap_free) {
    out.SwapValid = true;
    out.SwapTotalBytes = *swap_total;
    out.SwapFreeBytes = *swap_free;
    // With no swap configured both figures are 0; SwapValid is still set and the percentage stays
    // 0.
    if (*swap_total != 0) {
      out.SwapUsedPercent = 100.0 * static_cast<double>(*swap_total - *swap_free) /
                            static_cast<double>(*swap_total);
    }
  }
  return out;
}

base::Result<double> ParseThermalTemp(std::string_view text) {
  // The trimmed text must be one number, so "48312 1" fails; 48312 millidegrees becomes 48.312.
  auto v = ParseDecimal(base::TrimSpace(text));
  if (!v) return base::Fail(base::Error::New("invalid thermal value"));
  return *v / 1000.0;
}

std::vector<std::string> CandidateNames(std::string_view comm, std::string_view cmdline) {
  std::vector<std::string> out;
  std::string_view name = base::TrimSpace(comm);
  if (!name.empty()) out.push_back(base::ToLower(name));
  // Only the first argument, ending at the first NUL, is used; a cmdline with no NUL is used
  // whole.
  std::string_view arg = base::TrimSpace(cmdline.substr(0, cmdline.find('\0')));
  if (!arg.empty()) {
    std::string base_name = base::ToLower(BaseName(arg));
    // The second name is skipped when it equals the first, so no name appears twice.
    if (out.empty() || base_name != out.front()) out.push_back(std::move(base_name));
  }
  return out;
}

// Copies path element by element into out, dropping empty and "." elements and letting ".." remove
// the last element written. Example: "/a/b/../c" writes "/a", then "/a/b". The ".." cuts back to
// the slash, leaving "/a", and "c" then gives "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Where a ".." may no longer back up.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    // For a rooted path the leading "/" can never be removed, and a ".." at the root is dropped,
    // so "/../x" gives "/x".
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Backs up to the last slash after dotdot, removing one element. For "a/.." this empties
      // out, which becomes "." at the end.
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes before every element except the first one of a relative path and the
      // first one after the root slash.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Trailing slashes are ignored, so "/usr/bin/" gives "bin". An all-slash path gives "/" and an
// empty one gives ".". Every other result is a view into path.
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

}  // namespace pylar::host
