// The two mappings from a snapshot copy to message bodies.
//
// Both are pure functions of the copy and the instant passed in; they copy
// every value out, so a message never changes after it is built. A reading
// that is not a finite number becomes null in a list and absent as a single
// value.
#pragma once

#include <optional>

#include "internal/base/duration.h"
#include "internal/base/time_format.h"
#include "internal/core/alerts.h"
#include "internal/core/snapshot.h"
#include "internal/platform/message.h"

namespace pylar::platform {

// The cabinet readings: the MC300 part judged with `stale_after` at `now`,
// and one entry per NovaStar controller of the copy, in its order.
Readings readingsFrom(const core::Snapshot& snap, base::Duration stale_after, base::Time now);

// The host readings, or nothing when host monitoring is disabled or has no
// sample yet.
std::optional<HostReadings> hostReadingsFrom(const core::Snapshot& snap, base::Time now);

// The message form of a current alert: state "open".
Alert OpenAlert(const core::Alert& alert);

// The message form of an alert that cleared: its code and instance,
// severity "info", message "condition cleared", state "cleared".
Alert ClearedAlert(const core::Alert& alert);

}  // namespace pylar::platform
