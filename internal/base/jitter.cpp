/*
 * Spreads a wait by up to a fifth either way, taking the offset from the caller's source or from a
 * per-thread generator.
 */
#include "internal/base/jitter.h"

#include <algorithm>
#include <limits>
#include <random>

namespace pylar::base {

std::int64_t UniformRandom(std::int64_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(n, 0))(gen);
}

Duration Jitter(Duration d, const RandomSource& random) {
  if (d <= Duration::zero()) return d;
  const std::int64_t ns = d.count();
  // Integer division: 7ns gives a fifth of 1 and results from 6 to 8ns, while anything under 5ns
  // is returned unchanged.
  const std::int64_t fifth = ns / 5;
  const std::int64_t r = std::clamp<std::int64_t>(random ? random(2 * fifth) : UniformRandom(2 * fifth),
                                                  0, 2 * fifth);
  const std::int64_t low = ns - fifth;
  // Guards low + r against overflow; Duration::max() with the largest draw stops here.
  if (r > std::numeric_limits<std::int64_t>::max() - low) return Duration::max();
  return Duration(low + r);
}

}  // namespace pylar::base
