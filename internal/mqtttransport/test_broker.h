// Test and benchmark support for the MQTT link: a real mosquitto broker on
// loopback, a raw-socket broker that misbehaves as mosquitto cannot, and
// the platform's side as a Paho client of our own.
//
// Header-only; link pylar_mqtt_test_broker.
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
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/mqtttransport/client.h"
#include "internal/testutil/raw_http.h"

namespace pylar::mqtttransport::testing {

using testutil::FreePort;

inline bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs a program to its end; true on exit status 0.
inline bool RunQuiet(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  auto p = base::Process::Start(argv, o);
  if (!p) return false;
  std::string sink;
  while (base::ReadSome((*p)->StdoutFd(), sink, std::chrono::seconds(10))) sink.clear();
  while (base::ReadSome((*p)->StderrFd(), sink, std::chrono::seconds(10))) sink.clear();
  auto status = (*p)->Wait();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Certificates for TLS brokers, made with openssl in `dir` (EC keys, two
// days): ca.pem/ca.key, a CA; and, signed by it unless said otherwise,
// each as NAME.pem with NAME.key:
//   ip       for 127.0.0.1
//   other    for broker.other.example
//   expired  for 127.0.0.1, valid only on 2020-01-01
//   future   for 127.0.0.1, valid only from 2099-01-01 (as every
//            certificate looks to a device whose clock is not set yet)
//   self     for 127.0.0.1, signed by itself
inline bool MakeCertificates(const std::string& d) {
  const auto run = [](std::vector<std::string> argv) { return RunQuiet(argv); };
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  if (!run(with(with({"openssl", "req", "-x509"}, ec),
                {"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
                 "/CN=pylar test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"}))) {
    return false;
  }
  for (const auto& [name, san] : {std::pair{"ip", "IP:127.0.0.1"},
                                  std::pair{"other", "DNS:broker.other.example"}}) {
    const std::string base = d + "/" + name;
    { std::ofstream(base + ".ext") << "subjectAltName=" << san << "\n"; }
    if (!run(with(with({"openssl", "req"}, ec),
                  {"-keyout", base + ".key", "-out", base + ".csr", "-subj", std::string("/CN=") + name})) ||
        !run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", d + "/ca.pem", "-CAkey",
              d + "/ca.key", "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile",
              base + ".ext"})) {
      return false;
    }
  }
  // Only "openssl ca" takes dates.
  {
    std::ofstream(d + "/ca.cnf") << "[ca]\ndefault_ca = test\n[test]\ndatabase = " << d
                                 << "/index.txt\nnew_certs_dir = " << d << "\nserial = " << d
                                 << "/serial\ndefault_md = sha256\npolicy = any\n[any]\n"
                                    "commonName = supplied\n";
    std::ofstream(d + "/index.txt");
    std::ofstream(d + "/serial") << "1000\n";
  }
  for (const auto& [name, start, end] : {std::tuple{"expired", "20200101000000Z", "20200102000000Z"},
                                         std::tuple{"future", "20990101000000Z", "20990102000000Z"}}) {
    const std::string base = d + "/" + name;
    if (!run(with(with({"openssl", "req"}, ec),
                  {"-keyout", base + ".key", "-out", base + ".csr", "-subj", std::string("/CN=") + name})) ||
        !run({"openssl", "ca", "-batch", "-notext", "-config", d + "/ca.cnf", "-cert", d + "/ca.pem",
              "-keyfile", d + "/ca.key", "-in", base + ".csr", "-out", base + ".pem", "-startdate",
              start, "-enddate", end, "-extfile", d + "/ip.ext"})) {
      return false;
    }
  }
  return run(with(with({"openssl", "req", "-x509"}, ec),
                  {"-keyout", d + "/self.key", "-out", d + "/self.pem", "-days", "2", "-subj",
                   "/CN=self", "-addext", "subjectAltName=IP:127.0.0.1"}));
}

// A TCP listener on loopback that accepts connections, reads what comes
// and never writes: an MQTT broker that never sends its CONNACK, or a TLS
// peer that never completes the handshake. Close drops the listener and
// every connection.
class SilentListener {
 public:
  // On `port`, or on a free one when it is 0.
  explicit SilentListener(int port = 0) {
    if (port == 0) {
      const auto l = testutil::ListenLoopback(64);
      listen_ = l.fd;
      port_ = l.port;
    } else {
      listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0) {
        ::close(listen_);
        listen_ = -1;
      }
      port_ = port;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentListener() { Close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool Ok() const { return listen_ >= 0; }
  int Port() const { return port_; }
  std::size_t Accepted() const { return accepted_.load(); }
  void Close() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
  }

 private:
  void Serve() {
    std::vector<int> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : conns) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 10);
      std::vector<int> keep;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        char buf[4096];
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && ::read(fds[i].fd, buf, sizeof buf) <= 0) {
          ::close(fds[i].fd);
        } else {
          keep.push_back(fds[i].fd);
        }
      }
      conns = std::move(keep);
      if (listen_ >= 0 && (fds[0].revents & POLLIN)) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns.push_back(fd);
          ++accepted_;
        }
      }
    }
    for (int fd : conns) ::close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// A mosquitto broker on 127.0.0.1 with its configuration, persistence and
