// The components the remote-operations runner hands commands to. Each is
// called from the runner's task only, one call at a time; a long call
// delays the next claim. None may throw.
#pragma once

#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/remoteops/command.h"

namespace pylar::remoteops {

// What a handler made of a command: without a failure the runner reports
// `result` with Complete, otherwise it reports the failure with Fail and
// drops the result.
struct Outcome {
  base::json::Value result;  // null when there is nothing to report
  std::optional<Failure> failure;
};

// Executes "configuration/v1" commands (the remote-configuration manager).
class ConfigurationHandler {
 public:
  virtual ~ConfigurationHandler() = default;
  virtual Outcome Apply(const base::Context& ctx, const Command& command) = 0;
};

// Offered by a ConfigurationHandler that stores what it applied: the runner
// asks for it with dynamic_cast and calls Restore once, before its first
// claim. A failure is only logged.
class ConfigurationRestorer {
 public:
  virtual ~ConfigurationRestorer() = default;
  virtual std::optional<Failure> Restore(const base::Context& ctx) = 0;
};

// Executes "system-action/v1" commands (the privileged-helper handler).
class SystemActionHandler {
 public:
  virtual ~SystemActionHandler() = default;
  virtual Outcome Apply(const base::Context& ctx, const Command& command) = 0;
};

// Takes a PNG screenshot of one display ("screenshot/v1"). A returned
// capture has a non-empty PNG of at most kMaxUploadBytes bytes; any error
// fails the command with "CAPTURE_FAILED".
class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual base::Result<remoteops::Capture> Capture(const base::Context& ctx,
                                                   std::int64_t display) = 0;
};

// Takes a PNG still from the camera ("camera-screenshot/v1"), with the same
// contract as Capturer.
class CameraCapturer {
 public:
  virtual ~CameraCapturer() = default;
  virtual base::Result<remoteops::Capture> CaptureCamera(const base::Context& ctx,
                                                         const std::string& camera_id) = 0;
};

}  // namespace pylar::remoteops
