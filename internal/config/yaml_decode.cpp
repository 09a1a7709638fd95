#include "internal/config/yaml_decode.h"

#include <charconv>
#include <set>
#include <vector>

namespace pylar::config::strict {

using base::Error;
using base::Fail;
using base::Quote;
using base::Status;

// yaml-cpp marks count from 0; people count from 1.
std::string Position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

Error At(const YAML::Node& node, std::string_view text) {
  return Error::New(Position(node.Mark()) + std::string(text));
}

std::string_view KindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Null: return "null";
    default: return "nothing";
  }
}

bool IsPlainOr(const YAML::Node& node, std::string_view core_tag) {
  return node.Tag() == "?" || node.Tag() == core_tag;
}

Status DecodeMapping(const YAML::Node& node, const std::string& path, const std::vector<Field>& fields) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) {
    return Fail(At(node, fmt::format("{} must be a mapping, got {}",
                                     path.empty() ? "the configuration" : path, KindOf(node))));
  }
  const std::string where = path.empty() ? "at the top level" : "in " + path;
  // yaml-cpp keeps every entry of a mapping, repeated keys included.
  std::set<std::string> seen;
  for (const auto& entry : node) {
    const YAML::Node& key = entry.first;
    const YAML::Node& value = entry.second;
    if (!key.IsScalar()) {
      return Fail(At(key, fmt::format("keys {} must be text, got {}", where, KindOf(key))));
    }
    const std::string& name = key.Scalar();
    if (!seen.insert(name).second) {
      return Fail(At(key, fmt::format("duplicate key {} {}", Quote(name), where)));
    }
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == name) field = &f;
    }
    if (field == nullptr) return Fail(At(key, fmt::format("unknown key {} {}", Quote(name), where)));
    // An explicit null ("key:" or "key: ~") keeps the default, exactly as an
    // absent key does; there is no way to spell "unset" in the file.
    if (value.IsNull()) continue;
    if (auto s = field->decode(value, path.empty() ? name : path + "." + name); !s) return s;
  }
  return {};
}

Status ReadText(const YAML::Node& v, const std::string& path, std::string& out) {
  // The value is never quoted back: secrets are text fields.
  if (!v.IsScalar()) return Fail(At(v, fmt::format("{} must be text, got {}", path, KindOf(v))));
  out = v.Scalar();
  return {};
}

Status ReadBool(const YAML::Node& v, const std::string& path, bool& out) {
  if (!v.IsScalar()) return Fail(At(v, fmt::format("{} must be true or false, got {}", path, KindOf(v))));
  bool b = false;
  if (!IsPlainOr(v, kBoolTag) || !YAML::convert<bool>::decode(v, b)) {
    return Fail(At(v, fmt::format("{}: cannot read {} as true or false", path, Quote(v.Scalar()))));
  }
  out = b;
  return {};
}

bool ParseInteger(std::string_view s, bool& negative, std::uint64_t& magnitude, bool& overflow) {
  negative = false;
  overflow = false;
  magnitude = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  for (char c : s) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= base) return false;
    auto b = static_cast<std::uint64_t>(base);
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit)) / b) {
      overflow = true;
    } else {
      magnitude = magnitude * b + static_cast<std::uint64_t>(digit);
    }
  }
  return true;
}

Status ReadOptionalInt(const YAML::Node& v, const std::string& path, std::optional<std::int64_t>& out) {
  std::int64_t n = 0;
  if (auto s = ReadInt(v, path, n); !s) return s;
  out = n;
  return {};
}

namespace {

bool IsFloatText(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

}  // namespace

Status ReadFloat(const YAML::Node& v, const std::string& path, double& out) {
  if (!v.IsScalar()) return Fail(At(v, fmt::format("{} must be a number, got {}", path, KindOf(v))));
  const std::string& text = v.Scalar();
  auto bad = [&] { return Fail(At(v, fmt::format("{}: cannot read {} as a number", path, Quote(text)))); };
  if (!IsPlainOr(v, kFloatTag) && v.Tag() != kIntTag) return bad();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  if (!IsFloatText(text)) return bad();
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double d = 0;
  if (s.starts_with('.') && (s == ".inf" || s == ".Inf" || s == ".INF")) {
    d = std::numeric_limits<double>::infinity();
  } else {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size()) {
      return Fail(At(v, fmt::format("{}: {} is out of range for a number", path, text)));
    }
  }
  out = negative ? -d : d;
  return {};
}

Status ReadDuration(const YAML::Node& v, const std::string& path, Duration& out) {
  if (!v.IsScalar()) {
    return Fail(At(v, fmt::format("{} must be a duration such as 1.5s, got {}", path, KindOf(v))));
  }
  auto d = base::ParseDuration(v.Scalar());
  // The cause is "invalid duration %q: <reason>" itself, so that the text
  // after "parse config <path>: " is that and nothing else.
  if (!d) return Fail(base::Wrapf(d.error(), "invalid duration {}", Quote(v.Scalar())));
  out = *d;
  return {};
}

// The two messages that append a piece of the offending scalar are cut
// before it, because that scalar may be a secret.
Error FromYAML(const YAML::Exception& e) {
  std::string msg = e.msg;
  for (std::string_view prefix : {YAML::ErrorMsg::INVALID_ESCAPE, YAML::ErrorMsg::INVALID_UNICODE}) {
    if (std::string_view(msg).starts_with(prefix)) {
      msg = std::string(prefix.substr(0, prefix.find_last_not_of(": ") + 1));
    }
  }
  return Error::New(Position(e.mark) + msg);
}

namespace {

// True when the tree under `root` has at most `limit` nodes, an alias
// counted as often as it is used. Stops counting at the limit, so a few
// aliases that fan out to billions of nodes cost no more than the limit.
bool WithinNodeLimit(const YAML::Node& root, std::size_t limit) {
  std::size_t count = 0;
  std::vector<YAML::Node> todo{root};
  while (!todo.empty()) {
    YAML::Node n = std::move(todo.back());
    todo.pop_back();
    if (++count > limit) return false;
    if (n.IsSequence()) {
      for (const YAML::Node& item : n) todo.push_back(item);
    } else if (n.IsMap()) {
      for (const auto& kv : n) {
        todo.push_back(kv.first);
        todo.push_back(kv.second);
      }
    }
  }
  return true;
}

}  // namespace

Status DecodeDocument(const std::string& text, const std::function<Status(const YAML::Node&)>& read) {
  try {
    // Load reads the first document only; later ones are not looked at.
    YAML::Node root = YAML::Load(text);
    // Only a text without any document (empty, or comments only) yields a
    // node without a position; an explicit "---" or "~" document has one and
    // keeps the defaults like an empty mapping.
    if (root.Mark().is_null()) return Fail(Error::New("end of input: the file holds no YAML document"));
    if (!WithinNodeLimit(root, kMaxDocumentNodes)) {
      return Fail(base::Errorf("the document expands to more than {} nodes", kMaxDocumentNodes));
    }
    return read(root);
  } catch (const YAML::Exception& e) {
    return Fail(FromYAML(e));
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()));
  } catch (...) {
    return Fail(Error::New("unexpected failure while reading YAML"));
  }
}

}  // namespace pylar::config::strict
