// The two YAML files an operator edits: the manufacturing-test profile and
// the agent configuration. Both are decoded strictly by hand over their
// defaults; any input must either decode or be refused with a message.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/manufacturingtest/profile.h"

using namespace pylar;

namespace {

// The input as a file without touching the disk: an anonymous in-memory
// file reached through its descriptor's path.
const std::string& InputPath() {
  static const std::string path = [] {
    int fd = ::memfd_create("fuzz-input", 0);
    if (fd < 0) __builtin_trap();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void Rewrite(std::string_view text) {
  const int fd = std::stoi(InputPath().substr(InputPath().rfind('/') + 1));
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = manufacturingtest::DecodeProfile(text);
  if (decoded) {
    auto valid = decoded->Validate();
    if (!valid && valid.error().Message().empty()) __builtin_trap();
    (void)decoded->HasOverrides();
  } else if (decoded.error().Message().empty()) {
    __builtin_trap();
  }

  Rewrite(text);
  auto loaded = manufacturingtest::LoadProfile(InputPath());
  if (loaded && loaded->SHA256.size() != 64) __builtin_trap();
  if (loaded.has_value() != (decoded && decoded->Validate())) __builtin_trap();

  auto cfg = config::Load(InputPath());
  if (!cfg && cfg.error().Message().empty()) __builtin_trap();
  return 0;
}
