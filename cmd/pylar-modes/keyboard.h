// Serial numbers typed on keyboard-like input devices during the test.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"

namespace pylar::modes {

// Collects digit key presses from every input event device and calls
// `onSerial` with each complete eight-digit serial ended by Enter. Returns
// when the context ends.
void runKeyboardSerialCapture(const base::Context& ctx,
                              const std::function<void(const std::string&)>& onSerial);

}  // namespace pylar::modes
