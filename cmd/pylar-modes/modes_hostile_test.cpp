// The built pylar-modes binary against peers that misbehave: an agent that
// hangs or answers without end, clients that send their requests a byte at
// a time, and links planted in the run directory.
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/pylar-modes/test_helpers.h"
#include "internal/base/process.h"
#include "internal/testutil/raw_http.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::modes {
namespace {

using namespace std::chrono_literals;
using base::Process;
using testutil::RawConn;
namespace fs = std::filesystem;

// An agent on 127.0.0.1 that reads each request's head and then behaves as
// told: answers 404 at once, never answers, or answers 200 with a chunked
// body that never ends. Every connection runs on a thread of its own.
class HostileAgent {
 public:
  enum class Behaviour { kNotFound, kHang, kEndless };

  explicit HostileAgent(Behaviour b) : behaviour_(b) {
    const auto l = testutil::ListenLoopback(128);
    fd_ = l.fd;
    if (fd_ < 0) return;
    port_ = l.port;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~HostileAgent() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests whose head arrived, by path.
  int Requests(const std::string& path = "") const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& p : paths_) n += path.empty() || p == path ? 1 : 0;
    return n;
  }
  // Bytes of endless bodies that were sent.
  std::uint64_t Sent() const { return sent_; }
  // Held requests whose caller gave up on them (its time limit ran out).
  int GivenUp() const { return given_up_; }

