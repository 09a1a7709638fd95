/*
 * Decodes the commissioning service's JSON status into a Status one member at a time. Each member
 * that is present overwrites its field, and an absent or null member leaves its field alone.
 * Decode refuses text that nests too deeply before parsing it, turns parser failures into short
 * errors, and turns type mismatches into messages that name the member. ReadFile supplies the text
 * through a bounded file read.
 */
#include "internal/commissioning/status.h"

#include <nlohmann/json.hpp>

#include "internal/base/bounded_file.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"

namespace pylar::commissioning {
namespace {

using base::Error;
using base::Fail;
using Json = nlohmann::json;

Error typeError(std::string_view member, std::string_view want) {
  // The member name is passed through base::Quote, and want reads like "a boolean".
  return base::Errorf("member {} is not {}", base::Quote(member), want);
}

// A member that is absent or null keeps the earlier value.
base::Status text(const Json& doc, std::string_view name, std::string& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(typeError(name, "a string"));
  out = it->get<std::string>();
  return {};
}

// A null member leaves out unchanged; it does not reset it to nullopt.
base::Status optionalText(const Json& doc, std::string_view name, std::optional<std::string>& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(typeError(name, "a string"));
  out = it->get<std::string>();
  return {};
}

base::Status flag(const Json& doc, std::string_view name, bool& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(typeError(name, "a boolean"));
  out = it->get<bool>();
  return {};
}

base::Status component(const Json& doc, std::string_view name, ComponentState& out) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(typeError(name, "an object"));
  // Errors from the inner object are wrapped with the outer member name, so a bad detail under
  // mesh is reported under mesh.
  if (auto st = text(*it, "state", out.State); !st) return Fail(st.error().Wrap(name));
  if (auto st = optionalText(*it, "detail", out.Detail); !st) return Fail(st.error().Wrap(name));
  return {};
}

}  // namespace

base::Status Decode(std::string_view body, Status& into) {
  // Refused before parsing: the parser and the tree recurse once per level.
  if (base::json::NestsDeeperThan(body)) return Fail(Error::New(std::string(base::json::kTooDeep)));
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::parse_error& e) {
    // The byte offset comes from the parser's exception.
    return Fail(base::Errorf("invalid JSON at byte {}", e.byte));
  } catch (const Json::exception&) {
    // Any other parser exception is reported as the number-out-of-range error, e.g. for 1e400.
    return Fail(Error::New(std::string(base::json::kNumberOutOfRange)));
  }
  if (!doc.is_object()) return Fail(Error::New("not a JSON object"));

  if (auto it = doc.find("schema_version"); it != doc.end() && !it->is_null()) {
    // Only integer JSON numbers pass; a value such as 1.5 is refused.
    if (!it->is_number_integer()) return Fail(typeError("schema_version", "an integer"));
    into.SchemaVersion = it->get<std::int64_t>();
  }
  if (auto it = doc.find("updated_at"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(typeError("updated_at", "a string"));
    auto t = base::ParseRFC3339(it->get<std::string>());
    if (!t) return Fail(t.error().Wrap("member \"updated_at\""));
    into.UpdatedAt = *t;
  }
  // A braced list runs every call in order before the loop starts, so every member is decoded even
  // after one fails, and the error returned is the first one in list order.
  for (auto st : {optionalText(doc, "serial", into.Serial), text(doc, "desired_hostname", into.DesiredHostname),
                  component(doc, "hostname", into.Hostname), component(doc, "mesh", into.Mesh),
                  component(doc, "platform", into.Platform), flag(doc, "ready_for_test", into.ReadyForTest),
                  flag(doc, "complete", into.Complete), optionalText(doc, "last_error", into.LastError)}) {
    if (!st) return st;
  }
  return {};
}

base::Status ReadFile(const std::string& path, Status& into) {
  auto body = base::ReadBoundedFile(path);
  if (!body) return Fail(body.error());
  return Decode(*body, into);
}

}  // namespace pylar::commissioning