// log in `dir`; stopped by its pid.
class Mosquitto {
 public:
  struct Config {
    std::string password_file;  // when set, anonymous clients are refused
    // TLS listener: all three set.
    std::string cafile, certfile, keyfile;
    // When set, a plain listener on this port besides (for the platform's
    // side of a TLS broker).
    int plain_port;
  };

  // On `port`, or on a free one when it is 0.
  explicit Mosquitto(std::string dir, Config cfg = {}, int port = 0)
      : dir_(std::move(dir)), cfg_(std::move(cfg)) {
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
      port_ = port != 0 ? port : FreePort();
      Start();
    }
  }
  ~Mosquitto() { Stop(); }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  bool running() const { return proc_ != nullptr; }
  int Port() const { return port_; }
  std::string URL(std::string_view scheme = "tcp") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port_);
  }
  // The plain listener's, for a TLS broker with one.
  std::string PlainURL() const { return fmt::format("tcp://127.0.0.1:{}", cfg_.plain_port); }
  const std::string& Log() const { return log_; }

  // An orderly stop: the broker saves its sessions and queued messages.
  void Stop() {
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);
    auto st = proc_->WaitFor(std::chrono::seconds(5));
    if (!st || !*st) (void)proc_->Signal(SIGKILL);
    proc_.reset();
  }

  // Starts again on the same port with the saved state.
  bool Start() {
    if (proc_) return true;
    const std::string conf = dir_ + "/mosquitto.conf";
    log_ = dir_ + "/mosquitto.log";
    {
      std::ofstream out(conf, std::ios::trunc);
      // Listener options apply to the listener above them.
      if (cfg_.plain_port != 0) out << "listener " << cfg_.plain_port << " 127.0.0.1\n";
      out << "listener " << port_ << " 127.0.0.1\n";
      if (cfg_.password_file.empty()) {
        out << "allow_anonymous true\n";
      } else {
        out << "allow_anonymous false\npassword_file " << cfg_.password_file << "\n";
      }
      if (!cfg_.certfile.empty()) {
        out << "cafile " << cfg_.cafile << "\ncertfile " << cfg_.certfile << "\nkeyfile "
            << cfg_.keyfile << "\n";
      }
      out << "persistence true\npersistence_location " << dir_ << "/\n";
      out << "log_dest file " << log_ << "\nlog_type all\n";
      out << "max_queued_messages 100000\n";
      out << "set_tcp_nodelay true\n";
      if (::geteuid() == 0) out << "user root\n";
    }
    auto p = base::Process::Start({"mosquitto", "-c", conf});
    if (!p) return false;
    proc_ = std::move(*p);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!CanConnect(port_)) {
      auto ended = proc_->WaitFor(std::chrono::milliseconds(5));
      if ((ended && *ended) || std::chrono::steady_clock::now() > until) {
        proc_.reset();
        return false;
      }
    }
    return true;
  }

 private:
  std::string dir_;
  Config cfg_;
  int port_ = 0;
  std::string log_;
  std::unique_ptr<base::Process> proc_;
};

