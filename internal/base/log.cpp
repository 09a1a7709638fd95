/*
 * Builds each log record as one line, in key=value text or as a JSON object, and hands the whole
 * line to a LogWriter in a single Write call. Logger holds a shared const writer and options, plus
 * the With attributes already rendered as a string. Copies made by With therefore only grow that
 * string. Log checks the level, writes time, level and msg, then the prefix, then the call's own
 * attributes, and closes the line. The fd writers loop on write() under their own mutex.
 */
#include "internal/base/log.h"

#include <cerrno>
#include <cmath>
#include <unistd.h>

#include "internal/base/json.h"
#include "internal/base/quote.h"

namespace pylar::base {
namespace {

// A value outside the four named levels is written as INFO.
std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

// A text value is written bare unless a reader could split it wrongly.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // A space or = would split the pair, and a quote would look like the start of a quoted value.
    // Control bytes and DEL would break the line.
    if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
    if (c >= 0x80) return true;  // keep non-ASCII unambiguous: quote escapes bad bytes
  }
  return false;
}

// For example, "abc" goes out bare and "a b" is quoted. An empty value is quoted as "" so that the
// key is not left without a value.
void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

void AppendValue(std::string& out, const LogValue& v, LogFormat format) {
  const bool json = format == LogFormat::kJSON;
  switch (v.kind()) {
    case LogValue::Kind::kString:
      if (json) {
        json::AppendString(out, v.str());
      } else {
        AppendText(out, v.str());
      }
      break;
    case LogValue::Kind::kInt: out += fmt::format("{}", v.int_value()); break;
    case LogValue::Kind::kUint: out += fmt::format("{}", v.uint_value()); break;
    // A bool is stored in the unsigned field as 0 or 1.
    case LogValue::Kind::kBool: out += v.uint_value() != 0 ? "true" : "false"; break;
    case LogValue::Kind::kDouble:
      // Finite doubles are written as bare numbers. In JSON a non-finite value is written as a
      // string of fmt's text, because JSON has no NaN or infinity number. Text format writes that
      // text bare.
      if (std::isfinite(v.double_value())) {
        out += fmt::format("{}", v.double_value());
      } else if (json) {
        json::AppendString(out, fmt::format("{}", v.double_value()));
      } else {
        out += fmt::format("{}", v.double_value());
      }
      break;
    case LogValue::Kind::kDuration:
      if (json) {
        out += fmt::format("{}", v.int_value());  // nanoseconds, as numbers stay numbers
      } else {
        out += FormatDuration(Duration{v.int_value()});
      }
      break;
    case LogValue::Kind::kTime: {
      // The stored integer is the count since the epoch in Time's own duration units.
      Time t{Time::duration{v.int_value()}};
      if (json) {
        json::AppendString(out, FormatRFC3339Nano(t));
      } else {
        out += FormatRFC3339Millis(t);
      }
      break;
    }
  }
}

// A JSON attribute starts with a comma because it always follows msg inside the object. A text
// attribute starts with a space. This lets With prefixes and call attributes be joined by plain
// concatenation.
void AppendAttr(std::string& out, const LogAttr& a, LogFormat format) {
  if (format == LogFormat::kJSON) {
    out += ',';
    json::AppendString(out, a.key);
    out += ':';
  } else {
    out += ' ';
    AppendText(out, a.key);
    out += '=';
  }
  AppendValue(out, a.value, format);
}

void WriteFd(int fd, std::string_view data) {
  // write() may take only part of the data, so the loop drops what was written and goes on. A
  // signal interruption retries. Any other error drops the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

LogLevel LogLevelFromText(std::string_view text) {
  // Matching is exact and case-sensitive, so "DEBUG" gives info.
  if (text == "debug") return LogLevel::kDebug;
  if (text == "warn") return LogLevel::kWarn;
  if (text == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

LogFormat LogFormatFromText(std::string_view text) {
  return text == "json" ? LogFormat::kJSON : LogFormat::kText;
}

void FdLogWriter::Write(std::string_view line) {
  // Each record is written whole under the lock, so records from two threads cannot interleave.
  std::lock_guard lock(mu_);
  WriteFd(fd_, line);
}

void MemoryLogWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLogWriter::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string MemoryLogWriter::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

Logger::Logger(std::shared_ptr<LogWriter> writer, LogOptions options)
    : shared_(std::make_shared<const Shared>(Shared{std::move(writer), std::move(options)})) {}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const {
  // The copy shares the writer and options and extends its own prefix. A default Logger has no
  // format to render in, so it returns without adding attributes.
  Logger out = *this;
  if (!shared_) return out;
  for (const auto& a : attrs) AppendAttr(out.prefix_attrs_, a, shared_->options.format);
  return out;
}

bool Logger::Enabled(LogLevel level) const {
  // Levels compare by their numbers, -4, 0, 4 and 8. For example, Warn (4) passes on an Info
  // logger (0) and Debug (-4) does not. A logger with no writer is never enabled.
  return shared_ && shared_->writer && static_cast<int>(level) >= static_cast<int>(shared_->options.level);
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!Enabled(level)) return;
  const auto& opts = shared_->options;
  Time now = opts.now ? opts.now() : std::chrono::system_clock::now();
  std::string line;
  line.reserve(128);
  if (opts.format == LogFormat::kJSON) {
    line += "{\"time\":";
    json::AppendString(line, FormatRFC3339Nano(now));
    line += ",\"level\":";
    json::AppendString(line, LevelName(level));
    line += ",\"msg\":";
    json::AppendString(line, msg);
  } else {
    line += "time=";
    line += FormatRFC3339Millis(now);
    line += " level=";
    line += LevelName(level);
    line += " msg=";
    AppendText(line, msg);
  }
  // With attributes come before the call's own attributes, in the order they were added.
  line += prefix_attrs_;
  for (const auto& a : attrs) AppendAttr(line, a, opts.format);
  if (opts.format == LogFormat::kJSON) line += '}';
  line += '\n';
  shared_->writer->Write(line);
}

LineLogger::LineLogger(int fd, std::function<Time()> now) : fd_(fd), now_(std::move(now)) {}

void LineLogger::Print(std::string_view text) {
  std::string line(text);
  // A newline is added only when the text lacks one, so each printed line ends with exactly one.
  if (line.empty() || line.back() != '\n') line += '\n';
  Write(line);
}

void LineLogger::Write(std::string_view line) {
  Time now = now_ ? now_() : std::chrono::system_clock::now();
  std::string out = FormatLocalDateTime(now);
  out += ' ';
  out += line;
  // The clock is read and the line is built before the lock, so only the write itself is
  // serialized.
  std::lock_guard lock(mu_);
  WriteFd(fd_, out);
}

}  // namespace pylar::base
