#include "cmd/pylar-modes/keyboard.h"

namespace pylar::modes {

// No input devices are read in this build; typed serials are not taken.
void runKeyboardSerialCapture(const base::Context&,
                              const std::function<void(const std::string&)>&) {}

}  // namespace pylar::modes
