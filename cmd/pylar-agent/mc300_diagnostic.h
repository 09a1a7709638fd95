// The pieces of the mc300 diagnostic subcommands below the command line:
// the probe and its document, the read-only scan and its report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time_format.h"
#include "internal/mc300/client.h"
#include "internal/mc300/types.h"

namespace google::protobuf {
class Message;
}

namespace pylar::agent {

// One probe of the controller. The three optional reads are absent when
// they failed; their errors are then under "system_info",
// "user_parameters" or "power_supply".
struct probeResult {
  base::Time CapturedAt{};
  std::optional<mc300::SystemInfo> SystemInfo;
  std::optional<mc300::UserParameters> UserParameters;
  std::optional<mc300::PowerSupply> PowerSupply;
  mc300::Status Status;
  std::map<std::string, std::string> Errors;  // sorted, as printed
};

// Status first (its failure ends the probe: "probe status: %w"), then
// system information, user parameters and power supply, each once.
base::Result<probeResult> probeMC300(mc300::Client& client, const base::Context& ctx);

// The probe document, indented, with its trailing newline. A reading that
// is not a finite number has no JSON form: "json: unsupported value: NaN".
base::Result<std::string> renderProbeResult(const probeResult& r);

// One request of the read-only scan. The factories give a fresh request
// with the row's fields set and a fresh, empty reply of the matching type.
struct scanSpec {
  std::string_view name;
  std::int32_t pid;
  std::function<std::unique_ptr<google::protobuf::Message>()> request;
  std::function<std::unique_ptr<google::protobuf::Message>()> response;
};

// The 28 read-only requests, in the order they are sent.
const std::vector<scanSpec>& readOnlyScanSpecs();

struct scanResult {
  std::int32_t RequestPID = 0;
  std::int32_t ResponsePID = 0;
  std::string Name;
  bool Supported = false;
  std::int64_t ElapsedMs = 0;
  std::optional<base::json::Value> Response{};  // absent when the exchange failed
  std::string Error{};                          // empty: left out
};

struct scanReport {
  base::Time CapturedAt{};
  std::vector<scanResult> Results;
};

// Sends every request of readOnlyScanSpecs once; a failed request does not
// stop the scan.
scanReport scanMC300(mc300::ReadOnlyDiagnosticCaller& caller, const base::Context& ctx);

// The report document, indented, with its trailing newline.
std::string renderScanReport(const scanReport& r);

// `msg` in the canonical protocol-buffer JSON mapping with the schema's own
// field names, as one of our JSON values (key order kept).
base::Result<base::json::Value> protoJSON(const google::protobuf::Message& msg);

}  // namespace pylar::agent
