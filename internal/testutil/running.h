// Helpers for tests of workers with a Run(ctx) loop.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "internal/base/context.h"

namespace pylar::testutil {

// Runs worker.Run on a thread of its own until Stop (or destruction).
class Running {
 public:
  template <class Worker>
  explicit Running(Worker& worker) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&worker, ctx = ctx] { worker.Run(ctx); });
  }
  ~Running() { Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

// Waits until pred holds; false after a generous bound.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace pylar::testutil
