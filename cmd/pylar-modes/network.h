// The computer's own addresses for the status board.
#pragma once

#include <string>
#include <utility>

namespace pylar::modes {

// The first non-loopback IPv4 address (an IPv4-mapped IPv6 one counts) of
// an Ethernet interface (eth*, en*) and of a Wi-Fi one (wlan*, wl*), in the
// system's interface order; empty texts when there is none or the
// enumeration fails.
std::pair<std::string, std::string> localIPv4ByInterface();

}  // namespace pylar::modes
