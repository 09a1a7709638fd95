// Copies the carrier board's remembered serial into the snapshot once a
// second, so that a serial written by another user of the client shows up.
#pragma once

#include <memory>

#include "internal/base/context.h"
#include "internal/carrier/client.h"
#include "internal/core/store.h"

namespace pylar::agent {

struct CarrierSerialPublisher {
  std::shared_ptr<carrier::Client> Client;
  std::shared_ptr<core::Store> Store;
  base::Duration Interval = std::chrono::seconds(1);

  // Publishes at once, then at every tick until the context ends.
  void Run(const base::Context& ctx) const;
};

// The snapshot's view of a remembered serial.
core::CarrierState CarrierStateOf(const carrier::RememberedSerial& serial);

}  // namespace pylar::agent
