// The role through which remote configuration changes the platform
// client's heartbeat and telemetry intervals while it runs.
#pragma once

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::platform {

class IntervalUpdater {
 public:
  virtual ~IntervalUpdater() = default;
  // Puts both intervals into effect and returns once they are. Fails only
  // with the context's error when it ends first; the intervals then stay as
  // they were unless the hand-over had already been taken. Both intervals
  // must be positive.
  virtual base::Status UpdateIntervals(const base::Context& ctx, base::Duration heartbeat,
                                       base::Duration telemetry) = 0;
};

}  // namespace pylar::platform
