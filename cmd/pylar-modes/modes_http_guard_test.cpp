// The built pylar-modes' API against a web page on this machine: a foreign
// page's POSTs and a DNS-rebinding page's requests are refused, and never
// reach the agent; plain clients are served.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/testutil/raw_http.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::modes {
namespace {

using namespace std::chrono_literals;
using testutil::RawConn;

std::optional<RawConn::Answer> Ask(int port, const std::string& request) {
  RawConn c(port);
  if (!c.Ok() || !c.Send(request)) return std::nullopt;
  return c.Read(5s);
}

TEST(ModesHTTPGuardTest, ForeignHostsAndOriginsAreRefused) {
  testutil::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  // An agent that takes connections and never answers: a request that got
  // through to it shows as a connection waiting to be accepted.
  const auto agent = testutil::ListenLoopback(16);
  ASSERT_GE(agent.fd, 0);
  const int port = testutil::FreePort();
  auto p = base::Process::Start(
      {PYLAR_MODES_BINARY, "-agent", "http://127.0.0.1:" + std::to_string(agent.port), "-run-dir",
       tmp.Join("run"), "-mpv-socket", tmp.Join("mpv.sock"), "-playlist", tmp.Join("playlist.txt"), "-listen",
       "127.0.0.1:" + std::to_string(port)},
      {.capture_stderr = true});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const std::string state = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  ASSERT_TRUE(testutil::Eventually([&] { return Ask(port, state).has_value(); }));

  const std::string simple = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: text/plain\r\nOrigin: http://evil.example\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"foreign page starts the test", "POST /mode/testing" + simple, 403},
      {"foreign page starts aging", "POST /mode/aging?mode=1" + simple, 403},
      {"foreign page sends a gesture", "POST /gesture?seconds=3" + simple, 403},
      {"rebinding page reads the state", "GET /state HTTP/1.1\r\nHost: evil.example:8740\r\n\r\n", 421},
      {"rebinding page starts the test",
       "POST /mode/testing HTTP/1.1\r\nHost: evil.example:8740\r\nContent-Length: 0\r\n\r\n", 421},
      {"curl by address", state, 200},
      {"curl by name", "GET /state HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    auto a = Ask(port, c.request);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name << ": " << a->body;
  }
  ::fcntl(agent.fd, F_SETFL, O_NONBLOCK);
  const int reached = ::accept(agent.fd, nullptr, nullptr);
  EXPECT_LT(reached, 0) << "a refused request reached the agent";
  if (reached >= 0) ::close(reached);
  (void)(*p)->Signal(SIGKILL);
  (void)(*p)->Wait();
  ::close(agent.fd);
}

}  // namespace
}  // namespace pylar::modes
