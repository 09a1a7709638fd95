// Periodic ticks for polling loops, with the semantics of a ticker whose
// channel holds one tick: a tick that falls due while the loop is busy is
// kept (at most one per ticker) and handled next; further missed ticks are
// dropped rather than bunched up.
//
//   Ticker status(interval);
//   while (Ticker* t = WaitTick(ctx, {&status})) { ... }
//
// Not thread-safe: a ticker belongs to the loop that waits on it.
#pragma once

#include <chrono>
#include <initializer_list>

#include "internal/base/context.h"
#include "internal/base/duration.h"

namespace pylar::base {

class Ticker {
 public:
  using Clock = Context::Clock;
  // The first tick falls due one period after `start`.
  explicit Ticker(Duration period, Clock::time_point start = Clock::now());

  // Records any tick that has fallen due by `now`; true when one is waiting.
  bool Poll(Clock::time_point now);
  // Takes the waiting tick.
  void Take() { pending_ = false; }
  Clock::time_point Next() const { return next_; }
  Duration Period() const { return period_; }

 private:
  Duration period_;
  Clock::time_point next_;
  bool pending_ = false;
};

// Waits until one of the tickers has a tick (taking it and returning that
// ticker; the earliest listed wins a tie) or the context ends (nullptr).
Ticker* WaitTick(const Context& ctx, std::initializer_list<Ticker*> tickers);

}  // namespace pylar::base
