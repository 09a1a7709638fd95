// The records exchanged with the privileged helper (pylar-privileged), the
// separate service that performs system actions for the agent.
//
// All functions here are pure and safe to call from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time_format.h"

namespace pylar::privileged {

// The name of a helper action.
using Action = std::string;

inline constexpr std::string_view kActionReboot = "reboot";
// Requested by the agent itself only, with the camera's device path.
inline constexpr std::string_view kActionCameraReset = "camera_reset";
inline constexpr std::string_view kActionMeshRestart = "mesh_restart";
inline constexpr std::string_view kActionAgentRestart = "agent_restart";
inline constexpr std::string_view kActionCollectDiagnostics = "collect_diagnostics";

// True for the five actions above, compared exactly.
bool Valid(std::string_view action);

// The body sent to the helper.
struct Request {
  std::string OperationID{};
  privileged::Action Action{};
  std::string Device{};  // camera device path for camera_reset; left out when empty
};

// Compact JSON: {"operation_id":…,"action":…[,"device":…]}.
std::string EncodeRequest(const Request& r);

struct DiagnosticOutput {
  std::string Output{};  // left out when empty
  std::string Error{};   // left out when empty

  friend bool operator==(const DiagnosticOutput&, const DiagnosticOutput&) = default;
};

// Passed through to the platform without being read.
struct Diagnostics {
  std::map<std::string, DiagnosticOutput> Commands{};

  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// The helper's answer on success, and the completion body of a system
// action. Absent times and diagnostics are left out of the JSON form.
struct Result {
  privileged::Action Action{};
  std::string Status{};  // the helper's word, not interpreted here
  std::optional<base::Time> ExecutedAt{};
  std::optional<base::Time> ScheduledAt{};
  std::optional<base::Time> CollectedAt{};
  std::optional<privileged::Diagnostics> Diagnostics{};

  friend bool operator==(const Result&, const Result&) = default;
};

// Reads a success answer. Unknown keys are ignored and null counts as
// absent; a key of the wrong type, a time that is not RFC 3339 or text that
// is not JSON is an error.
base::Result<Result> DecodeResult(std::string_view body);

// The JSON form, keys in the record's order, times in UTC.
base::json::Value ToJSON(const Result& r);

// The helper's answer on failure.
struct ErrorResponse {
  std::string Code{};
  std::string Message{};
};

base::Result<ErrorResponse> DecodeErrorResponse(std::string_view body);

// The error made from a helper's refusal; its text is "<code>: <message>".
class RemoteError : public base::ErrorDetail {
 public:
  RemoteError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  const std::string& Code() const { return code_; }
  // The helper's own message, without the code.
  const std::string& HelperMessage() const { return message_; }
  std::string Message() const override { return code_ + ": " + message_; }

 private:
  std::string code_;
  std::string message_;
};

}  // namespace pylar::privileged
