/*
 * Drives Jitter with fixed draws covering both extremes, draws outside the range, tiny and
 * non-positive waits and Duration::max(), then checks that the default generator stays within ±20
 * % and varies.
 */
#include "internal/base/jitter.h"

#include <set>

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

using namespace std::chrono_literals;

TEST(JitterTest, SpreadsByTwentyPercentEitherWay) {
  struct Case {
    Duration d;
    std::int64_t r;  // -1: the largest draw; -2: one below the range
    Duration want;
  };
  const Case cases[] = {
      {10s, 0, 8s},          {10s, -1, 12s},          {1s, 0, 800ms},
      {1s, -1, 1200ms},      {1s, 200'000'000, 1s},   {1s, -2, 800ms},
      {7ns, 0, 6ns},         {7ns, -1, 8ns},          {4ns, -1, 4ns},
      {0s, 0, 0s},           {-3s, -1, -3s},
      {Duration::max(), 0, Duration::max() - Duration::max() / 5},
      {Duration::max(), -1, Duration::max()},
  };
  for (const auto& c : cases) {
    // -1 stands for the largest permitted draw n; -2 returns -1, which Jitter raises to 0, giving
    // the lower bound.
    const RandomSource random = [&c](std::int64_t n) {
      if (c.r == -1) return n;
      if (c.r == -2) return std::int64_t{-1};
      return c.r;
    };
    EXPECT_EQ(Jitter(c.d, random), c.want) << c.d.count() << " r=" << c.r;
  }
  // A draw beyond the range is held to it.
  EXPECT_EQ(Jitter(1s, [](std::int64_t n) { return n + 5; }), 1200ms);
}

TEST(JitterTest, TheSystemsDrawsStayInRangeAndDiffer) {
  std::set<Duration> seen;
  for (int i = 0; i < 200; ++i) {
    const Duration d = Jitter(1s);
    EXPECT_GE(d, 800ms);
    EXPECT_LE(d, 1200ms);
    seen.insert(d);
  }
  // 200 draws from roughly 400 million possible nanosecond values should almost all differ; more
  // than 100 distinct values shows the draws are not fixed.
  EXPECT_GT(seen.size(), 100u);
  EXPECT_EQ(UniformRandom(0), 0);
  EXPECT_EQ(UniformRandom(-4), 0);
}

}  // namespace
}  // namespace pylar::base
