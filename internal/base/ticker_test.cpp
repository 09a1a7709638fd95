#include "internal/base/ticker.h"

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

using namespace std::chrono_literals;
using Clock = Ticker::Clock;

TEST(TickerTest, KeepsOneMissedTickAndDropsTheRest) {
  const auto t0 = Clock::time_point{} + 1h;
  Ticker t(10s, t0);
  EXPECT_FALSE(t.Poll(t0 + 9s));
  EXPECT_TRUE(t.Poll(t0 + 10s));
  t.Take();
  EXPECT_FALSE(t.Poll(t0 + 15s));
  // A busy loop misses the ticks at 20s, 30s and 40s: one is kept.
  EXPECT_TRUE(t.Poll(t0 + 45s));
  t.Take();
  EXPECT_FALSE(t.Poll(t0 + 49s));
  EXPECT_EQ(t.Next(), t0 + 50s);  // the schedule stays on its grid
}

TEST(TickerTest, WaitTickReturnsTheDueTickerOrNullOnCancel) {
  Ticker fast(5ms), slow(1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_EQ(WaitTick(ctx, {&slow, &fast}), &fast);
  cancel();
  EXPECT_EQ(WaitTick(ctx, {&slow, &fast}), nullptr);
}

}  // namespace
}  // namespace pylar::base
