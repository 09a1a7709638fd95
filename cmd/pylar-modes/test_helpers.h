// Fakes for the service's peers in tests: a line logger read back, a
// player IPC listener that records each connection, and an agent on
// 127.0.0.1 with scripted answers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>

#include "internal/base/log.h"
#include "internal/base/process.h"

namespace pylar::modes::fakes {

using namespace std::chrono_literals;

// A line logger writing into a pipe, read back whole.
class CapturedLog {
 public:
  CapturedLog() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    log_ = std::make_unique<base::LineLogger>(fds_[1]);
  }
  ~CapturedLog() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  base::LineLogger& log() { return *log_; }
  // What was written so far (read once: each call returns the new part).
  std::string Text() {
    std::string out;
    for (std::size_t before = 1; before != out.size();) {
      before = out.size();
      if (!base::ReadSome(fds_[0], out, 10ms)) break;
    }
    return out;
  }

 private:
  int fds_[2];
  std::unique_ptr<base::LineLogger> log_;
};

// Listens on a Unix socket, answers each command line as mpv does and
// keeps the bytes of each connection, in the order the connections ended.
class FakePlayer {
 public:
  explicit FakePlayer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakePlayer() {
    Stop();
    if (!crashed_) ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  // Ends as a killed player does: its socket file stays and refuses
  // connections.
  void Crash() {
    Stop();
    crashed_ = true;
  }
  std::vector<std::string> Connections() const {
    std::lock_guard lock(mu_);
    return conns_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    conns_.clear();
  }

 private:
  void Stop() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string data;
      char buf[4096];
      ssize_t n;
      std::size_t answered = 0;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<std::size_t>(n));
        // Each command line gets the player's answer, as mpv gives it.
        for (std::size_t end; (end = data.find('\n', answered)) != std::string::npos;
             answered = end + 1) {
          const std::string line = data.substr(answered, end - answered);
          const std::string reply = line.rfind("{\"command\":[", 0) == 0
                                        ? "{\"request_id\":0,\"error\":\"success\"}\n"
                                        : "{\"error\":\"invalid parameter\"}\n";
          (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(data));
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  bool crashed_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> conns_;
};

// An agent on 127.0.0.1 with a port of its own. Each route answers what
// its handler gives; every request is recorded.
class FakeAgent {
 public:
  struct Request {
    std::string method, path, body, contentType, token;
    bool hasToken = false;
    std::string contentLength;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  using Handler = std::function<Answer(const Request&)>;

  FakeAgent() {
    server_.set_keep_alive_max_count(1);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Request r{req.method, req.path, req.body, req.get_header_value("Content-Type"),
                req.get_header_value("X-Pylar-Control-Token"),
                req.has_header("X-Pylar-Control-Token"), req.get_header_value("Content-Length")};
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        auto it = routes_.find(req.method + " " + req.path);
        if (it != routes_.end()) h = it->second;
      }
      if (!h) {
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
        return;
      }
      Answer a = h(r);
      res.status = a.status;
      res.set_content(a.body, a.contentType);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeAgent() {
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Route(const std::string& method_path, Handler h) {
    std::lock_guard lock(mu_);
    routes_[method_path] = std::move(h);
  }
  void Route(const std::string& method_path, Answer a) {
    Route(method_path, [a](const Request&) { return a; });
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Request> RequestsTo(const std::string& method_path) const {
    std::vector<Request> out;
    for (auto& r : Requests()) {
      if (r.method + " " + r.path == method_path) out.push_back(r);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
};

}  // namespace pylar::modes::fakes
