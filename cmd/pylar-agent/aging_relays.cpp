#include "cmd/pylar-agent/aging_relays.h"

#include <utility>
#include <vector>

#include "internal/base/ticker.h"
#include "internal/relayboard/client.h"

namespace pylar::agent {
namespace {

class boardSetter final : public agingRelaySetter {
 public:
  explicit boardSetter(std::shared_ptr<relayboard::Client> client) : client_(std::move(client)) {}
  base::Status Set(const base::Context& ctx, int relay, bool on) override { return client_->Set(ctx, relay, on); }

 private:
  std::shared_ptr<relayboard::Client> client_;
};

}  // namespace

std::shared_ptr<agingRelaySetter> relayBoardSetter(std::shared_ptr<relayboard::Client> client) {
  return std::make_shared<boardSetter>(std::move(client));
}

agingClock agingClock::System() {
  return {[] { return std::chrono::system_clock::now(); }, [] { return base::Context::Clock::now(); }};
}

agingRelayController::agingRelayController(Options opts) : opts_(std::move(opts)) {}

void agingRelayController::Renew(bool doorOpen) {
  const auto until = opts_.clock.steady() + opts_.leaseTimeout;
  std::lock_guard lock(mu_);
  doorOpen_ = doorOpen;
  leaseUntil_ = until;
}

bool agingRelayController::activeAt(agingMoment t) {
  std::lock_guard lock(mu_);
  return doorOpen_ && t.steady < leaseUntil_;
}

void agingRelayController::apply(const base::Context& ctx, bool active, agingMoment t, bool final) {
  bool odd = false;
  if (active) {
    // Slots are aligned to the Unix epoch, not to the lease: with 1 s every
    // odd Unix second is a cut slot.
    const auto since_epoch = std::chrono::duration_cast<base::Duration>(t.wall.time_since_epoch()).count();
    const auto slot = since_epoch / opts_.cycleInterval.count();
    odd = slot % 2 == 1;
  }
  const bool cut = opts_.coilOnCutsPower;
  const bool cycled = active && odd ? cut : !cut;
  std::vector<std::pair<int, bool>> wanted = {
      {opts_.pcRelay, cycled}, {opts_.routerRelay, cycled}, {opts_.cycleRelay, cycled}};
  // The LED power stays cut for the whole active time.
  if (opts_.cutLEDPower) wanted.emplace_back(opts_.ledPowerRelay, active ? cut : !cut);

  for (const auto& [relay, on] : wanted) {
    // A stopped pass leaves the rest to the final one.
    if (!final && ctx.Done()) return;
    auto it = applied_.find(relay);
    if (it != applied_.end() && it->second == on) continue;
    auto s = opts_.client->Set(ctx, relay, on);
    if (!s) {
      // The write may have reached the board before it failed (a lost
      // read-back, a context that ended): the coil's state is unknown now,
      // and the next pass writes it whatever it wants then.
      applied_.erase(relay);
      // Cut short by the stop, not failed by the board. The final pass's
      // own budget running out is a failure and is reported.
      if (!final && ctx.Done()) return;
      reportFailure(relay, on, s.error(), t, final);
      continue;
    }
    applied_[relay] = on;
    reportSuccess(relay, on, active);
  }
}

void agingRelayController::reportFailure(int relay, bool on, const base::Error& err, agingMoment t, bool final) {
  // An unplugged board fails every write of every tick; one warning when a
  // run of failures starts and then at most one per failureReportEvery.
  failureRun& run = failing_[relay];
  ++run.failures;
  const bool first = run.failures == 1;
  if (!first && !final && t.steady - run.lastReport < opts_.failureReportEvery) return;
  run.lastReport = t.steady;
  opts_.log.Warn("set aging relay", {{"relay", relay}, {"on", on}, {"err", err}});
}

void agingRelayController::reportSuccess(int relay, bool on, bool active) {
  if (auto it = failing_.find(relay); it != failing_.end()) {
    opts_.log.Info("aging relay recovered", {{"relay", relay}, {"after_failures", it->second.failures}});
    failing_.erase(it);
  }
  opts_.log.Info("aging relay changed", {{"relay", relay}, {"on", on}, {"door_open_pattern", active}});
}

void agingRelayController::Run(const base::Context& ctx) {
  base::Ticker ticker(opts_.tick);
  apply(ctx, false, now());
  while (base::WaitTick(ctx, {&ticker}) != nullptr) {
    const agingMoment t = now();
    apply(ctx, activeAt(t), t);
  }
  // The run context has ended; the powering pass must not end with it.
  auto final = base::WithTimeout(base::Context::Background(), opts_.finalBudget);
  apply(final.ctx, false, now(), /*final=*/true);
  final.cancel();
}

}  // namespace pylar::agent
