// The display-modes service's decoders of the agent's answers and the
// text pieces of its screens, which carry agent texts into SVG.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/pylar-modes/agent_status.h"
#include "cmd/pylar-modes/screens.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pylar::modes;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto st = decodeAgentStatus(in)) {
    (void)renderAgingInfo(1, 200, 500, "", "OK", *st, {});
  }
  if (auto t = decodeTestStatus(in)) (void)renderTest(*t);
  const std::string escaped = escapeXML(in);
  // Escaped text never holds a character that ends an element or attribute.
  for (char c : escaped) {
    if (c == '<' || c == '>' || c == '"' || c == '\'') __builtin_trap();
  }
  (void)truncateText(in, static_cast<int>(size % 50));
  (void)renderMessage("TESTING", "AGENT UNAVAILABLE", in, "#ff4d4d");
  return 0;
}
