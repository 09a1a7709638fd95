/*
 * Tests the channel's non-blocking sends and its draining after close. It also covers the ways a
 * receive ends, including a value or a cancellation arriving from another thread.
 */
#include "internal/base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace pylar::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, OffersWithoutWaitingAndDrainsAfterClose) {
  auto [send, recv] = MakeChannel<std::string>(1);
  EXPECT_TRUE(send->TrySend("a"));
  EXPECT_FALSE(send->TrySend("b"));  // full: dropped
  send->Close();
  EXPECT_FALSE(send->TrySend("c"));  // closed
  std::string v;
  EXPECT_EQ(recv.Receive(v), Received::kValue);
  EXPECT_EQ(v, "a");
  EXPECT_EQ(recv.Receive(v), Received::kClosed);
}

TEST(ChannelTest, ReceiveEndsOnDeadlineContextOrValueFromAnotherThread) {
  auto [send, recv] = MakeChannel<int>(2);
  int v = 0;
  // No sender and no close, so only the 20 ms deadline can end this wait.
  EXPECT_EQ(recv.Receive(v, Context::Background(), Context::Clock::now() + 20ms),
            Received::kTimeout);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(recv.Receive(v, ctx), Received::kDone);
  canceller.join();

  std::thread sender([send = send] {
    std::this_thread::sleep_for(20ms);
    send->TrySend(7);
  });
  // With no context end and no deadline, this blocks until the other thread's send wakes it.
  EXPECT_EQ(recv.Receive(v), Received::kValue);
  EXPECT_EQ(v, 7);
  sender.join();
}

}  // namespace
}  // namespace pylar::base
