// The MC300 trace loader, and a probe played back from whatever it loads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/mc300/trace.h"
#include "internal/mc300/wire_client.h"

using namespace pylar;
using namespace pylar::mc300;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = LoadReplay(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!loaded) {
    if (loaded.error().Message().empty()) __builtin_trap();
    return 0;
  }
  // Timing is not replayed and every read is answered at once, so the
  // probe ends when the trace does, never on the clock.
  auto client = New(
      std::move(loaded->transport),
      {.Address = loaded->address, .Timeout = std::chrono::seconds(10), .Logger = base::Logger()});
  auto ctx = base::Context::Background();
  (void)client->Status(ctx);
  (void)client->SystemInfo(ctx);
  (void)client->UserParameters(ctx);
  (void)client->PowerSupply(ctx);
  (void)client->Close();
  return 0;
}
