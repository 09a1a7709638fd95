/*
 * Strips one pair of brackets, accepts only the exact name localhost, then parses the host
 * strictly as an IPv4 or IPv6 literal and checks the loopback ranges.
 */
#include "internal/base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace pylar::base {

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  const std::string h(host);
  if (h.find('\0') != std::string::npos) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace pylar::base
