// The one place that calls the protocol-buffer encoder and decoder for the
// MC300 link. The library aborts when asked to serialise a message with an
// unset required field and prints to standard error when a parsed message
// lacks one; both are checked here first and reported as error values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace pylar::mc300 {

// The binary encoding of `msg`; fails when a required field is unset. The
// output is deterministic: the same message always gives the same bytes.
base::Result<std::string> MarshalMessage(const google::protobuf::MessageLite& msg);

// Replaces `*msg` with the message decoded from `data`; fails on malformed
// input and when a required field is missing. Unknown fields are skipped.
base::Status UnmarshalMessage(std::span<const std::uint8_t> data,
                              google::protobuf::MessageLite* msg);

}  // namespace pylar::mc300
