/*
 * Walks the descriptors listed in /proc/self/fd and sets TCP_NODELAY on every connected stream
 * socket, IPv4 or IPv6, whose remote port equals port. Any descriptor whose checks fail is
 * skipped.
 */
#include "internal/mqtttransport/nagle.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

namespace pylar::mqtttransport {

void DisableNagleTowards(int port) {
  if (port <= 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips names that are not whole decimal numbers, such as . and .., and the directory stream's
    // own descriptor.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    // getsockopt fails on descriptors that are not sockets, so files and pipes drop out here.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // Sockets with no peer, such as listening ones, are skipped.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    int peer_port = 0;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    } else {
      continue;
    }
    // Only the port is compared, not the address.
    if (peer_port != port) continue;
    int one = 1;
    ::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ::closedir(dir);
}

}  // namespace pylar::mqtttransport
