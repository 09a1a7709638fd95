// Cancellation contexts: a value handed down a call tree that says when the
// work should stop. A context ends when it is cancelled, when its deadline
// passes, or when its parent ends; it then reports "context canceled" or
// "context deadline exceeded" (the sentinels Canceled and DeadlineExceeded).
//
// Contexts are cheap handles; copies share one state. All operations are
// safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::base {

const Error& Canceled();
const Error& DeadlineExceeded();

namespace detail {
struct ContextState;
}

class Context;

// Unregisters an OnDone callback when destroyed. After the destructor
// returns the callback is not running and will not run (unless the
// destructor is called from inside the callback itself).
class DoneHook {
 public:
  DoneHook() = default;
  DoneHook(DoneHook&& other) noexcept;
  DoneHook& operator=(DoneHook&& other) noexcept;
  DoneHook(const DoneHook&) = delete;
  DoneHook& operator=(const DoneHook&) = delete;
  ~DoneHook();
  void Reset();

 private:
  friend class Context;
  DoneHook(std::shared_ptr<detail::ContextState> state, std::uint64_t id);
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // True once the context has ended.
  bool Done() const;
  // Why the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks for `d` or until the context ends. Returns true when the full
  // time passed, false when the context ended first.
  bool SleepFor(Duration d) const;
  bool SleepUntil(Clock::time_point t) const;

  // Runs `f` once when the context ends, on the thread that ends it (at once
  // on this thread when it has already ended). Keep the hook for as long as
  // `f` may run.
  [[nodiscard]] DoneHook OnDone(std::function<void()> f) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Ends a context with Canceled. Calling it again does nothing; it may be
// copied and called from any thread.
using CancelFunc = std::function<void()>;

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);
// The child ends at the earlier of `deadline` and the parent's deadline.
WithCancelResult WithDeadline(const Context& parent, Context::Clock::time_point deadline);
WithCancelResult WithTimeout(const Context& parent, Duration timeout);

// Sleeps for `d`; returns the context's error when it ends first.
Status Sleep(const Context& ctx, Duration d);

// True when `err` is (or wraps) the error of ctx having ended: a call cut
// short by its caller, which says nothing about the device or peer it was
// talking to.
bool EndedBy(const Context& ctx, const Error& err);

}  // namespace pylar::base
