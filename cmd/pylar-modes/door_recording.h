// Door recording in the service: the door watch of normal mode over the
// controller and recorder of door_recorder.h.
#pragma once

#include "cmd/pylar-modes/agent_status.h"
#include "cmd/pylar-modes/door_recorder.h"

namespace pylar::modes {

// What the door watch reads of one agent status.
doorStatusView doorView(const agentStatus& st);

}  // namespace pylar::modes
