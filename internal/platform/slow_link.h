// A slow link for tests: a TCP proxy on a free loopback port that passes
// what a client sends to a loopback server at a set number of bytes a
// second, and the answers back at full speed, as an uplink of a few kbit/s
// would. Each accepted connection gets one connection to the server.
//
// Header-only, for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace pylar::platform::testing {

class SlowLink {
 public:
  SlowLink(int server_port, std::size_t bytes_per_second)
      : server_port_(server_port), rate_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }

  ~SlowLink() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& t : pipes_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }

  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  // 0 when the proxy could not listen.
  int Port() const { return port_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      pipes_.emplace_back([this, client] { Pipe(client); });
    }
  }

  // Forwards until either side closes or the proxy stops.
  void Pipe(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(server_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    // A bucket of at most a twentieth of a second's bytes: an idle
    // connection saves up no burst.
    using Clock = std::chrono::steady_clock;
    const double burst = std::max(256.0, static_cast<double>(rate_) / 20);
    double tokens = 0;
    auto last = Clock::now();
    char buf[4096];
    bool open = true;
    while (open && !stop_) {
      const auto now = Clock::now();
      tokens = std::min(burst, tokens + std::chrono::duration<double>(now - last).count() *
                                            static_cast<double>(rate_));
      last = now;
      const auto budget = static_cast<std::size_t>(tokens);
      // A client that gave up takes what it had still to send with it.
      pollfd p[2] = {{server, POLLIN, 0},
                     {client, static_cast<short>(POLLRDHUP | (budget > 0 ? POLLIN : 0)), 0}};
      if (::poll(p, 2, 5) < 0) break;
      if ((p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
      if (p[0].revents != 0) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        open = n > 0 && WriteAll(client, buf, static_cast<std::size_t>(n));
      }
      if (open && p[1].revents != 0) {
        const ssize_t n = ::read(client, buf, std::min(budget, sizeof buf));
        open = n > 0 && WriteAll(server, buf, static_cast<std::size_t>(n));
        if (n > 0) tokens -= static_cast<double>(n);
      }
    }
    ::close(server);
    ::close(client);
  }

  static bool WriteAll(int fd, const char* data, std::size_t len) {
    while (len > 0) {
      const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }

  const int server_port_;
  const std::size_t rate_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> pipes_;  // guarded by mu_
};

}  // namespace pylar::platform::testing
