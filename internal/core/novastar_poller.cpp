#include "internal/core/novastar_poller.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/thread.h"

namespace pylar::core {
namespace {

base::Time Now() { return std::chrono::system_clock::now(); }

// The error's text, or empty for a success.
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

// One receiving card's telemetry and module voltages. The presence fields
// stay empty here; Update carries them over from the stored card.
NovaStarReceivingCardState ReadCard(const NovaStarPoller& p, const NovaStarTarget& target,
                                    const NovaStarReceivingTarget& card) {
  auto telemetry = target.Client->ReadReceivingTelemetry(card.Output, card.Board, p.Timeout);
  NovaStarReceivingCardState state;
  state.Output = card.Output;
  state.Board = card.Board;
  state.ReadAt = Now();
  if (!telemetry) {
    state.LastError = telemetry.error().Message();
    return state;
  }
  state.Healthy = telemetry->TemperatureValid && telemetry->VoltageValid;
  if (telemetry->TemperatureValid) state.TemperatureC = telemetry->TemperatureC;
  if (telemetry->VoltageValid) state.VoltageV = telemetry->VoltageV;

  auto monitoring = target.Client->ReadModuleMonitoring(card.Output, card.Board, p.Timeout);
  if (!monitoring) {
    state.ModuleVoltagesError = monitoring.error().Message();
    p.Log.Debug("NovaStar module-voltage poll failed", {{"controller", target.ID},
                                                        {"output", card.Output},
                                                        {"board", card.Board},
                                                        {"err", monitoring.error()}});
    return state;
  }
  state.ModuleMonitoringMarker = monitoring->Marker;
  std::vector<NovaStarModuleVoltageState> voltages;
  voltages.reserve(monitoring->Modules.size());
  for (const auto& m : monitoring->Modules) {
    NovaStarModuleVoltageState v;
    v.Module = m.Module;
    if (m.Voltage1Valid) v.Voltage1V = m.Voltage1V;
    if (m.Voltage2Valid) v.Voltage2V = m.Voltage2V;
    voltages.push_back(v);
  }
  state.ModuleVoltages = SharedList<NovaStarModuleVoltageState>(std::move(voltages));
  return state;
}

void PollTarget(NovaStarPoller& p, std::size_t index) {
  const NovaStarTarget& target = p.Targets[index];
  const base::Time t = Now();
  const MonoTime mono = MonoNow();

  auto brightness = target.Client->ReadBrightness(p.Timeout);
  if (!brightness) {
    p.Log.Debug("NovaStar brightness poll failed",
                {{"controller", target.ID}, {"err", brightness.error()}});
  }
  auto ambient = target.Client->ReadAmbientLight(p.Timeout);
  if (!ambient) {
    p.Log.Debug("NovaStar ambient-light poll failed",
                {{"controller", target.ID}, {"err", ambient.error()}});
  }

  const bool ok = brightness || ambient;
  std::vector<NovaStarReceivingCardState> cards;
  if (ok) {
    cards.reserve(target.ReceivingCards.size());
    for (const auto& card : target.ReceivingCards) cards.push_back(ReadCard(p, target, card));
  }

  // Prepared before Update; published records are never changed afterwards.
  std::shared_ptr<const novastar::Brightness> next_brightness;
  if (brightness) next_brightness = std::make_shared<const novastar::Brightness>(*brightness);
  std::shared_ptr<const novastar::AmbientLight> next_ambient;
  if (ambient) next_ambient = std::make_shared<const novastar::AmbientLight>(*ambient);
  std::string brightness_error = ErrorText(brightness);
  std::string ambient_error = ErrorText(ambient);

  p.Store->Update([&](Snapshot& s) {
    s.NovaStar.UpdateController(index, [&](NovaStarControllerState& c) {
      c.LastAttempt = t;
      c.BrightnessError = brightness_error;
      c.AmbientLightError = ambient_error;
      const std::int64_t before = c.Consecutive;

      if (!ok) {
        std::string text =
            fmt::format("brightness: {}; ambient light: {}", brightness_error, ambient_error);
        if (before == 0) {
          p.Log.Warn("NovaStar poll failed", {{"controller", target.ID}, {"err", text}});
        }
        c.RecordFailure(t, std::move(text));
        return;
      }

      if (before > 0) {
        p.Log.Info("NovaStar recovered",
                   {{"controller", target.ID}, {"after_failures", before}});
      }
      // A check may have finished while this poll read the cards; its
      // result lives in the stored card and must survive the new list.
      for (auto& card : cards) {
        if (const auto* old = c.FindCard(card.Output, card.Board)) {
          card.ModulePresence = old->ModulePresence;
          card.ModulePresenceReadAt = old->ModulePresenceReadAt;
          card.ModulePresenceError = old->ModulePresenceError;
        }
      }
      c.Brightness = next_brightness;
      c.AmbientLight = next_ambient;
      c.ReceivingCards = SharedList<NovaStarReceivingCardState>(std::move(cards));
      c.RecordSuccess(t, mono);
      // A recovered controller gets a fresh module check.
      if (before > 0) p.RequestModulePresence();
    });
  });
}

void PollAll(NovaStarPoller& p) {
  for (std::size_t i = 0; i < p.Targets.size(); ++i) PollTarget(p, i);
}

// Sets one card's presence fields with fn, adding the card to the entry at
// `index` when it is not there.
template <class F>
void UpdatePresence(Store& store, std::size_t index, const NovaStarReceivingTarget& card, F&& fn) {
  store.Update([&](Snapshot& s) {
    s.NovaStar.UpdateController(index, [&](NovaStarControllerState& c) {
      c.UpdateCard(card.Output, card.Board, fn);
    });
  });
}

}  // namespace

bool NovaStarPoller::RequestModulePresence() {
  bool any = false;
  for (const auto& target : Targets) any = any || !target.ReceivingCards.empty();
  if (!any) return false;
  {
    std::lock_guard lock(presence_mu_);
    presence_requested_ = true;
  }
  presence_cv_.notify_all();
  return true;
}

bool NovaStarPoller::TakeRequest() {
  std::lock_guard lock(presence_mu_);
  return std::exchange(presence_requested_, false);
}

NovaStarPoller::Wake NovaStarPoller::WaitPresence(const base::Context& ctx,
                                                  base::Ticker* ticker) {
  std::unique_lock lock(presence_mu_);
  for (;;) {
    if (ctx.Done()) return Wake::kDone;
    if (std::exchange(presence_requested_, false)) return Wake::kRequest;
    if (ticker == nullptr) {
      presence_cv_.wait(lock);
      continue;
    }
    if (ticker->Poll(base::Ticker::Clock::now())) {
      ticker->Take();
      return Wake::kTick;
    }
    presence_cv_.wait_until(lock, ticker->Next());
  }
}

void NovaStarPoller::PresenceTask(const base::Context& ctx) {
  // Wakes WaitPresence when ctx ends; the lock makes sure the waiter is
  // either before its Done check or already waiting.
  base::DoneHook hook = ctx.OnDone([this] {
    { std::lock_guard lock(presence_mu_); }
    presence_cv_.notify_all();
  });

  // A request made before the task started is served by this first check.
  TakeRequest();
  CheckModulePresence(ctx);

  std::optional<base::Ticker> ticker;
  if (ModulePresenceInterval > base::Duration::zero()) ticker.emplace(ModulePresenceInterval);
  for (;;) {
    // A request made during a check stays pending and starts the next one.
    if (WaitPresence(ctx, ticker ? &*ticker : nullptr) == Wake::kDone) return;
    CheckModulePresence(ctx);
  }
}

void NovaStarPoller::CheckModulePresence(const base::Context& ctx) {
  if (presence_active_.exchange(true)) return;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{presence_active_};

  struct Pending {
    std::size_t index;
    const NovaStarTarget* target;
    NovaStarReceivingTarget card;
  };
  std::vector<Pending> pending;

  // Every card is triggered before any is read, so one settling wait serves
  // the whole cabinet; failing controllers are included.
  for (std::size_t i = 0; i < Targets.size(); ++i) {
    const NovaStarTarget& target = Targets[i];
    for (const auto& card : target.ReceivingCards) {
      auto triggered = target.Client->TriggerModuleFlashPresence(card.Output, card.Board, Timeout);
      if (triggered) {
        pending.push_back({i, &target, card});
        continue;
      }
      std::string text = "trigger: " + triggered.error().Message();
      UpdatePresence(*Store, i, card, [&](NovaStarReceivingCardState& c) {
        c.ModulePresenceError = text;
      });
      Log.Debug("NovaStar module-presence trigger failed", {{"controller", target.ID},
                                                            {"output", card.Output},
                                                            {"board", card.Board},
                                                            {"err", triggered.error()}});
    }
  }
  if (pending.empty()) return;

  const base::Duration settle = ModulePresenceSettle > base::Duration::zero()
                                    ? ModulePresenceSettle
                                    : kDefaultModulePresenceSettle;
  if (!ctx.SleepFor(settle)) return;

  for (const Pending& p : pending) {
    if (ctx.Done()) return;
    auto result = p.target->Client->ReadModuleFlashPresence(p.card.Output, p.card.Board, Timeout);
    if (!result) {
      // The older presence list stays.
      std::string text = "read: " + result.error().Message();
      UpdatePresence(*Store, p.index, p.card, [&](NovaStarReceivingCardState& c) {
        c.ModulePresenceError = text;
      });
      Log.Debug("NovaStar module-presence read failed", {{"controller", p.target->ID},
                                                         {"output", p.card.Output},
                                                         {"board", p.card.Board},
                                                         {"err", result.error()}});
      continue;
    }
    std::vector<NovaStarModulePresenceState> modules;
    modules.reserve(result->Modules.size());
    for (const auto& m : result->Modules) {
      modules.push_back({.Module = m.Module, .State = m.State, .RawHex = m.RawHex()});
    }
    SharedList<NovaStarModulePresenceState> presence(std::move(modules));
    const base::Time read_at = result->ReadAt;
    UpdatePresence(*Store, p.index, p.card, [&](NovaStarReceivingCardState& c) {
      c.ModulePresence = presence;
      c.ModulePresenceReadAt = read_at;
      c.ModulePresenceError.clear();
    });
  }
}

void NovaStarPoller::Run(const base::Context& ctx) {
  PollAll(*this);

  {
    // The task gets a child context so that it also ends should this block
    // be left early; the block is left only after the task has ended.
    auto [task_ctx, cancel_task] = base::WithCancel(ctx);
    std::optional<std::thread> task;
    // A task the system refuses is asked for again after each poll; the
    // polls go on meanwhile and a request waits in its slot.
    bool refused = false;
    const auto start_task = [&, task_ctx = task_ctx] {
      auto started = base::StartThread([this, task_ctx] { PresenceTask(task_ctx); });
      if (started) {
        task = std::move(*started);
        return;
      }
      if (!refused) Log.Warn("NovaStar module-presence task not started", {{"err", started.error()}});
      refused = true;
    };
    struct Join {
      base::CancelFunc& cancel;
      std::optional<std::thread>& thread;
      ~Join() {
        cancel();
        if (thread) thread->join();
      }
    } join{cancel_task, task};
    start_task();

    base::Ticker ticker(Interval);
    while (base::WaitTick(ctx, {&ticker}) != nullptr) {
      PollAll(*this);
      if (!task) start_task();
    }
  }

  for (const auto& target : Targets) static_cast<void>(target.Client->Close());
}

}  // namespace pylar::core
