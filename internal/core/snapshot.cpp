/*
 * Implements the bookkeeping and health rules of the snapshot's state records. LinkHealth's record
 * steps and HealthyWithin are shared by the MC300, NovaStar controller and relay board records,
 * each adding its own precondition before the common check: Present, none, or Enabled. HostState
 * keeps its own bookkeeping without a first-success flag. Every age goes through AgeOf, and
 * ModuleSummary folds a controller's card list into module counts.
 */
#include "internal/core/snapshot.h"

#include <algorithm>

namespace pylar::core {

base::Duration AgeOf(base::Time then, MonoTime mono_then, base::Time now, MonoTime mono_now) {
  base::Duration age = now - then;
  // An unset monotonic stamp marks a record built by hand, and only the wall age is used then.
  // Example: a wall age of -2 h after a backward step with a monotonic age of 31 s gives 31 s.
  if (mono_then != MonoTime{}) {
    age = std::max(age, std::chrono::duration_cast<base::Duration>(mono_now - mono_then));
  }
  return age;
}

void LinkHealth::RecordSuccess(base::Time now, MonoTime mono_now) {
  LastOK = now;
  LastOKSteady = mono_now;
  LastAttempt = now;
  LastError.clear();
  // Clearing Consecutive here is what lets HealthyWithin pass again after a run of failures.
  Consecutive = 0;
  EverSucceeded = true;
}

void LinkHealth::RecordFailure(base::Time now, const base::Error& err) {
  RecordFailure(now, err.Message());
}

void LinkHealth::RecordFailure(base::Time now, std::string message) {
  LastAttempt = now;
  LastError = std::move(message);
  ++Consecutive;
}

base::Duration LinkHealth::OKAge(base::Time now, MonoTime mono_now) const {
  return AgeOf(LastOK, LastOKSteady, now, mono_now);
}

bool LinkHealth::HealthyWithin(base::Duration stale_after, base::Time now,
                               MonoTime mono_now) const {
  // EverSucceeded guards a never-read link, whose zero LastOK could otherwise lie within the bound
  // when now is near the zero time.
  return EverSucceeded && Consecutive == 0 && OKAge(now, mono_now) <= stale_after;
}

bool DeviceState::Healthy(base::Duration stale_after, base::Time now, MonoTime mono_now) const {
  return Present && HealthyWithin(stale_after, now, mono_now);
}

bool NovaStarControllerState::Healthy(base::Duration stale_after, base::Time now,
                                      MonoTime mono_now) const {
  return HealthyWithin(stale_after, now, mono_now);
}

NovaStarModuleSummary NovaStarControllerState::ModuleSummary() const {
  NovaStarModuleSummary sum;
  // The expected count wins over the reported one: 2 expected with one card reported gives Total
  // 8, not 4.
  const std::int64_t cards =
      ReceivingExpected.has_value() ? *ReceivingExpected
                                    : static_cast<std::int64_t>(ReceivingCards.size());
  sum.Total = 4 * cards;
  for (const auto& card : ReceivingCards) {
    for (const auto& module : card.ModulePresence) {
      switch (module.State) {
        case novastar::ModulePresenceState::kPresent:
          ++sum.Present;
          break;
        case novastar::ModulePresenceState::kAbsent:
          ++sum.Absent;
          break;
        default:
          ++sum.Unknown;
          break;
      }
    }
    sum.CheckedAt = std::max(sum.CheckedAt, card.ModulePresenceReadAt);
  }
  // Modules no card reported are unknown; a surplus is left as counted.
  if (sum.Present + sum.Absent + sum.Unknown < sum.Total) {
    sum.Unknown = sum.Total - sum.Present - sum.Absent;
  }
  // A zero Total is never complete. Any unknown module, or a surplus making Present plus Absent
  // differ from Total, also leaves the summary incomplete.
  sum.Complete = sum.Total > 0 && sum.Total == sum.Present + sum.Absent && sum.Unknown == 0;
  return sum;
}

const NovaStarReceivingCardState* NovaStarControllerState::FindCard(std::uint16_t output,
                                                                    std::uint16_t board) const {
  for (const auto& card : ReceivingCards) {
    if (card.Output == output && card.Board == board) return &card;
  }
  return nullptr;
}

void HostState::RecordSuccess(base::Time now) {
  LastOK = now;
  LastAttempt = now;
  LastError.clear();
  Consecutive = 0;
}

void HostState::RecordFailure(base::Time now, std::string message) {
  LastAttempt = now;
  LastError = std::move(message);
  ++Consecutive;
}

bool HostState::MonitoringHealthy(base::Time now, MonoTime mono_now) const {
  if (!Enabled || Sample == nullptr || !Spool.Valid || !LastError.empty()) return false;
  // A non-positive StaleAfter switches the age rule off. SampleAge is only reached with Sample
  // set, because a null sample returned false above.
  return Thresholds.StaleAfter <= base::Duration::zero() ||
         SampleAge(now, mono_now) <= Thresholds.StaleAfter;
}

base::Duration HostState::SampleAge(base::Time now, MonoTime mono_now) const {
  return AgeOf(Sample->CollectedAt, SampleSteady, now, mono_now);
}

bool RelayBoardState::Healthy(base::Time now, MonoTime mono_now) const {
  if (!Enabled) return false;
  // A non-positive StaleAfter becomes the largest duration, so any age passes and only the
  // first-success and failure rules decide.
  const base::Duration bound =
      StaleAfter > base::Duration::zero() ? StaleAfter : base::Duration::max();
  return HealthyWithin(bound, now, mono_now);
}

}  // namespace pylar::core
