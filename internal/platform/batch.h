// The batch envelope: the JSON body of an HTTPS delivery and the payload of
// an MQTT uplink.
//
//   {"schema_version":1,"profile":"pylar-monitor/v1","sent_at":"<UTC>","messages":[...]}
//
// Compact, without a trailing newline; sent_at in UTC ("Z") with up to nine
// fractional digits, trailing zeros dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time_format.h"
#include "internal/platform/message.h"

namespace pylar::platform {

inline constexpr int kBatchSchemaVersion = 1;
inline constexpr std::string_view kBatchProfile = "pylar-monitor/v1";

// The envelope around `messages`, in the order given.
std::string EncodeBatch(const std::vector<Message>& messages, base::Time sent_at);

// The same around messages already written with EncodeMessage.
std::string EncodeBatchOf(const std::vector<std::string>& encoded, base::Time sent_at);

// The envelope's bytes before the first message ("...,\"messages\":[").
std::string BatchHead(base::Time sent_at);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string FormatRFC3339NanoUTC(base::Time t);

}  // namespace pylar::platform
