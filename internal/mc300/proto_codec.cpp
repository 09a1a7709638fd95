/*
 * Both functions check required fields before relying on the encoder or decoder and report each
 * failure as an error value.
 */
#include "internal/mc300/proto_codec.h"

#include <google/protobuf/message_lite.h>

#include <cstdint>

namespace pylar::mc300 {

base::Result<std::string> MarshalMessage(const google::protobuf::MessageLite& msg) {
  if (!msg.IsInitialized()) {
    return base::Fail(base::Errorf("missing required fields: {}", msg.InitializationErrorString()));
  }
  std::string out;
  // Partial serialisation, since initialisation was already checked.
  if (!msg.SerializePartialToString(&out)) {
    return base::Fail(base::Error::New("cannot encode message"));
  }
  return out;
}

base::Status UnmarshalMessage(std::span<const std::uint8_t> data,
                              google::protobuf::MessageLite* msg) {
  // An empty span may have a null data pointer. A static byte gives the parser a non-null address,
  // so zero bytes decode as an empty message.
  static const std::uint8_t kNothing = 0;
  const void* bytes = data.empty() ? &kNothing : data.data();
  // Sizes that do not fit the parser's int length are treated as invalid.
  if (data.size() > static_cast<std::size_t>(INT32_MAX) ||
      !msg->ParsePartialFromArray(bytes, static_cast<int>(data.size()))) {
    // Cleared so that a failure never leaves a half-decoded message.
    msg->Clear();
    return base::Fail(base::Error::New("invalid wire-format data"));
  }
  if (!msg->IsInitialized()) {
    auto err = base::Errorf("missing required fields: {}", msg->InitializationErrorString());
    msg->Clear();
    return base::Fail(std::move(err));
  }
  return {};
}

}  // namespace pylar::mc300
