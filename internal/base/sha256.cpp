#include "internal/base/sha256.h"

#include <cstdint>
#include <span>

#include <openssl/sha.h>

#include "internal/base/quote.h"

namespace pylar::base {

std::string Sha256Hex(std::string_view data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexLower(std::span<const std::uint8_t>(digest, sizeof digest));
}

}  // namespace pylar::base
