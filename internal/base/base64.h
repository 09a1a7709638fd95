// Standard base64 (RFC 4648, with '=' padding), as data URIs carry it.
#pragma once

#include <string>
#include <string_view>

namespace pylar::base {

std::string Base64(std::string_view data);

}  // namespace pylar::base
