// Formatting shared by the two JSON encoders of this package, the value
// encoder (json.cpp) and the streaming Writer (json_writer.cpp), so that
// both write every number and every line break the same way. Not for use
// elsewhere: other packages write JSON through json.h or json_writer.h.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>

namespace pylar::base::json::internal {

// Appends a double in the shortest form that reads back to the same value,
// plain decimal for 1e-6 <= |d| < 1e21, exponent form otherwise; NaN and the
// infinities as null.
void AppendDouble(std::string& out, double d);

// Appends an integer exactly.
template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends a line break and the indentation of `depth`, two spaces a level.
inline void AppendNewLine(std::string& out, int depth) {
  // One copy for the usual depths instead of a character and a fill.
  static constexpr char kLine[] = "\n                                ";
  const auto n = static_cast<std::size_t>(depth) * 2;
  if (n < sizeof kLine - 1) {
    out.append(kLine, n + 1);
  } else {
    out += '\n';
    out.append(n, ' ');
  }
}

}  // namespace pylar::base::json::internal