// A broker on loopback that answers every CONNECT with a CONNACK and then
// either keeps the connection and never acknowledges anything, or closes
// it `close_after` later (zero: right after the CONNACK). It records when
// each connection was accepted, and can drop all of them at once.
class RawBroker {
 public:
  explicit RawBroker(std::optional<std::chrono::milliseconds> close_after = std::nullopt)
      : close_after_(close_after) {
    // Room for a fleet connecting at once: a full backlog drops SYNs,
    // which come again only a second later.
    const auto l = testutil::ListenLoopback(256);
    listen_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawBroker() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  RawBroker(const RawBroker&) = delete;
  RawBroker& operator=(const RawBroker&) = delete;

  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::vector<std::chrono::steady_clock::time_point> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Closes every connection it holds at once; when that happened.
  std::chrono::steady_clock::time_point CloseAll() {
    std::unique_lock lock(mu_);
    close_all_ = true;
    cv_.wait(lock, [&] { return !close_all_; });
    return closed_all_at_;
  }
  // Waits until `n` connections have come; false after `limit`.
  bool WaitConnections(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return accepted_.size() >= n; });
  }

 private:
  struct Conn {
    int fd;
    std::optional<std::chrono::steady_clock::time_point> close_at;
  };

  void Serve() {
    std::vector<Conn> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 5);
      const auto now = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mu_);
        if (close_all_) {
          for (const auto& c : conns) ::close(c.fd);
          conns.clear();
          fds.resize(1);
          close_all_ = false;
          closed_all_at_ = std::chrono::steady_clock::now();
          cv_.notify_all();
        }
      }
      std::vector<Conn> keep;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        Conn c = conns[i - 1];
        bool closed = c.close_at && now >= *c.close_at;
        if (!closed && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          char buf[4096];
          const ssize_t n = ::read(c.fd, buf, sizeof buf);
          if (n <= 0) {
            closed = true;
          } else if ((static_cast<unsigned char>(buf[0]) >> 4) == 1) {  // CONNECT
            const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
            (void)!::write(c.fd, connack, sizeof connack);
            if (close_after_) {
              c.close_at = now + *close_after_;
              closed = close_after_->count() == 0;
            }
          }
        }
        if (closed) {
          ::close(c.fd);
        } else {
          keep.push_back(c);
        }
      }
      conns = std::move(keep);
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns.push_back({fd, std::nullopt});
          {
            std::lock_guard lock(mu_);
            accepted_.push_back(now);
          }
          cv_.notify_all();
        }
      }
    }
    for (const auto& c : conns) ::close(c.fd);
  }

  const std::optional<std::chrono::milliseconds> close_after_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  bool close_all_ = false;
  std::chrono::steady_clock::time_point closed_all_at_{};
  std::thread thread_;
};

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

// The platform's side: subscribes to every device's "uplink" and
// "command-results" under `root`, records what arrives and, while
// accepting, acknowledges each batch durably.
class Peer {
  static int PortOf(const std::string& url) {
    auto colon = url.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  }

 public:
  struct Received {
    std::string topic;
    std::string payload;
  };

