// Strict reading of the small JSON request bodies of the control routes.
//
// The body is read as one JSON value and nothing after it is read; the
// value must be an object whose members are all known, each of its kind (a
// null member counts as missing). An empty body, an unknown member, a wrong
// type or a body nesting deeper than 64 levels anywhere is refused. The error text is the reason alone; handlers answer
// it as "invalid JSON body: <reason>".
#pragma once

#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace pylar::api {

struct BodyMember {
  enum class Kind { kBool, kString };
  std::string_view name;
  Kind kind;
};

// The object, with only known members of the right kind; null members
// are dropped. Pure.
base::Result<nlohmann::json> ReadStrictBody(std::string_view body, std::span<const BodyMember> known);

}  // namespace pylar::api
