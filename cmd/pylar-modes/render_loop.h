// The render loop: every 250 ms it does the current mode's work — the door
// watch in normal mode, the lease, module-presence checks and screens in
// aging, the test screen and the return after a pass in testing.
#pragma once

#include <cstdint>
#include <optional>

#include "cmd/pylar-modes/app.h"
#include "internal/base/context.h"

namespace pylar::modes {

class renderLoop {
 public:
  explicit renderLoop(app& a) : a_(a) {}

  // Ticks until the context ends. A tick that falls due while one is being
  // handled waits; further ones are dropped. A nudge of the app (a mode
  // change) adds one tick at once.
  void Run(const base::Context& ctx);
  // One tick at a.clock().
  void tick();

 private:
  app& a_;
  // When the current passing result was first drawn; zero when unset.
  std::optional<monoTime> passSince_;
  // The testing visit of the last tick.
  std::uint64_t passVisit_ = 0;
  // The testing visit in which a run was last seen running.
  std::uint64_t sawRunningVisit_ = 0;
};

}  // namespace pylar::modes
