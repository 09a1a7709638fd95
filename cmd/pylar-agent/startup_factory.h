// Start-up steps of the factory modes: the aging relay controller and its
// lease renewal, and the manufacturing test. Each step fills its fields of the application; app.cpp
// calls them in start-up order.
#pragma once

#include <functional>

#include "cmd/pylar-agent/app.h"
#include "internal/config/config.h"

namespace pylar::agent {

// The aging relay controller, when the relay board and its aging section
// are both enabled (after the relay-board poller). Warns once when the
// pattern includes the LED power relay and the two coil-sense keys
// disagree about it.
void startAgingRelays(application& app, const config::Config& cfg);

// The aging-lease renewal for the API; empty without a controller, so the
// route is not registered.
std::function<void(bool)> agingLeaseRenewal(const application& app);

// The manufacturing-test manager with its preflight and NovaStar adapters,
// when manufacturing_test.enabled. The manager recovers an interrupted run
// while it is built; its errors end the start unchanged.
base::Status startManufacturingTest(application& app, const config::Config& cfg);

}  // namespace pylar::agent
