// The remote-operation command decoder and validator, fed with the JSON a
// platform (a peer) may send. A decoded command must validate without a
// crash, and its JSON form must read back as the same command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/remoteops/command.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pylar;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = remoteops::DecodeCommand(text);
  if (!command) return 0;
  const base::Time now = base::ParseRFC3339("2026-05-01T12:00:00Z").value();
  (void)command->Validate(now);
  auto again = remoteops::DecodeCommand(base::json::Compact(remoteops::CommandToJSON(*command)));
  check(again.has_value() && *again == *command);
  return 0;
}
