// The NovaStar poller: keeps the NovaStar part of the snapshot current and
// runs the module-presence checks.
//
// Every Interval it reads, controller by controller, the sending card's
// brightness and ambient light and, for each configured receiving card, its
// telemetry and LED-module voltages. Beside that loop, inside Run, a second
// task runs module-presence checks: it triggers the flash-presence test of
// every configured receiving card, waits for the cards to settle (one wait
// for the whole cabinet), then reads each card's result. Checks run once at
// start, on request, after a controller recovers and, when
// ModulePresenceInterval is positive, periodically.
//
// Both tasks write the snapshot only through Store::Update and replace only
// what they own: the poll the attempt, readings, errors and card list
// (carrying the presence fields over), a check one card's presence fields.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/log.h"
#include "internal/base/ticker.h"
#include "internal/core/roles.h"
#include "internal/core/store.h"

namespace pylar::core {

struct NovaStarReceivingTarget {
  std::uint8_t Output = 0;  // the sending card's output
  std::uint16_t Board = 0;  // the receiving card's position on it
};

// One configured controller. Position i of NovaStarPoller::Targets belongs
// to entry i of NovaStar.Controllers in the snapshot.
struct NovaStarTarget {
  std::string ID;
  std::string Model;
  std::string Port;
  std::string USBSerial;
  bool Required = false;
  // Shared with other users (remote configuration, the manufacturing test);
  // it serialises its own operations.
  std::shared_ptr<NovaStarPollingClient> Client;
  std::vector<NovaStarReceivingTarget> ReceivingCards;  // in configuration order
};

// REQUIRES: Store and every target's Client set, Interval positive, and the
// public fields left unchanged once Run or RequestModulePresence was first
// called. Run is called at most once at a time; RequestModulePresence may
// be called from any thread at any time, also from inside Store::Update.
class NovaStarPoller {
 public:
  // The settling wait used when ModulePresenceSettle is 0 or less.
  static constexpr base::Duration kDefaultModulePresenceSettle = std::chrono::seconds(16);

  std::vector<NovaStarTarget> Targets;
  std::shared_ptr<core::Store> Store;
  base::Logger Log;
  base::Duration Interval{0};
  base::Duration Timeout{0};  // the time limit of every client operation
  base::Duration ModulePresenceInterval{0};  // 0 or less: no periodic checks
  base::Duration ModulePresenceSettle{0};    // 0 or less: 16 s

  NovaStarPoller() = default;
  NovaStarPoller(const NovaStarPoller&) = delete;
  NovaStarPoller& operator=(const NovaStarPoller&) = delete;

  // Polls at once, starts the module-presence task, then polls every
  // Interval until ctx ends. A task the system refuses is logged once and
  // asked for again after each poll. Returns after the module-presence task
  // has ended, having closed every target's client (errors ignored).
  void Run(const base::Context& ctx);

  // Asks for one module-presence check without waiting. False, asking for
  // nothing, when no target has receiving cards. Otherwise true; a request
  // made while another is pending is absorbed into it. A request made
  // before Run is kept and served by the first check.
  bool RequestModulePresence();

 private:
  enum class Wake { kRequest, kTick, kDone };

  void PresenceTask(const base::Context& ctx);
  // Waits for a pending request, a tick of `ticker` (when not null) or the
  // end of ctx.
  Wake WaitPresence(const base::Context& ctx, base::Ticker* ticker);
  void CheckModulePresence(const base::Context& ctx);
  bool TakeRequest();

  // The one-slot request queue: a pending request, and the wake-up of the
  // module-presence task.
  std::mutex presence_mu_;
  std::condition_variable presence_cv_;
  bool presence_requested_ = false;  // guarded by presence_mu_
  // A check is running; keeps checks from overlapping.
  std::atomic<bool> presence_active_{false};
};

}  // namespace pylar::core
