// The small pollers: the relay board's coils, the camera device's presence,
// and the host sample with the spool's fill level.
//
// Each Run polls once at once, then every Interval until its context ends,
// one poll at a time (a tick that falls due during a poll is kept, at most
// one). Failures never end a poller: they are recorded in the snapshot and
// the next tick tries again. Each poller writes its part of the snapshot
// only through Store::Update, preparing everything before it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/core/roles.h"
#include "internal/core/store.h"
#include "internal/host/probe.h"

namespace pylar::core {

// Reads the four relay coils. When the client also plays
// RelayBoardAddressReporter, a successful read records the address the board
// answered on. Every failure is logged at debug level; there is no warning
// and no recovery line. REQUIRES: Client and Store set, Interval positive.
struct RelayBoardPoller {
  std::shared_ptr<RelayBoardStatusClient> Client;
  std::shared_ptr<core::Store> Store;
  base::Logger Log;  // the default logger writes nothing
  base::Duration Interval{0};
  base::Duration Timeout{0};  // the limit of one read

  void Run(const base::Context& ctx);
};

// Checks that the camera device path exists (following links). It opens
// nothing and logs nothing. REQUIRES: Store set, Interval positive.
struct CameraPoller {
  std::shared_ptr<core::Store> Store;
  std::string Device;
  base::Duration Interval{0};

  void Run(const base::Context& ctx);
};

// Takes a host sample and counts the spool. A collection with problems
// still replaces the sample; LastOK moves only on one without any. A null
// Spool counts as a spool that cannot be counted ("spool is not
// available"). REQUIRES: Probe and Store set, Interval positive.
struct HostPoller {
  std::shared_ptr<host::Probe> Probe;
  std::shared_ptr<SpoolMeter> Spool;
  std::shared_ptr<core::Store> Store;
  base::Logger Log;
  base::Duration Interval{0};
  std::string DiskPath;
  std::vector<std::string> ProcessNames;
  base::Time AgentStartedAt{};
  std::int64_t SpoolMax = 0;

  void Run(const base::Context& ctx);
};

}  // namespace pylar::core
