// A plain-socket HTTP/1.1 client for tests that send what no well-behaved
// client would: partial requests, oversized or compressed bodies, many idle
// connections. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pylar::testutil {

// A TCP port on 127.0.0.1 that nothing listens on right now (free when
// asked; another process could take it before the caller does).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A socket listening on an ephemeral port of 127.0.0.1, for fake peers.
// fd is -1 (and port 0) when it could not be made; the caller closes fd.
struct Listening {
  int fd = -1;
  int port = 0;
};
inline Listening ListenLoopback(int backlog) {
  Listening l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l.fd, backlog) != 0 || ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
    return l;
  }
  l.port = ntohs(a.sin_port);
  return l;
}

// An open connection to 127.0.0.1:port; closed when destroyed.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  RawConn(RawConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  bool Ok() const { return fd_ >= 0; }

  // Sends all of `data`; false when the peer closed or refused it.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer: the status line and header fields, and the body of
  // Content-Length bytes (or up to the close). Nothing when no complete
  // head arrived within `limit`.
  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };
  std::optional<Answer> Read(std::chrono::milliseconds limit = std::chrono::seconds(5),
                             bool head_request = false) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t end = std::string::npos;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(until)) return std::nullopt;
    }
    Answer a;
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
    std::optional<std::size_t> length;
    const std::string lower = Lower(a.head);
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(a.head.substr(at + 17));
    }
    if (head_request) length = 0;
    while (length ? buf_.size() < *length : true) {
      if (!Fill(until)) break;
    }
    const std::size_t take = length ? std::min(*length, buf_.size()) : buf_.size();
    a.body = buf_.substr(0, take);
    buf_.erase(0, take);
    return a;
  }

  // True when the peer closed the connection within `limit`.
  bool Closed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Fill(until)) {
    }
    return closed_;
  }

  // The header value of `name` in an answer's head; empty when absent.
  static std::string HeaderOf(const Answer& a, std::string_view name) {
    const std::string lower = Lower(a.head);
    const std::string key = "\r\n" + Lower(std::string(name)) + ":";
    auto at = lower.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    auto stop = a.head.find("\r\n", at);
    std::string v = a.head.substr(at, stop - at);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

  int Fd() const { return fd_; }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Reads what is there; false on close, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace pylar::testutil
