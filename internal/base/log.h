// Structured logging: a message plus key/value attributes, written as one
// line per record in "text" (key=value) or "json" form.
//
//   log.Info("starting", {{"version", kVersion}, {"api", listen}});
//   Logger poller = log.Component("poller");   // adds component=poller
//
// Loggers are cheap values; copies share the writer. Records are written
// whole, so lines from several threads never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time_format.h"

namespace pylar::base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
enum class LogFormat { kText, kJSON };

// "debug", "info", "warn" or "error"; any other text means info.
LogLevel LogLevelFromText(std::string_view text);
// "json" gives JSON records; any other text gives text records.
LogFormat LogFormatFromText(std::string_view text);

class LogValue {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kDuration, kTime };

  LogValue(std::string_view s) : kind_(Kind::kString), s_(s) {}
  LogValue(const char* s) : kind_(Kind::kString), s_(s) {}
  LogValue(const std::string& s) : kind_(Kind::kString), s_(s) {}
  LogValue(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  LogValue(T v) : kind_(Kind::kInt), i_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  LogValue(T v) : kind_(Kind::kUint), u_(v) {}
  LogValue(double d) : kind_(Kind::kDouble), d_(d) {}
  LogValue(Duration d) : kind_(Kind::kDuration), i_(d.count()) {}
  LogValue(Time t) : kind_(Kind::kTime), i_(t.time_since_epoch().count()) {}
  LogValue(const Error& e) : kind_(Kind::kString), s_(e.Message()) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }
  std::int64_t int_value() const { return i_; }
  std::uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }

 private:
  Kind kind_;
  std::string s_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
};

struct LogAttr {
  std::string key;
  LogValue value;
};

// Where finished lines go. Write receives one record with its newline.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a file descriptor (standard output by default), one write per
// record under a lock.
class FdLogWriter : public LogWriter {
 public:
  explicit FdLogWriter(int fd = 1) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
  int fd_;
};

// Keeps every line; for tests.
class MemoryLogWriter : public LogWriter {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct LogOptions {
  LogLevel level = LogLevel::kInfo;
  LogFormat format = LogFormat::kText;
  std::function<Time()> now{};  // defaults to the system clock
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<LogWriter> writer, LogOptions options);

  // A logger whose records also carry `attrs`.
  Logger With(std::initializer_list<LogAttr> attrs) const;
  Logger Component(std::string_view name) const { return With({{"component", name}}); }

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const {
    Log(LogLevel::kError, msg, attrs);
  }

 private:
  struct Shared {
    std::shared_ptr<LogWriter> writer;
    LogOptions options;
  };
  std::shared_ptr<const Shared> shared_;
  // The With attributes, already rendered in the logger's format.
  std::string prefix_attrs_;
};

// The plain line logger of the display-modes service: each line is
// prefixed with the local date and time ("2006/01/02 15:04:05 ") and written
// to standard error.
class LineLogger : public LogWriter {
 public:
  explicit LineLogger(int fd = 2, std::function<Time()> now = {});
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  void Print(std::string_view text);
  // Structured records written through this logger get the same prefix.
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
  int fd_;
  std::function<Time()> now_;
};

}  // namespace pylar::base
