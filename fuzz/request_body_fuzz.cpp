// The strict request bodies of the control routes: the aging-lease renewal
// and the serial. Any input either decodes to an object of known members or
// is refused with a reason.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/request_body.h"

using namespace pylar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static constexpr api::BodyMember kAging[] = {{"door_open", api::BodyMember::Kind::kBool}};
  static constexpr api::BodyMember kSerial[] = {{"serial", api::BodyMember::Kind::kString}};
  for (auto known : {std::span<const api::BodyMember>(kAging), std::span<const api::BodyMember>(kSerial)}) {
    auto got = api::ReadStrictBody(body, known);
    if (!got) {
      if (got.error().Message().empty()) __builtin_trap();
      continue;
    }
    if (!got->is_object()) __builtin_trap();
    for (const auto& [name, value] : got->items()) {
      if (name != known[0].name) __builtin_trap();
      const bool kind_ok = value.is_null() || (known[0].kind == api::BodyMember::Kind::kBool ? value.is_boolean()
                                                                                           : value.is_string());
      if (!kind_ok) __builtin_trap();
    }
  }
  return 0;
}
