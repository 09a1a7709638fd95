/*
 * Answers yes/no questions from Status reading lists: one helper turns a list entry into an
 * Indication, and vibration asks whether any entry is set.
 */
#include "internal/mc300/types.h"

#include <algorithm>
#include <cstddef>

namespace pylar::mc300 {
namespace {

// Out-of-range and invalid entries both give the default Indication, unknown and off; a valid
// value is on when non-zero, so 0.5 and -1 both count.
Indication ChannelAt(const std::vector<Reading>& list, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return {};
  const Reading& r = list[static_cast<std::size_t>(index)];
  if (!r.Valid) return {};
  return {.On = r.Value != 0, .Known = true};
}

}  // namespace

bool Reading::IsSet() const { return Valid && Value != 0; }

Indication Status::DoorOpen(int index) const { return ChannelAt(Door, index); }

Indication Status::GlassBroken(int index) const { return ChannelAt(Glass, index); }

bool Status::AnyVibration() const {
  return std::ranges::any_of(Vibration, [](const Reading& r) { return r.IsSet(); });
}

}  // namespace pylar::mc300
