/*
 * Each Context points to one shared ContextState, which holds the first error that ended it, an
 * optional deadline, and the callbacks registered through OnDone. Ending a state records the error
 * once, wakes its waiters, then runs its callbacks one by one outside the lock. A child registers
 * such a callback on its parent, so an ending spreads down the tree. Deadlines are enforced twice:
 * one background thread ends states whose deadline has passed, and each of Done, Err, Wait and
 * SleepUntil also checks the deadline itself, so they hold when that thread could not start.
 */
#include "internal/base/context.h"

#include "internal/base/thread.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pylar::base {

// Never destroyed: the deadline timer's thread may still end a context
// with them while the exit handlers run, after statics made later than the
// timer are gone.
const Error& Canceled() {
  static const Error* e = new Error(Error::New("context canceled"));
  return *e;
}

const Error& DeadlineExceeded() {
  static const Error* e = new Error(Error::New("context deadline exceeded"));
  return *e;
}

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;  // keeps the parent alive, as it may end us
  DoneHook parent_hook;
  // Keyed by ids from next_id in registration order, so End runs callbacks in the order they were
  // added; id 0 is never issued, which lets DoneHook use 0 for no registration.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // Nonzero while End runs the callback with that id, with running_thread naming the thread
  // running it; Unregister waits on cv for it to return to 0.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;

  void End(const Error& why) {
    {
      std::lock_guard lock(mu);
      // Only the first reason is kept: a cancel after a deadline, or a second cancel, returns here
      // without running anything.
      if (err) return;
      err = why;
    }
    // Wakes Wait and SleepUntil, whose predicates now see err set.
    cv.notify_all();
    // Callbacks stay registered until they run, so that a DoneHook being
    // destroyed meanwhile either removes its callback or waits for it.
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        f = std::move(it->second);
        callbacks.erase(it);
      }
      // Runs without the lock, so a callback may end other contexts, register on this one (which
      // runs it at once, err being set) or drop its own hook.
      f();
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
  }

  // Ends the context when its deadline has passed. The timer thread does
  // that too, but may be late, or missing when the system refused it.
  void CheckDeadline() {
    {
      std::lock_guard lock(mu);
      // The lock is taken only for the check; End locks again itself, and two racing checkers are
      // harmless because End keeps the first error.
      if (err || !deadline || Context::Clock::now() < *deadline) return;
    }
    End(DeadlineExceeded());
  }

  void Unregister(std::uint64_t id) {
    std::unique_lock lock(mu);
    // Still registered: removing it means it will never run.
    if (callbacks.erase(id) > 0) return;
    // Being run by End on another thread, so this waits until it returns. On the same thread (a
    // hook dropped inside its own callback) it returns at once, since waiting would never end; an
    // id already run and finished also returns at once.
    if (running_id == id && running_thread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return running_id != id; });
    }
  }
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  // Stops Loop and joins its thread when the static timer is destroyed at exit.
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Add(Context::Clock::time_point at, const std::shared_ptr<ContextState>& state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, state});
      // A thread the system refuses now is asked for again at the next
      // deadline; meanwhile the context's own waits watch its deadline.
      if (!thread_.joinable()) {
        if (auto t = StartThread([this] { Loop(); })) thread_ = std::move(*t);
      }
    }
    // Wakes Loop so it rechecks when the new entry is earlier than the one it is waiting for.
    cv_.notify_all();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    // Weak, so a queued deadline does not keep a dropped context alive; Loop skips entries whose
    // state is gone.
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next = queue_.top().at;
      if (Context::Clock::now() < next) {
        // Wakes at the next deadline, or earlier on Add or stop; either way the loop rechecks from
        // the top.
        cv_.wait_until(lock, next);
        continue;
      }
      std::vector<std::shared_ptr<ContextState>> due;
      while (!queue_.empty() && queue_.top().at <= Context::Clock::now()) {
        if (auto s = queue_.top().state.lock()) due.push_back(std::move(s));
        queue_.pop();
      }
      // End runs callbacks, which may start new deadlines through Add, and Add takes mu_; ending
      // the contexts without the lock avoids blocking on it.
      lock.unlock();
      for (auto& s : due) s->End(DeadlineExceeded());
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // std::greater with Entry::operator> puts the earliest deadline on top.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

DeadlineTimer& Timer() {
  // Made on first use by Add, so a program with no deadlines starts no timer thread.
  static DeadlineTimer timer;
  return timer;
}

}  // namespace