 private:
  void Accept() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Waits for `fd` to be readable (or writable) while the agent runs.
  bool Ready(int fd, short events) {
    while (!stop_) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && Ready(c, POLLIN)) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      const std::size_t sp = head.find(' ');
      std::lock_guard lock(mu_);
      paths_.push_back(head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1));
    }
    switch (behaviour_) {
      case Behaviour::kNotFound:
        Send(c, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n"
                "Connection: close\r\n\r\n404 page not found\n");
        break;
      case Behaviour::kHang:
        // Holds the connection, reading whatever comes, until the end.
        while (Ready(c, POLLIN) && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
        if (!stop_) ++given_up_;
        break;
      case Behaviour::kEndless: {
        if (!Send(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n")) {
          break;
        }
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        while (Send(c, chunk)) sent_ += 0x10000;
        break;
      }
    }
    ::close(c);
  }

  bool Send(int c, std::string_view data) {
    while (!data.empty()) {
      if (!Ready(c, POLLOUT)) return false;
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Behaviour behaviour_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> given_up_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> paths_;
};

using testutil::FreePort;

// The largest resident size the process has had, in KiB (VmHWM).
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class ModesHostileTest : public ::testing::Test {
 protected:
  void Start(const std::string& agent, const std::vector<std::string>& extra = {}) {
    port_ = FreePort();
    std::vector<std::string> argv = {PYLAR_MODES_BINARY, "-agent", agent, "-run-dir",
                                     tmp_.Join("run"), "-mpv-socket", tmp_.Join("mpv.sock"),
                                     "-playlist", tmp_.Join("playlist.txt"), "-listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = Process::Start(argv, {.capture_stderr = true});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    modes_ = std::move(*p);
    ASSERT_TRUE(testutil::Eventually([&] { return Get("/state", 1s).has_value(); }));
  }
  void TearDown() override {
    if (modes_) (void)modes_->Signal(SIGKILL);
  }

  std::optional<RawConn::Answer> Get(const std::string& path, std::chrono::milliseconds limit) {
    RawConn c(port_);
    if (!c.Ok() || !c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
    return c.Read(limit);
  }

  // Waits for a line of standard error holding `what`.
  bool Logged(const std::string& what, std::chrono::seconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (err_.find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      (void)base::ReadSome(modes_->StderrFd(), err_, 100ms);
    }
    return true;
  }

  // GET /state answers in `mode`. The bound only ends a failure: what shows
  // that the answer waited for nothing is the caller's sign (an agent call
  // still held, a slow client still open), not how long it took.
  void StateAnswers(std::string_view mode) {
    auto a = Get("/state", 10s);
    ASSERT_TRUE(a.has_value()) << "no answer within 10 s";
    EXPECT_EQ(a->status, 200);
    EXPECT_NE(a->body.find("\"mode\":\"" + std::string(mode) + "\""), std::string::npos) << a->body;
  }

  testutil::TempDir tmp_;
  std::unique_ptr<Process> modes_;
  std::string err_;
  int port_ = 0;
};

TEST_F(ModesHostileTest, EndlessStatusAnswerFailsAtOneMiBAndMemoryStaysSmall) {
  HostileAgent agent(HostileAgent::Behaviour::kEndless);
  // The door watch reads the status twice a second in normal mode and logs
  // why it could not.
  Start(agent.URL(), {"-door-recording", "-door-recording-dir", tmp_.Join("clips")});
  EXPECT_TRUE(Logged("door recording status unavailable: Get \"" + agent.URL() +
                     "/status\": agent answer larger than 1 MiB\n"))
      << err_;
  // The aging board reads it on every tick besides.
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /mode/aging?mode=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(testutil::Eventually([&] { return agent.Requests("/status") >= 8; }, 10s));
  EXPECT_LT(PeakKiB(modes_->Pid()), 64 * 1024);
  // Reading stops at the limit: about 1 MiB and what the sockets buffer
  // per answer, not the megabytes an endless sender could push.
  EXPECT_LT(agent.Sent(), static_cast<std::uint64_t>(agent.Requests()) * (8 << 20));
}

TEST_F(ModesHostileTest, HangingAgentAndWaitingTestStartsLeaveStateAnswered) {
  HostileAgent agent(HostileAgent::Behaviour::kHang);
  Start(agent.URL());
  std::vector<RawConn> starts;
  for (int i = 0; i < 12; ++i) {
    starts.emplace_back(port_);
    ASSERT_TRUE(starts.back().Send(
        "POST /mode/testing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  }
  // Every handler thread waits on the agent (the first on the lease, the
  // others on their test starts), and the render loop on the test state.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return agent.Requests("/manufacturing-test/start") >= 3 && agent.Requests() >= 5; }));
  // An answer that waited for one of them would come only once the
  // service's time limit of an agent call (2 s) ended it; these come while
  // every call is still held.
  for (int i = 0; i < 5; ++i) {
    StateAnswers("testing");
    EXPECT_EQ(agent.GivenUp(), 0) << "a state answer waited for an agent call";
  }
  // Leaving testing waits for no handler of theirs either.
  RawConn normal(port_);
  ASSERT_TRUE(normal.Send("POST /mode/normal HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  auto left = normal.Read(10s, /*head_request=*/true);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->status, 204);
  EXPECT_EQ(agent.GivenUp(), 0) << "leaving testing waited for an agent call";
  StateAnswers("normal");
  EXPECT_EQ(agent.GivenUp(), 0) << "a state answer waited for an agent call";
}

TEST_F(ModesHostileTest, SlowClientsLeaveStateAnswered) {
  HostileAgent agent(HostileAgent::Behaviour::kNotFound);
  Start(agent.URL());
  // 300 clients each sending their request a byte at a time, scaled down
  // from a byte every 3 s to one every 200 ms.
  std::vector<RawConn> slow;
  for (int i = 0; i < 300; ++i) {
    slow.emplace_back(port_);
    ASSERT_TRUE(slow.back().Ok());
    ASSERT_TRUE(slow.back().Send("G"));
  }
  const std::string rest = "ET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (std::size_t i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(200ms);  // the clients' pace, not a wait for the server
    for (auto& c : slow) ASSERT_TRUE(c.Send(rest.substr(i, 1)));
    StateAnswers("normal");
  }
  // They are all still held open, none answered: the state answers above
  // were not served by a thread that one of them gave back.
  for (auto& c : slow) {
    pollfd p{c.Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
}

TEST_F(ModesHostileTest, PlantedLinksInTheRunDirectoryAreReplaced) {
  HostileAgent agent(HostileAgent::Behaviour::kNotFound);
  fakes::FakePlayer player(tmp_.Join("mpv.sock"));
  ASSERT_TRUE(player.ok());
  fs::create_directory(tmp_.Join("run"));
  const char* planted[] = {"mode-1.svg", "screen.claimed", "mode-1.png.tmp"};
  for (const char* name : planted) {
    std::ofstream(tmp_.Join(std::string("target-") + name)) << "keep";
    fs::create_symlink(tmp_.Join(std::string("target-") + name), tmp_.Join("run/") + name);
  }
  Start(agent.URL());
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /mode/aging?mode=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
  auto a = c.Read(5s, /*head_request=*/true);  // a 204 has no body
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 204);
  // The first screen was written, rasterised and loaded.
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& conn : player.Connections()) {
      if (conn.find("\"loadfile\",\"" + tmp_.Join("run/mode-1.")) != std::string::npos) return true;
    }
    return false;
  }));
  for (const char* name : planted) {
    std::ifstream in(tmp_.Join(std::string("target-") + name));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep") << name;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp_.Join("run/mode-1.svg"))));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp_.Join("run/screen.claimed"))));
  std::ifstream svg(tmp_.Join("run/mode-1.svg"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(svg), {}).rfind("<svg", 0), 0u);
}

}  // namespace
}  // namespace pylar::modes
