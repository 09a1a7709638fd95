/*
 * Turns module presence data into text: each state, and any value outside the enum, gets a fixed
 * word, and the four raw bytes become eight lower-case hex digits.
 */
#include "internal/novastar/readings.h"

namespace pylar::novastar {

std::string_view ToString(ModulePresenceState state) {
  switch (state) {
    case ModulePresenceState::kPresent:
      return "present";
    case ModulePresenceState::kAbsent:
      return "absent";
    case ModulePresenceState::kUnknown:
      break;
  }
  return "unknown";
}

std::string ModulePresence::RawHex() const {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", Raw[0], Raw[1], Raw[2], Raw[3]);
}

}  // namespace pylar::novastar
