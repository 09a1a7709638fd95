/*
 * Encodes helper requests, decodes the helper's success and error answers with nlohmann::json, and
 * rebuilds a decoded Result as the JSON completion body. Every decode goes through Parse first. It
 * rejects over-deep nesting on the raw text, then unparsable text, then any top-level value other
 * than an object or null; a null document decodes as an empty Result or ErrorResponse. The member
 * readers skip absent or null members, name the member when its type is wrong, and ignore unknown
 * members.
 */
#include "internal/privileged/types.h"

#include <nlohmann/json.hpp>

namespace pylar::privileged {
namespace {

using base::Errorf;
using base::Fail;
using Json = nlohmann::json;

const char* TypeName(const Json& v) { return v.type_name(); }

// The member `name` of `obj` as a string; absent or null leaves `out` alone.
base::Status ReadString(const Json& obj, std::string_view name, std::string& out) {
  // A member of the wrong type fails: {"status":5} gives "member \"status\" is number, not a
  // string".
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(Errorf("member \"{}\" is {}, not a string", name, TypeName(*it)));
  }
  out = it->get<std::string>();
  return {};
}

// The time is left as nullopt when the member is absent or null. A string that ParseRFC3339
// rejects, such as "yesterday", fails with the parse error wrapped in the member name.
base::Status ReadTime(const Json& obj, std::string_view name, std::optional<base::Time>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(Errorf("member \"{}\" is {}, not a time", name, TypeName(*it)));
  }
  auto t = base::ParseRFC3339(it->get<std::string>());
  if (!t) return Fail(t.error().Wrap(fmt::format("member \"{}\"", name)));
  out = *t;
  return {};
}

base::Result<Json> Parse(std::string_view body) {
  // The depth check runs on the raw text, so a body of 100000 nested arrays never reaches
  // Json::parse.
  if (base::json::NestsDeeperThan(body)) return Fail(base::Error::New("invalid JSON"));
  // With exceptions off, bad input gives a discarded value instead of throwing. That covers both
  // "" and "{".
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(base::Error::New("invalid JSON"));
  // A top-level "[1]" fails as "array is not a JSON object".
  if (!doc.is_null() && !doc.is_object()) {
    return Fail(Errorf("{} is not a JSON object", TypeName(doc)));
  }
  return doc;
}

// A missing or null "commands" gives empty Diagnostics. A null command entry is kept with an empty
// output and error.
base::Result<privileged::Diagnostics> ReadDiagnostics(const Json& v) {
  privileged::Diagnostics d;
  if (!v.is_object()) return Fail(Errorf("member \"diagnostics\" is {}, not an object", TypeName(v)));
  auto cmds = v.find("commands");
  if (cmds == v.end() || cmds->is_null()) return d;
  if (!cmds->is_object()) {
    return Fail(Errorf("member \"commands\" is {}, not an object", TypeName(*cmds)));
  }
  for (const auto& [name, out] : cmds->items()) {
    DiagnosticOutput o;
    if (!out.is_null()) {
      if (!out.is_object()) {
        return Fail(Errorf("diagnostics command \"{}\" is {}, not an object", name, TypeName(out)));
      }
      if (auto s = ReadString(out, "output", o.Output); !s) return Fail(s.error());
      if (auto s = ReadString(out, "error", o.Error); !s) return Fail(s.error());
    }
    d.Commands[name] = std::move(o);
  }
  return d;
}

}  // namespace

// Only exact, case-sensitive matches count, with no trimming.
bool Valid(std::string_view action) {
  return action == kActionReboot || action == kActionCameraReset ||
         action == kActionMeshRestart || action == kActionAgentRestart ||
         action == kActionCollectDiagnostics;
}

std::string EncodeRequest(const Request& r) {
  base::json::Value doc = base::json::Value::object();
  doc["operation_id"] = r.OperationID;
  doc["action"] = r.Action;
  // An empty Device leaves the member out, so platform actions and camera resets without a device
  // send only operation_id and action.
  if (!r.Device.empty()) doc["device"] = r.Device;
  return base::json::Compact(doc);
}

base::Result<Result> DecodeResult(std::string_view body) {
  auto doc = Parse(body);
  if (!doc) return Fail(doc.error());
  Result r;
  if (doc->is_null()) return r;
  if (auto s = ReadString(*doc, "action", r.Action); !s) return Fail(s.error());
  if (auto s = ReadString(*doc, "status", r.Status); !s) return Fail(s.error());
  if (auto s = ReadTime(*doc, "executed_at", r.ExecutedAt); !s) return Fail(s.error());
  if (auto s = ReadTime(*doc, "scheduled_at", r.ScheduledAt); !s) return Fail(s.error());
  if (auto s = ReadTime(*doc, "collected_at", r.CollectedAt); !s) return Fail(s.error());
  if (auto it = doc->find("diagnostics"); it != doc->end() && !it->is_null()) {
    auto d = ReadDiagnostics(*it);
    if (!d) return Fail(d.error());
    r.Diagnostics = std::move(*d);
  }
  return r;
}

// Action and status are always written, even when empty. Times are written in UTC with nanosecond
// precision. Empty output and error strings are omitted per command.
base::json::Value ToJSON(const Result& r) {
  base::json::Value doc = base::json::Value::object();
  doc["action"] = r.Action;
  doc["status"] = r.Status;
  const auto time = [&doc](const char* key, const std::optional<base::Time>& t) {
    if (t) doc[key] = base::FormatRFC3339NanoUTC(*t);
  };
  time("executed_at", r.ExecutedAt);
  time("scheduled_at", r.ScheduledAt);
  time("collected_at", r.CollectedAt);
  if (r.Diagnostics) {
    base::json::Value cmds = base::json::Value::object();
    for (const auto& [name, out] : r.Diagnostics->Commands) {
      base::json::Value o = base::json::Value::object();
      if (!out.Output.empty()) o["output"] = out.Output;
      if (!out.Error.empty()) o["error"] = out.Error;
      cmds[name] = std::move(o);
    }
    base::json::Value d = base::json::Value::object();
    d["commands"] = std::move(cmds);
    doc["diagnostics"] = std::move(d);
  }
  return doc;
}

// A member that is absent or null leaves Code or Message empty; the caller decides the fallback.
base::Result<ErrorResponse> DecodeErrorResponse(std::string_view body) {
  auto doc = Parse(body);
  if (!doc) return Fail(doc.error());
  ErrorResponse e;
  if (doc->is_null()) return e;
  if (auto s = ReadString(*doc, "code", e.Code); !s) return Fail(s.error());
  if (auto s = ReadString(*doc, "message", e.Message); !s) return Fail(s.error());
  return e;
}

}  // namespace pylar::privileged
