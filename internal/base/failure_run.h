// Decides which failures of a retrying loop are worth a log line, so that a
// device that stays broken for hours does not write a line per attempt: the
// first failure of a run of failures, then at most one per `every` while the
// run lasts; the success that ends a run is reported once.
//
//   if (run.Failure(now)) log.Warn("... failed; retrying", {{"err", e}});
//   if (auto n = run.Success()) log.Info("... recovered", {{"after_failures", n}});
//
// Not thread-safe: it belongs to the loop that retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/base/duration.h"

namespace pylar::base {

class FailureRun {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailureRun(Duration every = std::chrono::minutes(1)) : every_(every) {}

  // Counts a failure at `now`; true when it is to be logged.
  bool Failure(Clock::time_point now) {
    ++failures_;
    if (last_logged_ && now - *last_logged_ < every_) return false;
    last_logged_ = now;
    return true;
  }

  // Ends the run: the number of failures it held, 0 when there was none.
  std::uint64_t Success() {
    std::uint64_t n = failures_;
    failures_ = 0;
    last_logged_.reset();
    return n;
  }

  std::uint64_t Failures() const { return failures_; }

 private:
  Duration every_;
  std::uint64_t failures_ = 0;
  std::optional<Clock::time_point> last_logged_;
};

}  // namespace pylar::base
