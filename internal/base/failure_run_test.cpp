#include "internal/base/failure_run.h"

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

using namespace std::chrono_literals;

TEST(FailureRunTest, LogsFirstFailureThenOncePerPeriodUntilSuccess) {
  FailureRun run(1min);
  const auto t0 = FailureRun::Clock::time_point{} + 1h;
  EXPECT_TRUE(run.Failure(t0));
  EXPECT_FALSE(run.Failure(t0 + 1s));
  EXPECT_FALSE(run.Failure(t0 + 59s));
  EXPECT_TRUE(run.Failure(t0 + 60s));
  EXPECT_FALSE(run.Failure(t0 + 119s));
  EXPECT_TRUE(run.Failure(t0 + 121s));
  EXPECT_EQ(run.Success(), 6u);
  // A success outside a run reports nothing, and the next run starts afresh.
  EXPECT_EQ(run.Success(), 0u);
  EXPECT_TRUE(run.Failure(t0 + 122s));
  EXPECT_EQ(run.Success(), 1u);
}

}  // namespace
}  // namespace pylar::base
