/*
 * Writes nlohmann JSON values as text and offers string quoting, 32-bit float conversion and a
 * depth check that runs before parsing. Compact and Indented both go through Encode, which drives
 * a recursive Encoder: containers recurse with depth + 1, strings go through AppendString, doubles
 * through AppendDouble, and integers through AppendInt. AppendString scans bytes against the
 * kPlain table, copying plain runs in one append and checking non-ASCII bytes with Utf8Size.
 */
#include "internal/base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "internal/base/json_format.h"

namespace pylar::base::json {
namespace {

using internal::AppendDouble;
using internal::AppendInt;

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go out as they are: printable ASCII but for the escaped ones.
// Bytes from 0x80 up are looked at as UTF-8.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  // The loop above marked these printable, so they are cleared to force an escape.
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80),
// or 0 when it is not one. Overlong forms, surrogates and code points above
// U+10FFFF are invalid; on any fault only the first byte is replaced and the
// rest is looked at again, as Go's decoder does.
std::size_t Utf8Size(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t n = 0;
  // Bytes below 0xC2 are continuation bytes or lead bytes of overlong two-byte forms.
  if (c < 0xC2) {
    return 0;
  } else if (c <= 0xDF) {
    n = 2;
  } else if (c <= 0xEF) {
    n = 3;
    // E0 and F0 raise the second byte's floor to refuse overlong forms, ED lowers its ceiling to
    // refuse surrogates, and F4 does so to stop at U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid.
  if (s.size() - i < n) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  // The first continuation byte was range-checked above; the rest need only be 10xxxxxx.
  for (std::size_t k = 2; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

template <class J>
class Encoder {
 public:
  Encoder(std::string& out, bool indent) : out_(out), indent_(indent) {}

  // depth is the nesting level of v and sets the indent of lines inside it.
  void Write(const J& v, int depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
      case value_t::object: WriteObject(v, depth); break;
      case value_t::array: WriteArray(v, depth); break;
      case value_t::string:
        AppendString(out_, v.template get_ref<const typename J::string_t&>());
        break;
      case value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case value_t::number_integer:
        AppendInt(out_, v.template get<std::int64_t>());
        break;
      case value_t::number_unsigned:
        AppendInt(out_, v.template get<std::uint64_t>());
        break;
      case value_t::number_float:
        AppendDouble(out_, v.template get<double>());
        break;
      case value_t::null:
      case value_t::binary:
      case value_t::discarded:
        out_ += "null";
        break;
    }
  }

 private:
  void WriteObject(const J& v, int depth) {
    const auto& members = v.template get_ref<const typename J::object_t&>();
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_ += ',';
      first = false;
      // With indent off, NewLine writes nothing, so compact output has no spaces between members.
      NewLine(depth + 1);
      AppendString(out_, key);
      // Appends ": " when indented and only ":" otherwise.
      out_.append(": ", indent_ ? 2 : 1);
      Write(value, depth + 1);
    }
    NewLine(depth);
    out_ += '}';
  }

  void WriteArray(const J& v, int depth) {
    const auto& items = v.template get_ref<const typename J::array_t&>();
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      NewLine(depth + 1);
      Write(item, depth + 1);
    }
    NewLine(depth);
    out_ += ']';
  }

  void NewLine(int depth) {
    if (indent_) internal::AppendNewLine(out_, depth);
  }

  std::string& out_;
  bool indent_;
};

template <class J>
std::string Encode(const J& v, bool indent) {
  std::string out;
  Encoder<J>(out, indent).Write(v, 0);
  // Only the indented form ends with a newline.
  if (indent) out += '\n';
  return out;
}

}  // namespace

namespace internal {

// to_chars with no precision yields the shortest text that reads back to d. For example 50 gives
// "50" in fixed form, 1e-7 gives "1e-07" in scientific form and is trimmed to "1e-7", and 1e21
// stays "1e+21". Zero, including -0, takes the fixed path.
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = r.ptr;
  // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
  if (exponent && end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  out.append(buf, end);
}

}  // namespace internal

std::string Compact(const Value& v) { return Encode(v, false); }
std::string Compact(const nlohmann::json& v) { return Encode(v, false); }
std::string Indented(const Value& v) { return Encode(v, true); }
std::string Indented(const nlohmann::json& v) { return Encode(v, true); }

double Float32(float f) {
  if (!std::isfinite(f)) return f;
  // The float's shortest decimal, read back as a double, is the double whose
  // shortest decimal is that same text.
  char buf[32];
  // Shortest text for the float itself, e.g. "0.35" for 0.35f; if from_chars fails, d keeps the
  // widened float.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  std::from_chars(buf, r.ptr, d);
  return d;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0;
  std::size_t i = 0;
  // Copies the run of plain bytes from start up to, but not including, i.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          // Control characters and the HTML-sensitive <, >, &.
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      start = ++i;
      continue;
    }
    std::size_t n = Utf8Size(s, i);
    if (n == 0) {
      // Only the offending byte is replaced; the following byte is examined afresh on the next
      // pass.
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      auto last = static_cast<unsigned char>(s[i + 2]);
      if (last == 0xA8 || last == 0xA9) {
        flush();
        out += last == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
    }
    i += n;
  }
  flush();
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

// Counts open brackets outside strings and stops as soon as the count passes limit: with limit 2,
// "[[[" returns true at the third bracket. The escaped flag lets \" stay inside a string.
bool NestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to refuse.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace pylar::base::json
