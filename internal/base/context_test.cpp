/*
 * Tests contexts: cancellation down a tree, deadlines and their inheritance, OnDone registration
 * and removal, EndedBy, and sleeps and waits woken from other threads. One death test runs in a
 * child process with thread creation blocked, to show that deadlines still end contexts when the
 * timer's thread cannot start.
 */
#include "internal/base/context.h"

#include <cstdlib>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/thread.h"
#include "internal/testutil/thread_limit.h"

namespace pylar::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  // Cancelling the middle context reaches its child through the OnDone hook but leaves the parent
  // running.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(grandchild.Err()->Is(Canceled()));
  EXPECT_EQ(grandchild.Err()->Message(), "context canceled");

  cancel_parent();
  cancel_parent();  // a second call does nothing
  EXPECT_TRUE(parent.Err()->Is(Canceled()));
}

TEST(ContextTest, DeadlineEndsTheContextAndItsWaits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(DeadlineExceeded()));  // the first reason stays
}

TEST(ContextTest, ChildInheritsTheEarlierDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 30ms);
  // The child asks for an hour but keeps the parent's 30 ms deadline, so Wait returns after about
  // 30 ms.
  auto [child, c2] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.Wait();
  EXPECT_TRUE(child.Err()->Is(DeadlineExceeded()));
}

// Waits on deadlines with no thread to spare for the timer; 0 when each
// ended as it should.
int WaitWithoutTimerThread() {
  // Return codes 2 and 3 mark a limit that could not be set and a limit that did not stop a new
  // thread, apart from a real failure, 1.
  if (!testutil::LimitThreads(1)) return 2;
  if (auto t = StartThread([] {}); t) return 3;
  auto [waited, c1] = WithTimeout(Context::Background(), 30ms);
  waited.Wait();
  auto [slept, c2] = WithTimeout(Context::Background(), 30ms);
  const bool full = slept.SleepFor(10s);
  // Busy-polls Done, which checks the deadline itself, with no timer thread to end the context.
  auto [polled, c3] = WithTimeout(Context::Background(), 10ms);
  while (!polled.Done()) std::this_thread::yield();
  const bool ok = !full && waited.Err()->Is(DeadlineExceeded()) && slept.Err()->Is(DeadlineExceeded()) &&
                  polled.Err()->Is(DeadlineExceeded());
  return ok ? 0 : 1;
}

// Without the timer's thread, which the system may refuse, a deadline still
// ends the context's waits and shows in Done and Err.
TEST(ContextDeathTest, DeadlineHoldsWhenNoThreadCanStart) {
  if (!testutil::CanLimitThreads()) GTEST_SKIP() << "needs root to run as a limited user";
  // Runs WaitWithoutTimerThread in a child process, so the thread limit does not reach other
  // tests; _Exit passes its result as the exit code without running exit handlers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(WaitWithoutTimerThread()), ::testing::ExitedWithCode(0), "");
}

TEST(ContextTest, PastDeadlineIsAlreadyDone) {
  // A deadline already past ends the context at creation, and Sleep reports it instead of waiting.
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Sleep(ctx, 1h).error().Is(DeadlineExceeded()));
}

TEST(ContextTest, EndedByTellsTheCallersEndFromOtherFailures) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const Error timeout = Error::New("timeout after reading 0/8 bytes");
  // While the context runs, nothing is its end.
  EXPECT_FALSE(EndedBy(ctx, Canceled()));
  cancel();
  EXPECT_TRUE(EndedBy(ctx, Canceled()));
  EXPECT_TRUE(EndedBy(ctx, Canceled().Wrap("write relay 1")));
  EXPECT_FALSE(EndedBy(ctx, timeout));
  // Another context's end is not this one's.
  EXPECT_FALSE(EndedBy(ctx, DeadlineExceeded()));
}

TEST(ContextTest, SleepWakesAtOnceOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = Context::Clock::now();
  auto st = Sleep(ctx, 1h);
  t.join();
  EXPECT_FALSE(st.has_value());
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(Sleep(Context::Background(), 1ms).has_value());
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterTheHookIsGone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0}, dropped{0};
  DoneHook kept = ctx.OnDone([&] { ++calls; });
  {
    // Destroyed before cancel, so its callback is removed and never runs.
    DoneHook gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering on an ended context runs at once.
  DoneHook late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, ManyThreadsCancelAndWaitSafely) {
  // Repeated rounds of four threads, each waiting on its own child, all ended by one parent cancel
  // rather than by their hour-long deadlines.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::vector<std::thread> threads;
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, parent = parent] {
        auto [child, c] = WithTimeout(parent, 1h);
        child.Wait();
        ++woke;
      });
    }
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woke.load(), 4);
  }
}

}  // namespace
}  // namespace pylar::base
