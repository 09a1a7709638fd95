// Start-up steps of the device links: the carrier board, the relay board
// and its poller, the camera poller, the watchdog runner and the NovaStar
// clients with their poller. Each step fills its fields of the
// application; app.cpp calls them in start-up order.
#pragma once

#include "cmd/pylar-agent/app.h"
#include "internal/config/config.h"

namespace pylar::agent {

// One watchdog refresh when the watchdog is enabled, then the serial read
// with a one-second limit, whose failure is only logged.
base::Status startCarrier(application& app, const config::Config& cfg);

// The relay-board client and its poller, when the board is enabled.
base::Status startRelayBoard(application& app, const config::Config& cfg);

// The once-a-second camera presence check, when a camera is configured.
void startCameraPoller(application& app, const config::Config& cfg);

// The watchdog runner, when the carrier board and its watchdog are enabled.
void startWatchdog(application& app, const config::Config& cfg);

// One client per configured sending card, and their poller.
base::Status startNovaStar(application& app, const config::Config& cfg);

}  // namespace pylar::agent
