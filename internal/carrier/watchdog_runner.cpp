/*
 * Keeps the carrier watchdog refreshed: one refresh at once, then one per ticker interval until
 * the context ends.
 */
#include "internal/carrier/watchdog_runner.h"

#include "internal/base/ticker.h"

namespace pylar::carrier {

WatchdogRunner::WatchdogRunner(std::shared_ptr<Client> client, base::Duration interval,
                               base::Logger log)
    : client_(std::move(client)), interval_(interval), log_(std::move(log)) {}

void WatchdogRunner::Run(const base::Context& ctx) {
  refresh(ctx);
  base::Ticker ticker(interval_);
  while (base::WaitTick(ctx, {&ticker}) != nullptr) refresh(ctx);
}

void WatchdogRunner::refresh(const base::Context& ctx) {
  if (ctx.Done()) return;
  (void)client_->ReadWatchdogStatus(ctx);
  // A refresh that the stop cut short is not the watchdog's failure.
  if (auto st = client_->RefreshWatchdog(ctx); !st && !base::EndedBy(ctx, st.error())) {
    log_.Error("carrier watchdog refresh failed", {{"err", st.error()}});
  }
}

WatchdogRunner NewWatchdogRunner(std::shared_ptr<Client> client, base::Duration interval,
                                 base::Logger log) {
  return WatchdogRunner(std::move(client), interval, std::move(log));
}

}  // namespace pylar::carrier
