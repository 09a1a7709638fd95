// The one current Snapshot of the agent and its lock.
//
// Writers (pollers, the carrier-serial publisher, start-up) change the
// snapshot only through Update; readers (API handlers, the platform client,
// the manufacturing test's preflight) take a copy with Snapshot and work on
// it without any lock. Thanks to the copy rule of snapshot.h a copy is a
// handful of reference-count increments, and no copy ever sees a later
// Update.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/base/time_format.h"
#include "internal/core/snapshot.h"

namespace pylar::core {

class Store {
 public:
  // The stamp of Update; an empty function means the system clock.
  using Clock = std::function<base::Time()>;

  Store(std::string pylar_id, Clock now);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the current snapshot, taken under the read lock.
  core::Snapshot Snapshot() const;

  // Calls fn with the stored snapshot under the write lock, then stamps At
  // with the current time, whether fn changed anything or not.
  //
  // fn runs with the write lock held: it only copies prepared values in
  // (device exchanges and file reads happen before Update) and never calls
  // Snapshot or Update. It must not change anything shared with earlier
  // copies (readings, lists): it assigns new ones instead. It takes no other
  // lock.
  template <class F>
    requires std::invocable<F&, core::Snapshot&>
  void Update(F&& fn) {
    std::unique_lock lock(mu_);
    fn(snap_);
    snap_.At = now_();
  }

 private:
  const Clock now_;
  mutable std::shared_mutex mu_;
  core::Snapshot snap_;  // guarded by mu_
};

// A store whose snapshot is all zero except PylarID.
std::shared_ptr<Store> NewStore(std::string pylar_id);
// The same with another clock for the At stamp (tests).
std::shared_ptr<Store> NewStore(std::string pylar_id, Store::Clock now);

}  // namespace pylar::core
