// Strict decoding of YAML documents by hand, shared by the agent's
// configuration and the manufacturing-test profile (both files an operator
// edits).
//
// yaml-cpp itself is lenient (unknown and duplicate keys pass, as<uint8_t>
// reads a character), so every mapping lists the keys it allows and every
// value is range-checked against its field's type. Errors carry the
// position as "line L, column C: ". No message quotes a text field's value
// (some are secrets), and parser messages that would quote a piece of a
// scalar are cut before it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/base/error.h"
#include "internal/base/quote.h"
#include "internal/config/config.h"

namespace pylar::config::strict {

// "line L, column C: " (counted from 1), or nothing without a position.
std::string Position(const YAML::Mark& mark);
base::Error At(const YAML::Node& node, std::string_view text);
// "a scalar", "a sequence", "a mapping", "null" or "nothing".
std::string_view KindOf(const YAML::Node& node);

// Plain scalars carry the non-specific tag "?", quoted ones "!". A number or
// a bool must be written plainly (or with its own core tag), as "5" in quotes
// is text.
bool IsPlainOr(const YAML::Node& node, std::string_view core_tag);

inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// A field decoder gets the value (never null) and the dotted key path.
using Decoder = std::function<base::Status(const YAML::Node&, const std::string&)>;

struct Field {
  std::string_view key;
  Decoder decode;
};

template <class T, class Read>
Decoder Into(T& out, Read read) {
  return [&out, read](const YAML::Node& value, const std::string& path) {
    return read(value, path, out);
  };
}

// Decodes a mapping over the values already in place: unknown and repeated
// keys are errors, an absent or null key keeps its value. `path` is the
// dotted path of the mapping ("" for the document itself).
base::Status DecodeMapping(const YAML::Node& node, const std::string& path, const std::vector<Field>& fields);

base::Status ReadText(const YAML::Node& v, const std::string& path, std::string& out);
base::Status ReadBool(const YAML::Node& v, const std::string& path, bool& out);

// The YAML integer forms: decimal with an optional sign, 0x, 0o and 0b.
// `overflow` is set when the magnitude needs more than 64 bits.
bool ParseInteger(std::string_view s, bool& negative, std::uint64_t& magnitude, bool& overflow);

template <class T>
base::Status ReadInt(const YAML::Node& v, const std::string& path, T& out) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using base::Fail;
  using base::Quote;
  using Limits = std::numeric_limits<T>;
  if (!v.IsScalar()) return Fail(At(v, fmt::format("{} must be an integer, got {}", path, KindOf(v))));
  const std::string& text = v.Scalar();
  bool negative = false, overflow = false;
  std::uint64_t magnitude = 0;
  if (!IsPlainOr(v, kIntTag)) {
    return Fail(At(v, fmt::format("{}: quoted text {} is not an integer", path, Quote(text))));
  }
  if (!ParseInteger(text, negative, magnitude, overflow)) {
    return Fail(At(v, fmt::format("{}: cannot read {} as an integer", path, Quote(text))));
  }
  bool fits = !overflow;
  if constexpr (std::is_unsigned_v<T>) {
    fits = fits && (!negative || magnitude == 0) && magnitude <= Limits::max();
    if (fits) out = static_cast<T>(magnitude);
  } else {
    auto max = static_cast<std::uint64_t>(Limits::max());
    fits = fits && magnitude <= (negative ? max + 1 : max);
    if (fits) {
      // Two's-complement negation of a magnitude that fits, Limits::min() included.
      out = negative ? static_cast<T>(static_cast<std::int64_t>(0 - magnitude)) : static_cast<T>(magnitude);
    }
  }
  if (!fits) {
    return Fail(At(v, fmt::format("{}: {} is out of range {} to {}", path, text,
                                  static_cast<std::int64_t>(Limits::min()), Limits::max())));
  }
  return {};
}

base::Status ReadOptionalInt(const YAML::Node& v, const std::string& path, std::optional<std::int64_t>& out);
base::Status ReadFloat(const YAML::Node& v, const std::string& path, double& out);
// A duration is the value's text in the duration notation, whatever its YAML
// type: a bare 30 is the text "30" and fails for want of a unit, 0 passes.
// The error is "invalid duration %q: <reason>" itself, without a position.
base::Status ReadDuration(const YAML::Node& v, const std::string& path, Duration& out);

// A list that is given replaces the default list whole.
template <class T, class Read>
Decoder List(std::vector<T>& out, Read read) {
  return [&out, read](const YAML::Node& v, const std::string& path) -> base::Status {
    if (!v.IsSequence()) return base::Fail(At(v, fmt::format("{} must be a list, got {}", path, KindOf(v))));
    std::vector<T> items;
    items.reserve(v.size());
    std::size_t i = 0;
    for (const auto& element : v) {
      T item{};
      if (auto s = read(element, fmt::format("{}[{}]", path, i++), item); !s) return s;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  };
}

// yaml-cpp's own text, with its position in our form.
base::Error FromYAML(const YAML::Exception& e);

// The most nodes a document may expand to, an alias counted each time it is
// used: far above any real configuration or profile (hundreds of nodes),
// far below what a few nested aliases can fan out to.
inline constexpr std::size_t kMaxDocumentNodes = 100000;

// The most bytes of a configuration or profile file (for
// base::ReadBoundedFile).
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;

// Parses the first YAML document of `text` and hands its root to `read`.
// A text without any document (empty, or comments only) is "end of input:
// ..."; a document above kMaxDocumentNodes is "the document expands to more
// than 100000 nodes", refused before `read` sees it; later documents are
// not looked at; no exception leaves.
base::Status DecodeDocument(const std::string& text, const std::function<base::Status(const YAML::Node&)>& read);

}  // namespace pylar::config::strict
