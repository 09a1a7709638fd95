// What the agent black-box tests of remote operations share: the claim
// path, a tiny picture, the configuration that points the agent at a fake
// platform, and counts over its log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/fake_platform.h"

namespace pylar::agent::testing {

inline constexpr char kClaim[] = "/api/v1/device-commands/claim";

// How often `what` occurs in `text`.
inline std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The lines of `text` that hold both `a` and `b`.
inline std::size_t LinesWith(const std::string& text, std::string_view a, std::string_view b = "") {
  std::size_t n = 0;
  for (std::size_t begin = 0, end; begin < text.size(); begin = end + 1) {
    end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(begin, end - begin);
    n += line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos;
  }
  return n;
}

// A 2x1 RGB PNG.
inline const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02"
    "\x00\x00\x00\x01\x08\x02\x00\x00\x00\x7b\x40\xe8\xdd\x00\x00\x00\x0d\x49\x44\x41"
    "\x54\x78\x9c\x63\xf8\xcf\x00\x04\xff\x01\x07\x00\x01\xff\xe2\x23\x9e\x59\x00\x00"
    "\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);

// An agent with host monitoring off, delivering over HTTPS to `platform`
// as dev-1 and claiming its operations there every second. `extra_yaml`
// adds top-level sections, `remote_yaml` keys of remote_operations.
inline std::string RemoteOpsConfig(const platform::FakePlatform& platform, const std::string& extra_yaml = "",
                                   const std::string& remote_yaml = "") {
  return "api:\n  listen: 127.0.0.1:0\nhost:\n  enabled: false\n" + extra_yaml +
         "platform:\n  transport: https\n  url: " + platform.URL() +
         "\n  device_id: dev-1\n  token: t0ken\n"
         "  remote_operations:\n    enabled: true\n    url: " + platform.URL("/") + "\n"
         "    poll_interval: 1s\n    artifacts_dir: ops\n" + remote_yaml;
}

}  // namespace pylar::agent::testing