  Peer(const std::string& url, std::string root, std::string client_id = "platform-peer")
      : root_(std::move(root)),
        cli_(url, client_id, mqtt::create_options(MQTTVERSION_3_1_1), nullptr) {
    cli_.set_message_callback([this](mqtt::const_message_ptr m) { OnMessage(m); });
    cli_.set_connected_handler([this, port = PortOf(url)](const std::string&) {
      DisableNagleTowards(port);
      try {
        cli_.subscribe(root_ + "/+/uplink", 1);
        cli_.subscribe(root_ + "/+/command-results", 1);
      } catch (...) {
      }
    });
    auto opts = mqtt::connect_options_builder()
                    .mqtt_version(MQTTVERSION_3_1_1)
                    .clean_session(false)
                    .automatic_reconnect(std::chrono::milliseconds(100), std::chrono::seconds(1))
                    .connect_timeout(std::chrono::seconds(5))
                    .finalize();
    try {
      ok_ = cli_.connect(opts)->wait_for(std::chrono::seconds(10));
      // The subscriptions are made by the connected handler; one round trip
      // more makes sure the broker has them.
      if (ok_) ok_ = cli_.subscribe(root_ + "/+/uplink", 1)->wait_for(std::chrono::seconds(10));
    } catch (...) {
      ok_ = false;
    }
    // The library serves every client of a process from one receive thread
    // that waits up to a second in poll() on the sockets it already has, so
    // a second client's connection (the agent's, in a test) would take
    // seconds to be noticed. Traffic of our own wakes that poll often.
    if (ok_) {
      try {
        cli_.subscribe(tick_topic_, 0)->wait_for(std::chrono::seconds(10));
      } catch (...) {
      }
      ticker_ = std::thread([this] {
        std::unique_lock lock(tick_mu_);
        while (!tick_cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; })) {
          try {
            cli_.publish(mqtt::make_message(tick_topic_, "", 0, false));
          } catch (...) {
          }
        }
      });
    }
  }
  ~Peer() {
    if (ticker_.joinable()) {
      {
        std::lock_guard lock(tick_mu_);
        stop_ = true;
      }
      tick_cv_.notify_all();
      ticker_.join();
    }
    try {
      if (cli_.is_connected()) cli_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (...) {
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Ok() const { return ok_; }

  // What the peer does with a batch: acknowledge it (through its last
  // sequence number), refuse it with a code, or say nothing.
  enum class Mode { kAck, kNack, kSilent };
  void SetMode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  // On: a message the broker delivers again (its PUBACK from the peer was
  // cut by a broker restart) is neither recorded nor acknowledged, so that
  // only the client's own copies count.
  void SetIgnoreRedeliveries(bool on) {
    std::lock_guard lock(mu_);
    ignore_redeliveries_ = on;
  }
  // Off: nothing is kept (benchmarks).
  void SetRecording(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }

  void Publish(const std::string& topic, const std::string& payload, bool retained = false) {
    try {
      cli_.publish(mqtt::make_message(topic, payload, 1, retained))->wait_for(std::chrono::seconds(5));
    } catch (...) {
    }
  }
  // Without waiting for the broker: the only form a callback may use.
  void PublishAsync(const std::string& topic, const std::string& payload) {
    try {
      cli_.publish(mqtt::make_message(topic, payload, 1, false));
    } catch (...) {
    }
  }
  void Ack(const std::string& device, std::uint64_t through) {
    Publish(fmt::format("{}/{}/acks", root_, device),
            fmt::format(R"({{"type":"uplink_ack","device_id":"{}","persisted_through_seq":{}}})",
                        device, through));
  }

  std::vector<Received> Messages() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The uplink payloads that the peer acknowledged, in order.
  std::vector<std::string> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::size_t Count(const std::string& topic) const {
    std::lock_guard lock(mu_);
    return counts_.contains(topic) ? counts_.at(topic) : 0;
  }
  // Waits until `pred` holds on the received messages; false after `limit`.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(received_); });
  }
  bool WaitCount(const std::string& topic, std::size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return counts_.contains(topic) && counts_.at(topic) >= n; });
  }
  // Called for every arriving message before it is recorded, on the
  // library's receiving thread (so it must not wait for the broker).
  void OnEach(std::function<void(const Received&)> f) {
    std::lock_guard lock(mu_);
    on_each_ = std::move(f);
  }

 private:
  // The number of the envelope's last message: the last "seq" member, as
  // no reading carries one (cheaper than decoding the whole batch).
  static std::uint64_t LastSeq(const std::string& payload) {
    auto at = payload.rfind("\"seq\":");
    if (at == std::string::npos) return 0;
    std::uint64_t seq = 0;
    for (std::size_t i = at + 6; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i) {
      seq = seq * 10 + static_cast<std::uint64_t>(payload[i] - '0');
    }
    return seq;
  }

  void OnMessage(const mqtt::const_message_ptr& m) {
    if (!m || m->get_topic() == tick_topic_) return;
    Received r{m->get_topic(), m->get_payload_str()};
    std::function<void(const Received&)> each;
    Mode mode;
    {
      std::lock_guard lock(mu_);
      if (ignore_redeliveries_ && m->is_duplicate()) return;
      each = on_each_;
      mode = mode_;
    }
    if (each) each(r);
    const bool uplink = r.topic.ends_with("/uplink");
    std::string device;
    std::uint64_t last = 0;
    if (uplink) {
      const auto end = r.topic.size() - std::string_view("/uplink").size();
      const auto start = r.topic.rfind('/', end - 1) + 1;
      device = r.topic.substr(start, end - start);
      last = LastSeq(r.payload);
      if (mode == Mode::kAck) {
        // Recorded before the acknowledgement leaves, as a durable store would.
        std::lock_guard lock(mu_);
        if (recording_) accepted_.push_back(r.payload);
      }
    }
    if (uplink && mode == Mode::kAck) {
      try {
        cli_.publish(mqtt::make_message(
            fmt::format("{}/{}/acks", root_, device),
            fmt::format(R"({{"type":"uplink_ack","device_id":"{}","persisted_through_seq":{}}})",
                        device, last),
            1, false));
      } catch (...) {
      }
    } else if (uplink && mode == Mode::kNack) {
      try {
        cli_.publish(mqtt::make_message(
            fmt::format("{}/{}/acks", root_, device),
            fmt::format(R"({{"type":"uplink_nack","device_id":"{}","code":"outage","message":"try later"}})",
                        device),
            1, false));
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(mu_);
      ++counts_[r.topic];
      if (recording_) received_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  const std::string root_;
  const std::string tick_topic_ = "pylar-test/peer-tick";
  mqtt::async_client cli_;
  std::thread ticker_;
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool stop_ = false;
  bool ok_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::kAck;
  bool recording_ = true;
  bool ignore_redeliveries_ = false;
  std::vector<Received> received_;
  std::vector<std::string> accepted_;
  std::map<std::string, std::size_t> counts_;
  std::function<void(const Received&)> on_each_;
};

}  // namespace pylar::mqtttransport::testing
