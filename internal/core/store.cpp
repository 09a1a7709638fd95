/*
 * Builds the Store and copies its snapshot under the shared lock. NewStore without a clock passes
 * an empty one, which OrSystemClock replaces with the system clock.
 */
#include "internal/core/store.h"

#include <chrono>

namespace pylar::core {
namespace {

Store::Clock OrSystemClock(Store::Clock now) {
  if (now) return now;
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace

Store::Store(std::string pylar_id, Clock now) : now_(OrSystemClock(std::move(now))) {
  snap_.PylarID = std::move(pylar_id);
}

core::Snapshot Store::Snapshot() const {
  std::shared_lock lock(mu_);
  // The copy is made before the lock is released.
  return snap_;
}

std::shared_ptr<Store> NewStore(std::string pylar_id) { return NewStore(std::move(pylar_id), {}); }

std::shared_ptr<Store> NewStore(std::string pylar_id, Store::Clock now) {
  return std::make_shared<Store>(std::move(pylar_id), std::move(now));
}

}  // namespace pylar::core
