// The manufacturing test's state file, fed with whatever a crash, a full
// disk or a hand edit may leave behind: any bytes must decode or fail
// cleanly, and a decoded status must write back to a document that reads
// back and writes the same again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/manufacturingtest/status.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pylar::manufacturingtest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto status = DecodeStatus(text);
  if (!status) return 0;
  const std::string encoded = EncodeStatus(*status);
  auto again = DecodeStatus(encoded);
  check(again.has_value());
  check(EncodeStatus(*again) == encoded);
  return 0;
}
