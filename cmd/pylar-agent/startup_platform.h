// Start-up steps of platform delivery: the identity, the spool, the
// transport, the host poller and the platform client. app.cpp calls them
// in start-up order.
#pragma once

#include <memory>
#include <string>

#include "cmd/pylar-agent/app.h"
#include "internal/config/config.h"

namespace pylar::platform {
class Transport;
}

namespace pylar::agent {

// What the identity step decided for the rest of start-up.
struct PlatformLink {
  config::PlatformConfig platform;  // with the provisioned device id and token filled in
  std::string pylar_id;             // the device id once it is known
  bool up = true;                   // false: offline after a failed provisioning
  std::shared_ptr<platform::Transport> transport;  // set by startTransport when up
};

// First one warning for each token the configuration sends over plain http
// off this machine (platform.url, provision_url, remote_operations.url).
// With "https" and "mqtt", the configured credentials when complete,
// otherwise three seconds of provisioning; a failed provisioning leaves the
// link down under the identity file's installation id. An identity, stored
// or provisioned, that the transport would refuse counts as failed.
base::Result<PlatformLink> startIdentity(application& app, const config::Config& cfg);

// The spool, in every configuration.
base::Status startSpool(application& app, const PlatformLink& link);

// The transport, when the link is up.
base::Status startTransport(application& app, PlatformLink& link);

// The host poller, when host monitoring is enabled.
void startHostPoller(application& app, const config::Config& cfg, base::Time started);

// The platform client, when there is a transport.
void startPlatformClient(application& app, const PlatformLink& link);

}  // namespace pylar::agent
