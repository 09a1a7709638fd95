// The agent's loopback HTTP API: the snapshot with its alerts, a liveness
// probe and the control requests of the display-modes service.
//
// Server holds the collaborators as plain fields that start-up fills;
// Register puts every route on a router of our HTTP server layer
// (internal/httpserver), which the run loop serves on the listening socket.
// Answers are JSON, except the router's own 404 and 405 for paths and
// methods it does not know.
//
// Thread-safety: handlers run on the HTTP server's threads, many at once.
// They keep no state of their own but the camera reset's one slot; they
// read a snapshot copy and call the collaborators, which guard themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/api/status.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/core/store.h"

namespace pylar::manufacturingtest {
class Manager;
}

namespace pylar::httpserver {
class Router;
}

namespace pylar::api {

struct Server {
  // The snapshot source. REQUIRES: set before Register.
  std::shared_ptr<core::Store> Store;
  base::Logger Log;
  std::string Version;
  base::Time Started{};
  // Asks the NovaStar poller for a module-presence check; false when no
  // controller has receiving cards. Empty when NovaStar is off.
  std::function<bool()> RequestModulePresence;
  // Resets the camera; the route exists only when this is set. The route
  // runs one reset at a time and answers 503 "camera reset already in
  // progress" to a reset asked for while one runs.
  std::function<base::Status(const base::Context&)> ResetCamera;
  // Renews the aging-relay lease with the door flag of the request; the
  // route exists only when this is set.
  std::function<void(bool door_open)> RenewAgingRelays;
  // The manufacturing test; its routes exist only when this is set.
  std::shared_ptr<manufacturingtest::Manager> ManufacturingTest;
  // Required in the control-token header of the factory-mode requests;
  // empty means no token is required. Never logged.
  std::string ManufacturingToken;
  // The carrier board's serial, asked at every GET /status; empty leaves
  // the "carrier" object out.
  std::function<CarrierSerialState()> CarrierSerial;

  // Registers every route on `router`, which answers unknown paths (404)
  // and known paths asked with another method (405 with Allow). The
  // handlers work on a copy of this record taken here, so later changes to
  // the fields do not reach them.
  void Register(httpserver::Router& router) const;

  // The clocks; empty means the system clock and the monotonic clock. Tests
  // set fixed ones.
  std::function<base::Time()> Now;
  std::function<core::MonoTime()> MonoNow;
};

}  // namespace pylar::api
