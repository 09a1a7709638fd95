// Start-up steps of remote operations: the privileged-helper client, the
// remote-operations runner, remote configuration and the API's camera
// reset. app.cpp calls them in start-up order.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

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

// Whether `url` has one of `plain_schemes` (lower case) and a host other
// than a literal loopback address or "localhost": what it carries would
// cross the network in clear.
bool travelsInClear(const std::string& url, std::initializer_list<std::string_view> plain_schemes);

// An http(s) URL over plain http to a host other than loopback: the token
// it carries would travel in clear.
bool tokenTravelsInClear(const std::string& url);

// The API's camera reset: the helper's camera_reset of the configured
// device when the camera is enabled, "camera is disabled" otherwise.
std::function<base::Status(const base::Context&)> apiCameraReset(const application& app,
                                                                  const config::Config& cfg);

}  // namespace pylar::agent
