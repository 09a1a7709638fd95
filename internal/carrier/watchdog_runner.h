// Refreshes the carrier board's watchdog periodically while the agent runs.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/log.h"
#include "internal/carrier/client.h"

namespace pylar::carrier {

class WatchdogRunner {
 public:
  WatchdogRunner(std::shared_ptr<Client> client, base::Duration interval, base::Logger log);

  // Refreshes at once, then every interval until `ctx` ends; none after
  // that. A refresh reads the status (its result is not used) and sends
  // the refresh command; a failed refresh is logged at error level ("carrier
  // watchdog refresh failed" with err) and retried at the next interval.
  void Run(const base::Context& ctx);

 private:
  void refresh(const base::Context& ctx);

  std::shared_ptr<Client> client_;
  base::Duration interval_;
  base::Logger log_;
};

WatchdogRunner NewWatchdogRunner(std::shared_ptr<Client> client, base::Duration interval,
                                 base::Logger log);

}  // namespace pylar::carrier
