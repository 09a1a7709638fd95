#include "internal/api/request_body.h"

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/quote.h"

namespace pylar::api {
namespace {

std::string_view KindName(BodyMember::Kind kind) {
  return kind == BodyMember::Kind::kBool ? "a bool" : "a string";
}

std::string_view TypeOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "a number";
  }
}

// nlohmann's text without its "[json.exception.parse_error.101] " tag.
std::string ParseReason(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
  return std::string(what);
}

}  // namespace

base::Result<nlohmann::json> ReadStrictBody(std::string_view body, std::span<const BodyMember> known) {
  // Counted over the whole body, trailing bytes included: the brackets are
  // counted before anything knows where the first value ends.
  if (base::json::NestsDeeperThan(body)) return base::Fail(base::Error::New(std::string(base::json::kTooDeep)));
  nlohmann::json value;
  try {
    // A stream read stops after the first value: trailing bytes are left
    // unread, where json::parse would refuse them.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(ParseReason(e)));
  }
  if (!value.is_object()) {
    return base::Fail(base::Errorf("the body must be a JSON object, got {}", TypeOf(value)));
  }
  std::vector<std::string> nulls;
  for (const auto& [name, member] : value.items()) {
    const BodyMember* spec = nullptr;
    for (const auto& k : known) {
      if (k.name == name) spec = &k;
    }
    if (spec == nullptr) return base::Fail(base::Errorf("unknown field {}", base::Quote(name)));
    if (member.is_null()) {
      nulls.push_back(name);
      continue;
    }
    const bool ok = spec->kind == BodyMember::Kind::kBool ? member.is_boolean() : member.is_string();
    if (!ok) {
      return base::Fail(
          base::Errorf("field {} must be {}, got {}", base::Quote(name), KindName(spec->kind), TypeOf(member)));
    }
  }
  // A null member is a missing one: callers read only what is there.
  for (const auto& name : nulls) value.erase(name);
  return value;
}

}  // namespace pylar::api
