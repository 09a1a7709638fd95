/*
 * Converts the state file's text to a State and back. DecodeState refuses over-deep text before
 * parsing, turns parser exceptions into messages, checks the optional revision, then reads the two
 * required configurations through ReadConfig. EncodeState indents the document that StateDocument
 * builds.
 */
#include "internal/remoteconfig/state.h"

#include <limits>

namespace pylar::remoteconfig {
namespace {

using base::Errorf;
using base::Fail;

// Missing and null both give IncompleteState(). Any other non-object is refused with its JSON type
// named. An object is returned by value.
base::Result<Config> ReadConfig(const Config& doc, std::string_view name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return Fail(IncompleteState());
  if (!it->is_object()) return Fail(Errorf("member \"{}\" is {}, not an object", name, it->type_name()));
  return *it;
}

}  // namespace

const base::Error& IncompleteState() {
  // Being a function-local static, every call returns the same error object, built on first use.
  static const base::Error e = base::Error::New("configuration state is incomplete");
  return e;
}

base::Result<State> DecodeState(std::string_view text) {
  // Before any tree is built: parsing, copying and destroying one recurse
  // once per level.
  if (base::json::NestsDeeperThan(text)) return Fail(base::Error::New(std::string(base::json::kTooDeep)));
  Config doc;
  try {
    doc = Config::parse(text);
  } catch (const Config::parse_error& e) {
    return Fail(Errorf("invalid JSON at byte {}", e.byte));
  } catch (const Config::exception&) {
    return Fail(base::Error::New(std::string(base::json::kNumberOutOfRange)));
  }
  if (doc.is_null()) return Fail(IncompleteState());
  if (!doc.is_object()) return Fail(Errorf("state is {}, not an object", doc.type_name()));
  State s;
  if (auto it = doc.find("config_revision"); it != doc.end() && !it->is_null()) {
    // A signed integer counts only when non-negative, so -1 and 1.5 are refused with the number
    // quoted compactly. A missing or null revision leaves Revision at 0.
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
    if (!whole) {
      return Fail(Errorf("member \"config_revision\" is {}, not an unsigned integer",
                         it->is_number() ? base::json::Compact(*it) : std::string(it->type_name())));
    }
    s.Revision = it->get<std::uint64_t>();
  }
  auto desired = ReadConfig(doc, "desired_config");
  if (!desired) return Fail(desired.error());
  auto applied = ReadConfig(doc, "applied_config");
  if (!applied) return Fail(applied.error());
  s.Desired = std::move(*desired);
  s.Applied = std::move(*applied);
  return s;
}

base::json::Value StateDocument(const State& s) {
  base::json::Value doc = base::json::Value::object();
  doc["config_revision"] = s.Revision;
  // From the sorted configuration, so its keys keep their ascending order.
  doc["desired_config"] = base::json::Value(s.Desired);
  doc["applied_config"] = base::json::Value(s.Applied);
  return doc;
}

std::string EncodeState(const State& s) { return base::json::Indented(StateDocument(s)); }

}  // namespace pylar::remoteconfig
