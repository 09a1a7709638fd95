// The current alerts, derived from one snapshot copy.
//
// Alerts is a pure function of its arguments: it keeps no state, reads no
// clock, logs nothing and never fails; missing readings only switch off the
// rules that need them. Any number of callers may run it at once on their
// own copies.
#pragma once

#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/time_format.h"
#include "internal/core/severity.h"
#include "internal/core/snapshot.h"

namespace pylar::core {

// Code and Instance together identify an alert; the message may change
// between evaluations (a growing age) without making it another alert.
struct Alert {
  core::Severity Severity = core::Severity::kWarning;
  std::string Code;
  std::string Instance;
  std::string Message;

  friend bool operator==(const Alert&, const Alert&) = default;
};

// The alerts of `snap` at `now` (and `mono_now`, the same instant on the
// monotonic clock; by default the clock's current one, read by the caller),
// in a fixed order: host, NovaStar, relay board, MC300, each group's rules
// in turn. `stale_after` bounds the age of the MC300 and NovaStar reads; the
// host and the relay board carry their own bounds in the snapshot. Empty
// when nothing is wrong.
std::vector<Alert> Alerts(const Snapshot& snap, base::Duration stale_after, base::Time now,
                          MonoTime mono_now = MonoNow());

}  // namespace pylar::core
