// SHA-256 fingerprints of file contents.
#pragma once

#include <string>
#include <string_view>

namespace pylar::base {

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace pylar::base
