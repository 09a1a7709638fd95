// The aging (burn-in) relay pattern. pylar-modes renews a lease about once
// a second while it shows an aging screen, saying whether the cabinet door
// is open; every 100 ms the controller turns lease and door into relay
// states. While the lease holds with the door open, the PC, router and
// cycle relays cut power in the odd slots of cycleInterval (slots counted
// from the Unix epoch) and, with cutLEDPower, the LED power relay stays cut;
// otherwise everything is powered. A relay is written only when its wanted
// state differs from what this controller last wrote, and the shutdown
// powers everything again on a fresh 10 s budget.
//
// Thread-safety: Renew may be called from any thread (the API's request
// tasks); Run, activeAt and apply belong to the one worker task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"

namespace pylar::relayboard {
class Client;
}

namespace pylar::agent {

// Writes one relay: true energises the coil of relay 1..4.
class agingRelaySetter {
 public:
  virtual ~agingRelaySetter() = default;
  virtual base::Status Set(const base::Context& ctx, int relay, bool on) = 0;
};

// The relay-board client in the setter role.
std::shared_ptr<agingRelaySetter> relayBoardSetter(std::shared_ptr<relayboard::Client> client);

// The two clocks of the controller: wall time for the slot parity, steady
// time for the lease. Tests move both.
struct agingClock {
  std::function<base::Time()> wall;
  std::function<base::Context::Clock::time_point()> steady;

  static agingClock System();
};

// One instant on both clocks.
struct agingMoment {
  base::Time wall{};
  base::Context::Clock::time_point steady{};
};

class agingRelayController {
 public:
  struct Options {
    std::shared_ptr<agingRelaySetter> client;
    int pcRelay = 3;
    int routerRelay = 2;
    int cycleRelay = 4;
    int ledPowerRelay = 1;
    bool cutLEDPower = false;
    // True: an energised coil cuts its load's power.
    bool coilOnCutsPower = true;
    base::Duration cycleInterval = std::chrono::seconds(1);
    base::Duration leaseTimeout = std::chrono::seconds(4);
    base::Logger log;
    agingClock clock = agingClock::System();
    // How often a run of failed writes of one relay is reported again.
    base::Duration failureReportEvery = std::chrono::minutes(1);
    base::Duration tick = std::chrono::milliseconds(100);
    base::Duration finalBudget = std::chrono::seconds(10);
  };

  // REQUIRES: cycleInterval > 0 (the configuration checks at least 250 ms).
  explicit agingRelayController(Options opts);

  // Stores the door flag and extends the lease to now + leaseTimeout. Every
  // renewal extends the lease, one with the door closed too.
  void Renew(bool doorOpen);

  // The worker: powers everything once, then applies the pattern every tick
  // until ctx ends, then powers everything on a fresh context.
  void Run(const base::Context& ctx);

  // The lease holds at `t` and the door was reported open.
  bool activeAt(agingMoment t);
  // Writes the relays whose wanted state at `t` differs from what was last
  // written. `final` reports every failure (nothing retries them).
  // Otherwise the pass stops as soon as ctx ends; a write cut short that
  // way is not reported, and its relay counts as unknown.
  void apply(const base::Context& ctx, bool active, agingMoment t, bool final = false);

  agingMoment now() const { return {opts_.clock.wall(), opts_.clock.steady()}; }

 private:
  // Failed writes of one relay since its last success.
  struct failureRun {
    int failures = 0;
    base::Context::Clock::time_point lastReport{};
  };

  void reportFailure(int relay, bool on, const base::Error& err, agingMoment t, bool final);
  void reportSuccess(int relay, bool on, bool active);

  const Options opts_;

  std::mutex mu_;
  base::Context::Clock::time_point leaseUntil_{};  // guarded by mu_
  bool doorOpen_ = false;                          // guarded by mu_

  // Only the Run task touches these.
  std::map<int, bool> applied_;
  std::map<int, failureRun> failing_;
};

}  // namespace pylar::agent
