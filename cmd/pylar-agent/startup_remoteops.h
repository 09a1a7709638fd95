// Start-up steps of remote operations: the privileged-helper client, the
// remote-operations runner, remote configuration and the API's camera
// reset. app.cpp calls them in start-up order.
#pragma once

#include <functional>

#include "cmd/pylar-agent/app.h"
#include "cmd/pylar-agent/startup_platform.h"
#include "internal/config/config.h"

namespace pylar::agent {

// The privileged-helper client on its fixed socket, in every
// configuration; nothing connects until a request is made.
void startPrivilegedClient(application& app);

// The runner, when the platform link is up and remote operations are
// enabled: over the MQTT client with "mqtt", over REST otherwise.
base::Status startRemoteRunner(application& app, const PlatformLink& link);

// Remote configuration, when there is a runner; it becomes the runner's
// configuration handler.
void startRemoteConfiguration(application& app, const config::Config& cfg);

// A remote-operations URL over plain http to a host other than loopback
// (localhost, 127.0.0.0/8, ::1): the device token would travel in clear.
bool tokenTravelsInClear(const std::string& url);

// The API's camera reset: the helper's camera_reset of the configured
// device when the camera is enabled, "camera is disabled" otherwise.
std::function<base::Status(const base::Context&)> apiCameraReset(const application& app,
                                                                  const config::Config& cfg);

}  // namespace pylar::agent
