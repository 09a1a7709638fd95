// The MC300 link over its serial line, built from the mc300 configuration
// section. Start-up uses the client; the mc300 diagnostics use the
// transport and wrap it before they build their own client.
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/mc300/client.h"
#include "internal/mc300/transport.h"

namespace pylar::agent {

// The serial transport for `cfg`, logging as component "mc300-serial".
// Opens nothing yet; fails only on options the transport refuses.
// mc300.flow_control is not passed on: the line has none.
base::Result<std::shared_ptr<mc300::Transport>> newMC300SerialTransport(
    const base::Logger& log, const config::MC300Config& cfg);

// The wire client over newMC300SerialTransport, logging as component
// "mc300". A transport failure comes back unchanged.
base::Result<std::shared_ptr<mc300::Client>> newMC300SerialClient(const base::Logger& log,
                                                                  const config::MC300Config& cfg);

}  // namespace pylar::agent
