#include "internal/base/ticker.h"

#include <algorithm>

namespace pylar::base {

Ticker::Ticker(Duration period, Clock::time_point start)
    : period_(std::max(period, Duration{1})), next_(start + period_) {}

bool Ticker::Poll(Clock::time_point now) {
  if (now >= next_) {
    pending_ = true;
    auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
  }
  return pending_;
}

Ticker* WaitTick(const Context& ctx, std::initializer_list<Ticker*> tickers) {
  for (;;) {
    if (ctx.Done()) return nullptr;
    auto now = Ticker::Clock::now();
    auto wake = Ticker::Clock::time_point::max();
    for (Ticker* t : tickers) {
      if (t->Poll(now)) {
        t->Take();
        return t;
      }
      wake = std::min(wake, t->Next());
    }
    if (!ctx.SleepUntil(wake)) return nullptr;
  }
}

}  // namespace pylar::base
