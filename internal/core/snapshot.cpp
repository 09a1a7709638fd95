#include "internal/core/snapshot.h"

#include <algorithm>

namespace pylar::core {
namespace {

// The bookkeeping steps shared by every state that has them; `ever` is
// nullptr for the host state, which does not track a first success.
template <class S>
void Succeeded(S& s, base::Time now, bool* ever) {
  s.LastOK = now;
  if constexpr (requires { s.LastOKSteady; }) s.LastOKSteady = std::chrono::steady_clock::now();
  s.LastAttempt = now;
  s.LastError.clear();
  s.Consecutive = 0;
  if (ever != nullptr) *ever = true;
}

template <class S>
void Failed(S& s, base::Time now, std::string message) {
  s.LastAttempt = now;
  s.LastError = std::move(message);
  ++s.Consecutive;
}

// The wall clock's age of a success, or the monotonic clock's when that is
// longer: after a backward step the wall clock's age stays small (or goes
// negative) however long the device has been silent.
template <class S>
base::Duration AgeOf(const S& s, base::Time now) {
  base::Duration age = now - s.LastOK;
  if (s.LastOKSteady != std::chrono::steady_clock::time_point{}) {
    age = std::max(age, std::chrono::duration_cast<base::Duration>(
                            std::chrono::steady_clock::now() - s.LastOKSteady));
  }
  return age;
}

template <class S>
bool FreshState(const S& s, base::Duration stale_after, base::Time now) {
  return AgeOf(s, now) <= stale_after;
}

}  // namespace

void DeviceState::RecordSuccess(base::Time now) { Succeeded(*this, now, &EverSucceeded); }
void DeviceState::RecordFailure(base::Time now, const base::Error& err) {
  Failed(*this, now, err.Message());
}
void DeviceState::RecordFailure(base::Time now, std::string message) {
  Failed(*this, now, std::move(message));
}

bool DeviceState::Healthy(base::Duration stale_after, base::Time now) const {
  return Present && EverSucceeded && Consecutive == 0 && FreshState(*this, stale_after, now);
}

base::Duration DeviceState::OKAge(base::Time now) const { return AgeOf(*this, now); }

void NovaStarControllerState::RecordSuccess(base::Time now) {
  Succeeded(*this, now, &EverSucceeded);
}
void NovaStarControllerState::RecordFailure(base::Time now, const base::Error& err) {
  Failed(*this, now, err.Message());
}
void NovaStarControllerState::RecordFailure(base::Time now, std::string message) {
  Failed(*this, now, std::move(message));
}

bool NovaStarControllerState::Healthy(base::Duration stale_after, base::Time now) const {
  return EverSucceeded && Consecutive == 0 && FreshState(*this, stale_after, now);
}

NovaStarModuleSummary NovaStarControllerState::ModuleSummary() const {
  NovaStarModuleSummary sum;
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

void HostState::RecordSuccess(base::Time now) { Succeeded(*this, now, nullptr); }
void HostState::RecordFailure(base::Time now, std::string message) {
  Failed(*this, now, std::move(message));
}

bool HostState::MonitoringHealthy(base::Time now) const {
  if (!Enabled || Sample == nullptr || !Spool.Valid || !LastError.empty()) return false;
  return Thresholds.StaleAfter <= base::Duration::zero() || SampleAge(now) <= Thresholds.StaleAfter;
}

base::Duration HostState::SampleAge(base::Time now) const {
  base::Duration age = now - Sample->CollectedAt;
  if (SampleSteady != std::chrono::steady_clock::time_point{}) {
    age = std::max(age, std::chrono::duration_cast<base::Duration>(
                            std::chrono::steady_clock::now() - SampleSteady));
  }
  return age;
}

void RelayBoardState::RecordSuccess(base::Time now) { Succeeded(*this, now, &EverSucceeded); }
void RelayBoardState::RecordFailure(base::Time now, const base::Error& err) {
  Failed(*this, now, err.Message());
}
void RelayBoardState::RecordFailure(base::Time now, std::string message) {
  Failed(*this, now, std::move(message));
}

bool RelayBoardState::Healthy(base::Time now) const {
  if (!Enabled || !EverSucceeded || Consecutive != 0) return false;
  return StaleAfter <= base::Duration::zero() || FreshState(*this, StaleAfter, now);
}

}  // namespace pylar::core
