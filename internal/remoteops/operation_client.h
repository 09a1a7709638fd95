// The remote-operations runner's only view of the platform. The REST
// Client (client.h) and the MQTT transport implement it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/remoteops/command.h"

namespace pylar::remoteops {

// The outcome of one claim. `wait` is how long the platform asks the agent
// to wait before the next claim; it is set on every path, errors included.
// No command and no error means that nothing is waiting.
struct ClaimResult {
  std::optional<Command> command;
  base::Duration wait{};
  std::optional<base::Error> error;
};

// Implementations are called from the runner's task only, one call at a
// time; they must return promptly once the context ends.
class OperationClient {
 public:
  virtual ~OperationClient() = default;

  // Asks for the next command; a returned command has passed Validate.
  virtual ClaimResult Claim(const base::Context& ctx) = 0;
  // Reports success; `result` is the report's JSON body (null for none).
  virtual base::Status Complete(const base::Context& ctx, const std::string& id,
                                const base::json::Value& result) = 0;
  // Reports failure.
  virtual base::Status Fail(const base::Context& ctx, const std::string& id,
                            const Failure& failure) = 0;
  // Uploads an artefact to the descriptor's URL.
  virtual base::Status Put(const base::Context& ctx, const Upload& upload,
                           std::string_view png) = 0;
};

}  // namespace pylar::remoteops
