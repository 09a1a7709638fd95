/*
 * Builds the two payloads the transport writes on the results topic: the command-sync notice,
 * which lists the supported command types, and the result report, which merges a JSON object
 * result over the fixed id, operation_id, schema_version and status keys. Both go out through
 * base::json::Compact.
 */
#include "internal/mqtttransport/report.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/remoteops/command.h"

namespace pylar::mqtttransport {

using base::Error;

std::string CommandSyncNotice() {
  nlohmann::json types = nlohmann::json::array();
  for (auto t : remoteops::kSupportedTypes) types.push_back(t);
  nlohmann::json notice = {
      {"schema_version", 1},
      {"supported_types", std::move(types)},
      {"type", "command_sync"},
  };
  return base::json::Compact(notice);
}

base::Result<std::string> ResultReport(const std::string& id, std::string_view status,
                                       const base::json::Value& result) {
  if (!result.is_null() && !result.is_object()) {
    return base::Fail(Error::New("command result is not a JSON object"));
  }
  nlohmann::json report = {
      {"schema_version", 1},
      {"id", id},
      {"operation_id", id},
      {"status", status},
  };
  if (result.is_object()) {
    // Through our own encoder, so that the members are the text it writes.
    nlohmann::json members =
        nlohmann::json::parse(base::json::Compact(result), nullptr, /*allow_exceptions=*/false);
    if (!members.is_object()) return base::Fail(Error::New("command result is not a JSON object"));
    // Result members overwrite report keys of the same name, so a result with "status":"applied"
    // replaces "complete", as the test's op-1 report shows.
    for (auto& [key, value] : members.items()) report[key] = std::move(value);
  }
  return base::json::Compact(report);
}

}  // namespace pylar::mqtttransport
