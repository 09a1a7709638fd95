// A stand-in for the remote platform, for tests and benchmarks: an HTTP
// server on a free loopback port that answers every POST, GET and PUT the
// way it is told to (for all paths or per path) and records what it
// received.
//
// Header-only and built on cpp-httplib; link PkgConfig::HTTPLIB.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace pylar::platform {

class FakePlatform {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int status = 0;      // the status answered (503 for a released hang)
    std::string target;  // the request target as sent, before percent-decoding

    bool Has(const std::string& name) const { return headers.count(name) > 0; }
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  // One scripted answer. A status of 0 means "hang until released".
  struct Answer {
    Answer(int status = 200, std::string body = "", std::string location = "",
           httplib::Headers headers = {})
        : status(status),
          body(std::move(body)),
          location(std::move(location)),
          headers(std::move(headers)) {}
    int status;
    std::string body;
    std::string location;      // a Location header when not empty
    httplib::Headers headers;  // further headers, such as Retry-After
  };

  explicit FakePlatform(const std::string& host = "127.0.0.1") : host_(host) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    // Answers go out in two writes; without this, delayed acknowledgements
    // stall every exchange on loopback.
    server_.set_tcp_nodelay(true);
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    server_.Put(".*", handler);
    port_ = server_.bind_to_any_port(host_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakePlatform() {
    {
      // No answer hangs from here on: a client that comes back at once must
      // not hold up the server's stop.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    Release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& path = "/v1/ingest") const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }

  // The answer to every request that no scripted answer is left for.
  void Answer200(std::string body) { SetDefault({200, std::move(body), ""}); }
  void Accept(const std::string& device_id = "") {
    Answer200(device_id.empty() ? R"({"ok":true})"
                                : R"({"ok":true,"device_id":")" + device_id + R"("})");
  }
  void Refuse(int status, std::string body) { SetDefault({status, std::move(body), ""}); }
  void Hang() { SetDefault({0, "", ""}); }
  void Redirect(int status, std::string location) {
    SetDefault({status, "", std::move(location)});
  }
  // A valid acknowledgement padded past the 512 bytes that are read.
  void Oversized() {
    Answer200(R"({"ok":true,"padding":")" + std::string(600, 'x') + R"("})");
  }

  // Answers for the next requests, in order, before the default applies.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }

  // The answer to requests for `path` (the target without its query, as
  // sent), once the scripts are used up; it takes the place of the default.
  void Route(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(a);
  }
  // Answers for the next requests for `path`, before any other answer.
  void ScriptPath(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    path_scripts_[path].assign(answers.begin(), answers.end());
  }

  // Every answer from now on comes `d` after its request, as from a
  // platform slow to store what it received.
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }

  // Ends every answer that hangs now (with status 503); later requests
  // hang again while the default says so.
  void Release() {
    std::lock_guard lock(mu_);
    ++releases_;
    cv_.notify_all();
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Keeps no copies of requests (benchmarks).
  void SetRecording(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }

 private:
  void SetDefault(Answer a) {
    std::lock_guard lock(mu_);
    default_ = std::move(a);
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Answer a;
    std::chrono::milliseconds delay{0};
    {
      std::unique_lock lock(mu_);
      ++count_;
      const std::string path = req.target.substr(0, req.target.find('?'));
      auto scripted = path_scripts_.find(path);
      auto route = routes_.find(path);
      if (scripted != path_scripts_.end() && !scripted->second.empty()) {
        a = scripted->second.front();
        scripted->second.pop_front();
      } else if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      } else if (route != routes_.end()) {
        a = route->second;
      } else {
        a = default_;
      }
      if (recording_) {
        requests_.push_back(
            {req.method, req.path, req.body, req.headers, a.status == 0 ? 503 : a.status,
             req.target});
      }
      if (a.status == 0) {
        const std::uint64_t gen = releases_;
        cv_.wait(lock, [this, gen] { return releases_ != gen || closing_; });
        a = {503, "released", ""};
      }
      delay = closing_ ? std::chrono::milliseconds(0) : delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    if (!a.body.empty()) res.set_content(a.body, "application/json");
  }

  const std::string host_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Answer default_{200, R"({"ok":true})", ""};
  std::deque<Answer> script_;
  std::map<std::string, Answer> routes_;
  std::map<std::string, std::deque<Answer>> path_scripts_;
  std::vector<Request> requests_;
  std::size_t count_ = 0;
  bool recording_ = true;
  std::uint64_t releases_ = 0;
  std::chrono::milliseconds delay_{0};
  bool closing_ = false;
};

}  // namespace pylar::platform
