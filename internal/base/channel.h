// A bounded hand-over between tasks, with the semantics of a buffered
// channel: senders offer values without waiting (a value that does not fit
// is refused), receivers wait for a value, for the channel to be closed, for
// a context to end or for a deadline. Values sent before Close are still
// received after it.
//
//   auto [send, recv] = MakeChannel<std::string>(1);
//   send->TrySend(path);            // false when full or closed
//   send->Close();
//   std::string v;
//   while (recv.Receive(v) == Received::kValue) ...
//
// All operations are safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.h"

namespace pylar::base {

enum class Received {
  kValue,    // a value was taken
  kClosed,   // the channel is closed and empty
  kDone,     // the context ended first
  kTimeout,  // the deadline passed first
};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}

  // Queues `v` when there is room and the channel is open.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Closing twice is harmless.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  Received Receive(T& out, const Context& ctx = Context::Background(),
                   std::optional<Context::Clock::time_point> deadline = std::nullopt) {
    DoneHook hook = ctx.OnDone([this] {
      // Taking the lock orders the wake-up after the receiver's check.
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return Received::kValue;
      }
      if (closed_) return Received::kClosed;
      if (ctx.Done()) return Received::kDone;
      if (deadline) {
        if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && queue_.empty() &&
            !closed_ && !ctx.Done()) {
          return Received::kTimeout;
        }
      } else {
        cv_.wait(lock);
      }
    }
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The receiving end of a channel, handed to a consumer that must not send.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}

  Received Receive(T& out, const Context& ctx = Context::Background(),
                   std::optional<Context::Clock::time_point> deadline = std::nullopt) const {
    return ch_->Receive(out, ctx, deadline);
  }
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
struct ChannelPair {
  std::shared_ptr<Channel<T>> send;
  Receiver<T> recv;
};

template <class T>
ChannelPair<T> MakeChannel(std::size_t capacity) {
  auto ch = std::make_shared<Channel<T>>(capacity);
  return {ch, Receiver<T>(ch)};
}

}  // namespace pylar::base
