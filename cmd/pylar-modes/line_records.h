// Structured records of the components pylar-modes shares with the agent
// (the camera preview), written through the service's line logger in its
// layout: after the date and time come the level word, the message and the
// attributes as key=value pairs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace pylar::modes {

// A logger whose records go to `log` in the line layout; `log` must outlive
// every copy.
base::Logger lineRecordLogger(base::LineLogger& log);

// One text record ("time=… level=L msg=M attrs\n") in the line layout
// ("L M attrs\n"). The message loses its quotes unless it needs escapes.
std::string lineRecord(std::string_view record);

}  // namespace pylar::modes
