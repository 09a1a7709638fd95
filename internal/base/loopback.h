// Whether an address stays on this machine, for the checks that warn or
// refuse when something would cross the network.
#pragma once

#include <string_view>

namespace pylar::base {

// True only for a literal loopback address — IPv4 in 127.0.0.0/8 written as
// a dotted quad, IPv6 ::1 or an IPv4-mapped 127.0.0.0/8 address (with or
// without brackets) — and the name "localhost". A name that
// merely starts like an address ("127.evil.example") resolves wherever its
// owner likes and does not count.
bool IsLoopbackHost(std::string_view host);

}  // namespace pylar::base
