// A privileged helper for tests: a small HTTP/1.1 server on a Unix-domain
// socket (put it in a temporary directory) that answers every request with
// what the test's handler returns. Each connection is served on a thread of
// its own, so concurrent requests are seen concurrently.
//
// Given another uid, the socket is listened on by a thread that has taken
// that effective uid for the moment, so its peers see that uid as the
// server's (SO_PEERCRED reports the listener's credentials). Only the
// thread's credentials change, never the test process's.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pylar::privileged::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body{};
  // No answer at all: the connection is held open until the client gives up
  // or the helper stops.
  bool hang = false;
};

class FakeHelper {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  FakeHelper(std::string path, Handler handler) : FakeHelper(std::move(path), ::geteuid(), std::move(handler)) {}

  // Served as `uid`. When this process cannot take that uid, Unavailable()
  // says why and nothing listens.
  FakeHelper(std::string path, uid_t uid, Handler handler)
      : path_(std::move(path)), handler_(std::move(handler)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "fake helper on " << path_ << ": " << std::strerror(errno);
      return;
    }
    if (uid == ::geteuid()) {
      if (::listen(fd_, 16) != 0) {
        ADD_FAILURE() << "fake helper on " << path_ << ": " << std::strerror(errno);
        return;
      }
    } else {
      // The raw system call, not setresuid(3): glibc's wrapper would change
      // every thread of the process. The uid goes with the thread.
      std::thread([&] {
        if (::syscall(SYS_setresuid, -1, uid, -1) != 0) {
          unavailable_ = fmt::format("cannot serve as uid {}: {}", uid, std::strerror(errno));
          return;
        }
        if (::listen(fd_, 16) != 0) unavailable_ = std::strerror(errno);
      }).join();
      if (!unavailable_.empty()) return;
    }
    accept_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeHelper() {
    stop_ = true;
    if (accept_.joinable()) accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  // Empty when the helper listens.
  const std::string& Unavailable() const { return unavailable_; }

  std::vector<SeenRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Waits until n connections have ended; the bytes that arrived on all of
  // them, whether or not they made a request.
  bool WaitForClosedConnections(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_ >= n; });
  }
  std::size_t BytesReceived() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Waits until n requests have been read.
  bool WaitForRequests(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
        {
          std::lock_guard lock(mu_);
          ++closed_;
        }
        cv_.notify_all();
      });
    }
  }

  // Reads into buf until `pred` holds; false when the peer closed or the
  // helper stops.
  bool readUntil(int c, std::string& buf, const std::function<bool()>& pred) {
    while (!pred()) {
      if (stop_) return false;
      pollfd p{.fd = c, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) return false;
      {
        std::lock_guard lock(mu_);
        received_ += static_cast<std::size_t>(n);
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    std::string buf;
    if (!readUntil(c, buf, [&] { return buf.find("\r\n\r\n") != std::string::npos; })) return;
    const std::size_t head_end = buf.find("\r\n\r\n");
    SeenRequest req;
    std::size_t line_end = buf.find("\r\n");
    const std::string first = buf.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t pos = line_end + 2; pos < head_end;) {
      const std::size_t end = buf.find("\r\n", pos);
      const std::string line = buf.substr(pos, end - pos);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
      pos = end + 2;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      length = std::stoul(it->second);
    }
    const std::size_t body_start = head_end + 4;
    if (!readUntil(c, buf, [&] { return buf.size() >= body_start + length; })) return;
    req.body = buf.substr(body_start, length);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    cv_.notify_all();
    const Reply reply = handler_(req);
    if (reply.hang) {
      std::string rest;
      readUntil(c, rest, [] { return false; });
      return;
    }
    const std::string out = fmt::format(
        "HTTP/1.1 {} Status\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        reply.status, reply.body.size(), reply.body);
    // A client that stops reading early (a cut answer) closes on us: that
    // must not raise SIGPIPE in the test.
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  const std::string path_;
  const Handler handler_;
  int fd_ = -1;
  std::string unavailable_;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conns_;
  std::vector<SeenRequest> seen_;
  std::size_t closed_ = 0;
  std::size_t received_ = 0;
};

}  // namespace pylar::privileged::testing
