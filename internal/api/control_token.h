// The control token that guards the factory-mode requests.
#pragma once

#include <string_view>

namespace pylar::api {

// The request header that carries the token.
inline constexpr std::string_view kControlTokenHeader = "X-Pylar-Control-Token";

// True when `presented` equals `token`. The time taken depends only on the
// token's length, never on where the texts differ or on the presented
// length, so the answer times give nothing of the token away.
bool ControlTokenMatches(std::string_view presented, std::string_view token);

}  // namespace pylar::api
