// The commissioning status file is written by another service: any bytes
// must decode or fail cleanly, also into a record left by earlier reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/commissioning/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pylar::commissioning::Status status;
  (void)pylar::commissioning::Decode(text, status);
  (void)pylar::commissioning::Decode(text, status);
  return 0;
}
