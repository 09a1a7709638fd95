// Holds back lines that a peer can cause at any rate (a serial line full of
// garbage), so that they cannot fill the disk or drown the other lines: of
// each message at most `burst` lines pass per `period`, measured on the
// monotonic clock, and the next line of that message that passes carries
// in "dropped" how many were held back before it.
//
//   base::RateLimitedLog frames(log, 3, std::chrono::minutes(1));
//   frames.Warn("mc300: discarding bad frame", {{"err", err}});
//
// Safe for use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/log.h"

namespace pylar::base {

class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty `now` reads Clock.
  RateLimitedLog(Logger log, int burst, Duration period,
                 std::function<Clock::time_point()> now = {});

  // Writes the line unless its message has used up its budget; then it
  // only counts it. Lines below the logger's level are neither. True when
  // the line was written, so that a caller that sums what its lines report
  // can start its sum again.
  bool Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  bool Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) {
    return Log(LogLevel::kWarn, msg, attrs);
  }
  // Counts one line of `msg` as held back without asking the budget, for a
  // caller that writes only the first of a burst it sees coming.
  void Drop(std::string_view msg);

 private:
  struct Budget {
    Clock::time_point window_start{};
    int used = 0;
    std::uint64_t dropped = 0;
  };

  Logger log_;
  const int burst_;
  const Duration period_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Budget, std::less<>> budgets_;  // by message; guarded by mu_
};

}  // namespace pylar::base
