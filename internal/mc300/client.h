// How the agent reaches the MC300: the Client interface every
// implementation offers, and optional roles that only some offer.
//
// A holder of a Client asks at run time whether it also plays a role, with
// As<Role>(client) (or std::dynamic_pointer_cast on a shared_ptr<Client>);
// there is no other registry of capabilities. An implementation offers a
// role by deriving from it beside Client.
//
// Contract of every implementation:
//   - every operation may be called from several threads at once; the
//     implementation holds its own lock for a whole exchange (request and
//     reply), so one client can be shared by the poller, remote
//     configuration and the manufacturing test;
//   - an operation returns a complete, freshly built record or an error,
//     never a part of a reply; the record belongs to the caller (types.h);
//   - an exchange is bounded by the implementation's exchange time-out,
//     counted from the call (waiting for another exchange counts against
//     it), and ends earlier when the caller's context ends; a failed call
//     leaves the client usable;
//   - after Close any further call fails.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mc300/types.h"

namespace google::protobuf {
class Message;
}

namespace pylar::mc300 {

class Client {
 public:
  virtual ~Client() = default;

  // Releases the link. The application calls it once, at shutdown, also to
  // unblock a worker waiting on the controller.
  virtual base::Status Close() = 0;
  virtual base::Result<mc300::PowerSupply> PowerSupply(const base::Context& ctx) = 0;
  // Smoke and Rain are left unfilled.
  virtual base::Result<mc300::Status> Status(const base::Context& ctx) = 0;
  virtual base::Result<mc300::SystemInfo> SystemInfo(const base::Context& ctx) = 0;
  virtual base::Result<mc300::UserParameters> UserParameters(const base::Context& ctx) = 0;
};

// Smoke and rain from one read; every reading in them is valid.
struct AuxiliarySensorReadings {
  std::vector<Reading> Smoke;
  std::vector<Reading> Rain;

  friend bool operator==(const AuxiliarySensorReadings&,
                         const AuxiliarySensorReadings&) = default;
};

class AuxiliarySensorsReader {
 public:
  virtual ~AuxiliarySensorsReader() = default;
  virtual base::Result<AuxiliarySensorReadings> AuxiliarySensors(const base::Context& ctx) = 0;
};

// The smoke half of the auxiliary read, for holders that want no rain.
class SmokeReader {
 public:
  virtual ~SmokeReader() = default;
  virtual base::Result<std::vector<Reading>> Smoke(const base::Context& ctx) = 0;
};

// The controls the manufacturing test needs. The set operations fail when
// the controller answers that it rejected the command.
class ManufacturingController {
 public:
  virtual ~ManufacturingController() = default;
  // Forces fan `channel` (0 or 1) to `percent` (0 to 100). Percent 0 on
  // channel 0 hands the fans back to automatic regulation.
  virtual base::Status SetFanDebugSpeed(const base::Context& ctx, std::int32_t channel,
                                        std::int32_t percent) = 0;
  // Drives the heater relay (`status` true = on) with the controller's
  // manual flag.
  virtual base::Status SetHeaterRelay(const base::Context& ctx, bool status, bool manual) = 0;
};

// The manufacturing controls plus the power relay. It includes
// ManufacturingController (virtually), so an implementation derives from
// BenchController alone and is found under both roles.
class BenchController : public virtual ManufacturingController {
 public:
  virtual base::Status SetPowerRelay(const base::Context& ctx, bool status, bool manual) = 0;
};

class ReadOnlyDiagnosticCaller {
 public:
  virtual ~ReadOnlyDiagnosticCaller() = default;
  // One raw exchange of the read-only request `pid` of the controller's
  // schema, its reply decoded into `*response` (not null). The caller
  // pairs request and response types with the PID.
  virtual base::Status DiagnosticRead(const base::Context& ctx, std::int32_t pid,
                                      const google::protobuf::Message& request,
                                      google::protobuf::Message* response) = 0;
};

// The role `Role` of `client`, or nullptr when the client does not play it.
// The pointer lives as long as the client.
template <class Role>
Role* As(Client& client) {
  return dynamic_cast<Role*>(&client);
}

}  // namespace pylar::mc300
