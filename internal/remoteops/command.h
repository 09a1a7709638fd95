// Remote-operation commands as the platform dispatches them, the rules by
// which the agent accepts one, and the small records that travel with a
// command: its failure report, a captured image and the upload descriptor.
//
// The platform is a peer: a command is outside input. DecodeCommand never
// throws and Validate refuses anything the runner cannot execute safely.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time_format.h"

namespace pylar::remoteops {

inline constexpr std::string_view kScreenshot = "screenshot/v1";
inline constexpr std::string_view kCameraScreenshot = "camera-screenshot/v1";
inline constexpr std::string_view kConfiguration = "configuration/v1";
inline constexpr std::string_view kSystemAction = "system-action/v1";

// The known types in the order announced to the platform ("supported_types").
inline constexpr std::array<std::string_view, 4> kSupportedTypes = {
    kScreenshot, kCameraScreenshot, kConfiguration, kSystemAction};

// The largest artefact an upload descriptor may announce, and the largest
// PNG the capturers hand over: 20 MiB.
inline constexpr std::int64_t kMaxUploadBytes = 20971520;

// The system actions the platform may ask for ("camera_reset" is only for
// the agent itself).
inline constexpr std::array<std::string_view, 4> kPlatformActions = {
    "reboot", "mesh_restart", "agent_restart", "collect_diagnostics"};

struct Parameters {
  std::int64_t Display = 0;    // "display": screenshot display index, 0 = first
  std::string CameraID;        // "camera_id"
  std::string Format;          // "format": "png" for both capture types
  std::uint64_t ConfigRevision = 0;  // "config_revision"
  // "config": the configuration patch; absent (or JSON null) when not given.
  std::optional<nlohmann::json> Config;
  std::string Action;  // "action": system action name

  bool operator==(const Parameters&) const = default;
};

// A presigned upload descriptor. Its URL, query and header values are
// credentials of the upload store: they never appear in an error text or a
// log line.
struct Upload {
  std::string Method;  // "method": must be "PUT"
  std::string URL;     // "url"
  std::map<std::string, std::string> Headers;  // "headers"
  std::int64_t MaxBytes = 0;  // "max_bytes": 1 to kMaxUploadBytes
  base::Time ExpiresAt{};     // "expires_at"

  bool operator==(const Upload&) const = default;
};

struct Command {
  std::string ID;              // "id": chosen by the platform
  std::string Type;            // "type": one of kSupportedTypes
  base::Time ExpiresAt{};      // "expires_at": a capture is void afterwards
  base::Time LeaseExpiresAt{};  // "lease_expires_at": the agent's claim lapses
  remoteops::Parameters Parameters;  // "parameters"
  remoteops::Upload Upload;          // "upload": capture types only

  // The acceptance rules, checked in a fixed order; the first that fails
  // gives the error ("command id is required", "command lease has expired",
  // "invalid screenshot command", ...). An absent time counts as passed.
  base::Status Validate(base::Time now) const;

  bool operator==(const Command&) const = default;
};

// The failure report of a command: an upper-case code such as
// "APPLY_FAILED" and a message (left out of the JSON when empty).
struct Failure {
  std::string Code;
  std::string Message;

  bool operator==(const Failure&) const = default;
};

// One captured image, handed from a capturer to the runner.
struct Capture {
  std::string PNG;          // the encoded bytes
  std::int64_t Display = 0;  // 0 for camera stills
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  base::Time CapturedAt{};
  std::string CameraID;  // empty for screenshots

  bool operator==(const Capture&) const = default;
};

// True for a header name that is an HTTP token and a value without CR, LF
// or NUL that a descriptor may set: Host, Content-Length and
// Transfer-Encoding belong to the request itself.
bool ValidUploadHeader(std::string_view name, std::string_view value);

// Reads one command from its JSON text (the whole text must be one JSON
// value). Keys not listed above are ignored and JSON null leaves a field at
// its zero value; a value of the wrong type, a time that is not RFC 3339 or
// text that is not JSON is an error. The result is not validated.
base::Result<Command> DecodeCommand(std::string_view text);
// The same from an already parsed value.
base::Result<Command> CommandFromJSON(const nlohmann::json& v);

// Parses one whole JSON text nesting at most `depth` levels; the error is
// the parser's reason.
base::Result<nlohmann::json> ParseJSON(std::string_view text,
                                       std::size_t depth = base::json::kMaxDepth);

// The command's JSON form, as DecodeCommand reads it back: times in UTC,
// empty parameters left out.
base::json::Value CommandToJSON(const Command& c);

// {"code": ..., "message": ...}, "message" left out when empty.
base::json::Value FailureToJSON(const Failure& f);
// Reads that form back: none unless it is an object with a string "code"
// and a string "message" or none.
std::optional<Failure> FailureFromJSON(const base::json::Value& v);

}  // namespace pylar::remoteops
