/*
 * Keeps a Budget per distinct message text in a map that is searched by string_view without
 * building a key. Log first asks the logger's level. Then, under the mutex, it restarts the window
 * when it has expired and either counts the line as dropped or takes the drop count. The line is
 * written after the lock is released, with a "dropped" attribute when lines were held back.
 */
#include "internal/base/log_limit.h"

#include <utility>

namespace pylar::base {

RateLimitedLog::RateLimitedLog(Logger log, int burst, Duration period,
                               std::function<Clock::time_point()> now)
    : log_(std::move(log)), burst_(burst), period_(period), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

bool RateLimitedLog::Log(LogLevel level, std::string_view msg,
                         std::initializer_list<LogAttr> attrs) {
  if (!log_.Enabled(level)) return false;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    auto it = budgets_.find(msg);
    if (it == budgets_.end()) it = budgets_.emplace(std::string(msg), Budget{}).first;
    Budget& b = it->second;
    const Clock::time_point now = now_();
    // For example, with burst 3 a fourth line inside the period is only counted. The first line
    // after the period starts a new window and carries dropped=1.
    if (b.used == 0 || now - b.window_start >= period_) {
      b.window_start = now;
      b.used = 0;
    }
    if (b.used >= burst_) {
      ++b.dropped;
      return false;
    }
    ++b.used;
    // The count is taken and reset to zero together, so each held-back line is reported once.
    dropped = std::exchange(b.dropped, 0);
  }
  if (dropped == 0) {
    log_.Log(level, msg, attrs);
  } else {
    log_.With({{"dropped", dropped}}).Log(level, msg, attrs);
  }
  return true;
}

void RateLimitedLog::Drop(std::string_view msg) {
  std::lock_guard lock(mu_);
  auto it = budgets_.find(msg);
  if (it == budgets_.end()) it = budgets_.emplace(std::string(msg), Budget{}).first;
  ++it->second.dropped;
}

}  // namespace pylar::base
