// Spreading waits: a fleet that lost its peer at one moment must not come
// back at one moment.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/duration.h"

namespace pylar::base {

// A draw from [0, n], each value alike likely; n below 0 counts as 0.
std::int64_t UniformRandom(std::int64_t n);

// Draws from [0, n]; tests pass their own.
using RandomSource = std::function<std::int64_t(std::int64_t n)>;

// A wait of d spread by ±20 %: d − d/5 + r, r drawn from [0, 2·(d/5)] by
// `random` (UniformRandom when empty) and held to that range. A d of zero
// or less comes back as it is; the sum stops at Duration::max().
Duration Jitter(Duration d, const RandomSource& random = {});

}  // namespace pylar::base
