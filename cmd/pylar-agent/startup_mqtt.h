// Start-up steps of the MQTT link: its part of the platform identity and
// the MQTT transport. The platform-delivery steps call them for the
// transport "mqtt".
#pragma once

#include <string>

#include "cmd/pylar-agent/app.h"
#include "cmd/pylar-agent/startup_platform.h"
#include "internal/config/config.h"
#include "internal/platform/identity.h"

namespace pylar::agent {

// True when any of the device id and the broker credentials is missing.
bool mqttCredentialsIncomplete(const config::PlatformConfig& platform);

// Takes the provisioned broker credentials; the topic root only when the
// identity names one. Fails with "platform provisioning did not return MQTT
// credentials" when it has none.
base::Status applyMQTTIdentity(config::PlatformConfig& platform, const platform::Identity& id);

// Whether the MQTT transport takes the identity with the rest of the
// configuration, as startMQTTTransport will hand it over (its own checks,
// the CA file apart).
base::Status mqttIdentityUsable(const config::PlatformConfig& configured,
                                const platform::Identity& id);

// A password (configured or in the URL) sent to a broker off this machine
// without TLS.
bool mqttPasswordTravelsInClear(const std::string& broker_url, const std::string& password);

// Makes the MQTT client, which connects in the background: the agent
// serves and spools whether or not the broker is there yet. The client
// becomes the platform transport and app.mqttClient. Failures, only what
// can never work (a malformed broker URL, a refused topic or client id,
// unreadable TLS files): "platform MQTT transport: ...".
base::Status startMQTTTransport(application& app, PlatformLink& link);

}  // namespace pylar::agent
