#include <gtest/gtest.h>

#include "internal/platform/crash_harness.h"
#include "internal/platform/test_util.h"

namespace pylar::platform {
namespace {

// A client killed at random moments and restarted: nothing committed is
// lost, no number is reused, and stale temporary files do not pile up.
TEST(CrashTest, KilledClientLosesNothingAndReusesNoNumber) {
  testing::TempDir tmp;
  crashtest::Settings s;
  s.child = {PYLAR_CRASH_CHILD};
  s.work_dir = tmp.path();
  s.kills = 5;
  s.seed = 20260914;
  s.min_ms = 30;
  s.max_ms = 200;
  const crashtest::Figures f = crashtest::RunCrashRounds(s);
  SCOPED_TRACE(f.Summary());
  ASSERT_TRUE(f.watch_ok);
  ASSERT_FALSE(f.watch_overflow);
  EXPECT_EQ(f.kills, 5);
  EXPECT_TRUE(f.final_exit_clean);
  EXPECT_GT(f.committed, 0u);
  EXPECT_EQ(f.lost, 0u) << ::testing::PrintToString(f.lost_seqs);
  EXPECT_EQ(f.reused, 0u) << ::testing::PrintToString(f.reused_seqs);
  EXPECT_EQ(f.left_in_spool, 0u);
  // A kill may cut one entry write and one counter write short; the next
  // start clears them.
  EXPECT_LE(f.max_orphaned_temp, 2u);
  EXPECT_EQ(f.orphaned_temp, 0u);
}

}  // namespace
}  // namespace pylar::platform
