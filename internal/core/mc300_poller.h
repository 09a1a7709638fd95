// The MC300 poller: keeps the MC300 part of the snapshot current.
//
// One task runs two timers: a status timer (status plus smoke and rain) and
// a slow timer (user parameters, the power supply when enabled, and the
// system information). Only the status read counts for the failure
// bookkeeping and for health; the slow reads keep their last good record
// and log their failures at debug level.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/log.h"
#include "internal/core/store.h"
#include "internal/mc300/client.h"

namespace pylar::core {

// REQUIRES: Client and Store are set and both intervals are positive. The
// poller keeps nothing between polls; everything it learns goes into the
// store. The client may be shared with other users (it serialises its own
// exchanges); the poller never closes or reopens it.
struct Poller {
  std::shared_ptr<mc300::Client> Client;
  std::shared_ptr<core::Store> Store;
  base::Logger Log;
  base::Duration StatusInterval{0};
  base::Duration SlowInterval{0};
  bool PollPowerSupply = false;
  std::string Mode;

  // Marks the MC300 present, polls status and then the slow reads at once,
  // then on the two timers until ctx ends. A poll running when ctx ends
  // finishes (its result is recorded) before Run returns.
  void Run(const base::Context& ctx);
};

}  // namespace pylar::core
