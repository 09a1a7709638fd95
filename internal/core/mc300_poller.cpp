/*
 * Keeps the MC300 part of the store's snapshot current by polling a shared client. Run marks the
 * device present and polls once at start. It then sends each status tick to PollStatus and each
 * slow tick to PollSlow until the context ends. PollStatus reads the status and then smoke and
 * rain, and does all failure bookkeeping and transition logging inside one store Update. PollSlow
 * replaces the user parameters, the power supply and the system information one by one, each only
 * on success.
 */
#include "internal/core/mc300_poller.h"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/ticker.h"

namespace pylar::core {
namespace {

using Readings = std::optional<std::vector<mc300::Reading>>;

// Readings of the same count as `older`, none of them valid: the sensors
// are known to exist, but this read of them failed. Without an older list
// the count is unknown and the readings stay absent.
Readings NotValidLike(const Readings& older) {
  // An older Smoke list of 2 readings, valid or not, yields 2 default readings, so repeated
  // auxiliary failures keep the same count.
  if (!older) return std::nullopt;
  return std::vector<mc300::Reading>(older->size());
}

void PollStatus(const Poller& p, const base::Context& ctx) {
  const base::Time now = std::chrono::system_clock::now();
  const MonoTime mono = MonoNow();
  auto status = p.Client->Status(ctx);

  Readings smoke;
  Readings rain;
  std::optional<base::Error> aux_err;
  // Smoke and rain are read only after a good status. A client implementing AuxiliarySensorsReader
  // is asked for both, otherwise a SmokeReader for smoke alone, and a client with neither leaves
  // both absent without an error.
  if (status) {
    if (auto* aux = mc300::As<mc300::AuxiliarySensorsReader>(*p.Client)) {
      auto readings = aux->AuxiliarySensors(ctx);
      if (readings) {
        smoke = std::move(readings->Smoke);
        rain = std::move(readings->Rain);
      } else {
        aux_err = readings.error();
      }
    } else if (auto* reader = mc300::As<mc300::SmokeReader>(*p.Client)) {
      auto readings = reader->Smoke(ctx);
      if (readings) {
        smoke = std::move(*readings);
      } else {
        aux_err = readings.error();
      }
    }
  }

  // Built here and completed inside Update (the placeholder counts come
  // from the stored status), then published; never changed afterwards.
  std::shared_ptr<mc300::Status> next;
  if (status) next = std::make_shared<mc300::Status>(std::move(*status));

  p.Store->Update([&](Snapshot& s) {
    DeviceState& d = s.MC300;
    // A failed status leaves the stored Status as it was; only the first failure of a run, while
    // Consecutive is still 0, logs a warning.
    if (!next) {
      if (d.Consecutive == 0) p.Log.Warn("mc300 poll failed", {{"err", status.error()}});
      d.RecordFailure(now, status.error());
      return;
    }
    // Logged before RecordSuccess so the failure count is still there: three failures then a
    // success give after_failures=3.
    if (d.Consecutive > 0) p.Log.Info("mc300 recovered", {{"after_failures", d.Consecutive}});
    if (!aux_err) {
      next->Smoke = std::move(smoke);
      next->Rain = std::move(rain);
    } else if (d.Status) {
      next->Smoke = NotValidLike(d.Status->Smoke);
      next->Rain = NotValidLike(d.Status->Rain);
    }
    d.Status = std::move(next);
    d.RecordSuccess(now, mono);
  });

  if (aux_err) p.Log.Debug("auxiliary sensor poll failed", {{"err", *aux_err}});
}

void PollSlow(const Poller& p, const base::Context& ctx) {
  if (auto params = p.Client->UserParameters(ctx)) {
    auto next = std::make_shared<const mc300::UserParameters>(std::move(*params));
    p.Store->Update([&](Snapshot& s) { s.MC300.Parameters = std::move(next); });
  } else {
    p.Log.Debug("user parameters poll failed", {{"err", params.error()}});
  }

  if (p.PollPowerSupply) {
    if (auto power = p.Client->PowerSupply(ctx)) {
      auto next = std::make_shared<const mc300::PowerSupply>(std::move(*power));
      p.Store->Update([&](Snapshot& s) { s.MC300.Power = std::move(next); });
    } else {
      p.Log.Debug("power supply poll failed", {{"err", power.error()}});
    }
  }

  auto info = p.Client->SystemInfo(ctx);
  if (!info) {
    p.Log.Debug("system info poll failed", {{"err", info.error()}});
    return;
  }
  auto next = std::make_shared<const mc300::SystemInfo>(std::move(*info));
  p.Store->Update([&](Snapshot& s) {
    const auto& old = s.MC300.Info;
    if (old && old->DeviceName != next->DeviceName) {
      p.Log.Warn("mc300 identity changed - controller replaced?",
                 {{"was", old->DeviceName}, {"now", next->DeviceName}});
    }
    s.MC300.Info = std::move(next);
  });
}

}  // namespace

void Poller::Run(const base::Context& ctx) {
  Store->Update([this](Snapshot& s) {
    s.MC300.Mode = Mode;
    s.MC300.Present = true;
  });

  PollStatus(*this, ctx);
  PollSlow(*this, ctx);

  base::Ticker status(StatusInterval);
  base::Ticker slow(SlowInterval);
  while (base::Ticker* tick = base::WaitTick(ctx, {&status, &slow})) {
    if (tick == &status) {
      PollStatus(*this, ctx);
    } else {
      PollSlow(*this, ctx);
    }
  }
  Log.Info("poller stopping");
}

}  // namespace pylar::core
