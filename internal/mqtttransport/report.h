// The JSON the transport writes itself on "command-results": the
// command-sync notice and the result reports, compact, with every
// object's keys in ascending order. The uplink envelope is the platform's
// batch encoding.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace pylar::mqtttransport {

// {"schema_version":1,"supported_types":[...],"type":"command_sync"}, the
// types in the order of remoteops::kSupportedTypes.
std::string CommandSyncNotice();

// {"id", "operation_id", "schema_version":1, "status"} with the result's
// members over the report's own; a result that is neither null nor an
// object gives "command result is not a JSON object".
base::Result<std::string> ResultReport(const std::string& id, std::string_view status,
                                       const base::json::Value& result);

}  // namespace pylar::mqtttransport
