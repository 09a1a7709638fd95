// Test and benchmark support for the MQTT link: a real mosquitto broker on
// loopback, a raw-socket broker that misbehaves as mosquitto cannot, and,
// through the headers included here, the platform's side as a Paho client
// of our own (test_peer.h) and a proxy whose link fails as a network's
// does (test_proxy.h).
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
#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/mqtttransport/client.h"
#include "internal/mqtttransport/test_peer.h"
#include "internal/mqtttransport/test_proxy.h"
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

}  // namespace pylar::mqtttransport::testing
