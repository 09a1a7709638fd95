// Test support for the MQTT link: a TCP proxy in front of a broker whose
// link partitions, heals and is cut as a network's does. Included by
// test_broker.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/testutil/raw_http.h"

namespace pylar::mqtttransport::testing {

// A TCP proxy on loopback in front of a broker, for links that fail as a
// network does: Blackhole stops forwarding both ways without closing
// anything (a partition: the sockets stay up and the data waits in their
// buffers, as unacknowledged TCP segments would), Heal forwards again, and
// Cut closes every connection in order, after what was forwarded (FIN, no
// reset). It counts the MQTT packets it forwarded toward the clients, by
// packet type (the high nibble of the first byte: 4 = PUBACK).
class Proxy {
 public:
  explicit Proxy(int target_port) : target_(target_port) {
    const auto l = testutil::ListenLoopback(64);
    listen_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~Proxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int Port() const { return port_; }
  std::string URL(std::string_view scheme = "tcp") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port_);
  }
  // Returns once nothing more is forwarded.
  void Blackhole() {
    std::unique_lock lock(mu_);
    blackhole_ = true;
    cv_.wait(lock, [&] { return holding_; });
  }
  void Heal() {
    std::lock_guard lock(mu_);
    blackhole_ = false;
    holding_ = false;
  }
  // Blackholes just before the next bytes from a client pass, and returns
  // once it holds them: a partition between two of the client's packets,
  // so that none falls between a broker's acknowledgement and the
  // platform's answer that follows it.
  void BlackholeBeforeNextFromClients() {
    std::unique_lock lock(mu_);
    blackhole_next_ = true;
    cv_.wait(lock, [&] { return holding_; });
  }
  // Blackholes once `bytes` more have come from the clients: a partition
  // in the middle of a write.
  void BlackholeAfter(std::size_t bytes) {
    std::lock_guard lock(mu_);
    blackhole_after_ = static_cast<std::int64_t>(bytes);
  }
  bool WaitBlackholed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return blackhole_.load(); });
  }
  // Closes every connection; returns once they are closed.
  void Cut() {
    std::unique_lock lock(mu_);
    cut_ = true;
    cv_.wait(lock, [&] { return !cut_; });
  }
  std::size_t Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Packets of `type` forwarded toward the clients so far.
  std::size_t ToClients(int type) const {
    std::lock_guard lock(mu_);
    return to_clients_[type & 0xf];
  }
  bool WaitToClients(int type, std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return to_clients_[type & 0xf] >= n; });
  }

 private:
  // Follows the MQTT framing of the broker's side: a type byte, the
  // remaining length (1 to 4 bytes of 7 bits), the rest.
  struct Framing {
    int state = 0;  // 0: type byte, 1: length bytes, 2: body
    int type = 0;
    std::size_t length = 0, shift = 0, left = 0;
  };
  struct Pair {
    int client, server;
    Framing framing;
  };

  void Count(Framing& f, const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
      const auto b = static_cast<unsigned char>(data[i]);
      if (f.state == 0) {
        f.type = b >> 4;
        f.length = f.shift = 0;
        f.state = 1;
        ++i;
      } else if (f.state == 1) {
        f.length |= static_cast<std::size_t>(b & 0x7f) << f.shift;
        f.shift += 7;
        ++i;
        if ((b & 0x80) == 0) {
          {
            std::lock_guard lock(mu_);
            ++to_clients_[f.type];
          }
          cv_.notify_all();
          f.left = f.length;
          f.state = f.left == 0 ? 0 : 2;
        }
      } else {
        const std::size_t take = std::min(f.left, n - i);
        f.left -= take;
        i += take;
        if (f.left == 0) f.state = 0;
      }
    }
  }

  static bool Forward(int from, int to, std::string& seen) {
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    seen.assign(buf, static_cast<std::size_t>(n));
    for (std::size_t off = 0; off < seen.size();) {
      const ssize_t w = ::write(to, seen.data() + off, seen.size() - off);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }

  void Serve() {
    std::vector<Pair> pairs;
    std::string seen;
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        if (cut_) {
          for (const auto& p : pairs) {
            ::close(p.client);
            ::close(p.server);
          }
          pairs.clear();
          cut_ = false;
          cv_.notify_all();
        }
      }
      bool forwarding = true;
      {
        std::lock_guard lock(mu_);
        forwarding = !blackhole_;
        if (!forwarding && !holding_) {
          holding_ = true;
          cv_.notify_all();
        }
      }
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const auto& p : pairs) {
        fds.push_back({p.client, static_cast<short>(forwarding ? POLLIN : 0), 0});
        fds.push_back({p.server, static_cast<short>(forwarding ? POLLIN : 0), 0});
      }
      ::poll(fds.data(), fds.size(), 5);
      std::vector<Pair> keep;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair p = pairs[i];
        bool open = true;
        if (forwarding && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
          std::lock_guard lock(mu_);
          if (blackhole_next_) {
            // Left unread: they pass once the link heals.
            blackhole_next_ = false;
            blackhole_ = true;
            forwarding = false;
            cv_.notify_all();
          }
        }
        if (forwarding && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
          open = Forward(p.client, p.server, seen);
          std::lock_guard lock(mu_);
          if (open && blackhole_after_ >= 0) {
            blackhole_after_ -= static_cast<std::int64_t>(seen.size());
            if (blackhole_after_ <= 0) {
              blackhole_after_ = -1;
              blackhole_ = true;
              cv_.notify_all();
            }
          }
        }
        if (open && forwarding && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
          open = Forward(p.server, p.client, seen);
          if (open) Count(p.framing, seen.data(), seen.size());
        }
        if (open) {
          keep.push_back(p);
        } else {
          ::close(p.client);
          ::close(p.server);
        }
      }
      pairs = std::move(keep);
      if (fds[0].revents & POLLIN) {
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(target_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(client);
          ::close(server);
          continue;
        }
        pairs.push_back({client, server, {}});
        std::lock_guard lock(mu_);
        ++accepted_;
      }
    }
    for (const auto& p : pairs) {
      ::close(p.client);
      ::close(p.server);
    }
  }

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> blackhole_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cut_ = false;
  std::int64_t blackhole_after_ = -1;
  bool blackhole_next_ = false;
  bool holding_ = false;  // the loop has seen the blackhole
  std::size_t accepted_ = 0;
  std::size_t to_clients_[16] = {};
  std::thread thread_;
};

}  // namespace pylar::mqtttransport::testing