DoneHook::DoneHook(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

// The moved-from hook keeps id 0 and unregisters nothing when destroyed.
DoneHook::DoneHook(DoneHook&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneHook& DoneHook::operator=(DoneHook&& other) noexcept {
  if (this != &other) {
    // Drops this hook's own registration first, as destruction would.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneHook::~DoneHook() { Reset(); }

void DoneHook::Reset() {
  // id 0 marks an empty or moved-from hook, including the one OnDone returns for an ended context.
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

// A friend of Context that lets this file build a Context from a state and read its state, both
// private to the class.
struct ContextFactory {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
};

Context Context::Background() {
  // One state is shared by every Background context; nothing holds a way to end it, so callbacks
  // registered on it stay until their hooks drop them.
  static const auto state = std::make_shared<ContextState>();
  return Context(state);
}

bool Context::Done() const {
  state_->CheckDeadline();
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  state_->CheckDeadline();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  const auto ended = [&] { return state_->err.has_value(); };
  for (;;) {
    {
      std::unique_lock lock(state_->mu);
      // With no deadline, only End can wake this. With one, it waits up to the deadline, then ends
      // the context here if the timer thread has not yet, and goes round, where the predicate now
      // holds.
      if (!state_->deadline) return state_->cv.wait(lock, ended);
      if (state_->cv.wait_until(lock, *state_->deadline, ended)) return;
    }
    state_->CheckDeadline();
  }
}

bool Context::SleepUntil(Clock::time_point t) const {
  for (;;) {
    {
      std::unique_lock lock(state_->mu);
      // Example: t is 10 s away and the deadline 20 ms away, so it waits to the deadline; until
      // differs from t, CheckDeadline ends the context, and the next round returns false at once.
      const auto until = state_->deadline ? std::min(t, *state_->deadline) : t;
      if (state_->cv.wait_until(lock, until, [&] { return state_->err.has_value(); })) return false;
      // Timed out at t itself, so the full sleep passed; when t equals the deadline this also
      // counts as full.
      if (until == t) return true;
    }
    state_->CheckDeadline();
  }
}

bool Context::SleepFor(Duration d) const { return SleepUntil(Clock::now() + d); }

DoneHook Context::OnDone(std::function<void()> f) const {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    // Registers only while the context runs; f is moved only in this branch, so it is still intact
    // for the call below.
    if (!state_->err) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(f));
    }
  }
  if (id == 0) {
    // Already ended: f runs at once on the caller's thread, outside the lock, and the empty hook
    // has nothing to unregister.
    f();
    return DoneHook();
  }
  return DoneHook(state_, id);
}

namespace {

WithCancelResult NewChild(const Context& parent,
                          std::optional<Context::Clock::time_point> deadline) {
  const auto& parent_state = ContextFactory::State(parent);
  auto state = std::make_shared<ContextState>();
  state->parent = parent_state;
  {
    std::lock_guard lock(parent_state->mu);
    state->deadline = parent_state->deadline;
  }
  // Example: the parent ends in 30 ms and the child asks for 1 h, so the child keeps the parent's
  // deadline and queues no timer entry. The parent's end reaches it through the hook, and the
  // child's own checks see the inherited deadline.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) {
    state->deadline = deadline;
  } else {
    deadline.reset();  // the parent ends first; nothing of our own to time
  }
  Context child = ContextFactory::Make(state);
  std::weak_ptr<ContextState> weak = state;
  // Captures the child weakly, so the parent's callback does not keep a dropped child alive. If
  // the parent has already ended, OnDone runs this at once and the child starts out ended with the
  // parent's error.
  state->parent_hook = parent.OnDone([weak, parent_state] {
    if (auto s = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lock(parent_state->mu);
        why = parent_state->err;
      }
      // The parent's err is set before its callbacks run, so its reason, Canceled or
      // DeadlineExceeded, passes down; Canceled is only a fallback.
      s->End(why.value_or(Canceled()));
    }
  });
  if (deadline) {
    // A deadline already past ends the child now instead of queuing it.
    if (*deadline <= Context::Clock::now()) {
      state->End(DeadlineExceeded());
    } else {
      Timer().Add(*deadline, state);
    }
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) {
      s->End(Canceled());
      // Removes the child's callback from the parent, so the parent no longer holds it once the
      // child is cancelled.
      s->parent_hook.Reset();
    }
  };
  return {std::move(child), std::move(cancel)};
}

}  // namespace

WithCancelResult WithCancel(const Context& parent) { return NewChild(parent, std::nullopt); }

WithCancelResult WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return NewChild(parent, deadline);
}

WithCancelResult WithTimeout(const Context& parent, Duration timeout) {
  return NewChild(parent, Context::Clock::now() + timeout);
}

Status Sleep(const Context& ctx, Duration d) {
  if (ctx.SleepFor(d)) return {};
  // SleepFor returns false only after the context ended, so Err is normally set here.
  return Fail(ctx.Err().value_or(Canceled()));
}

bool EndedBy(const Context& ctx, const Error& err) {
  const auto ended = ctx.Err();
  // Is is asked of err with the context's error as target, so a wrapped Canceled still matches,
  // while an unrelated error or the other sentinel does not.
  return ended && err.Is(*ended);
}

}  // namespace pylar::base
