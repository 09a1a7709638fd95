#include "internal/api/control_token.h"

#include <openssl/crypto.h>

namespace pylar::api {

bool ControlTokenMatches(std::string_view presented, std::string_view token) {
  const bool same_length = presented.size() == token.size();
  // With another length the token is compared with itself, so that the
  // same number of bytes is read either way.
  const std::string_view compared = same_length ? presented : token;
  const bool same_bytes = CRYPTO_memcmp(compared.data(), token.data(), token.size()) == 0;
  return same_length & same_bytes;
}

}  // namespace pylar::api
