// The built pylar-agent against HTTP clients that do not play along.
#include <sys/socket.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/testutil/raw_http.h"
#include "internal/testutil/temp_dir.h"

namespace {

namespace testutil = pylar::testutil;

using namespace std::chrono_literals;
using pylar::base::Process;
using pylar::base::ReadSome;

class AgentHostileHTTPTest : public ::testing::Test {
 protected:
  // Starts the agent on a free loopback port and waits until it listens.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    std::ofstream(tmp_.path() + "/agent.yaml") << "api:\n  listen: 127.0.0.1:0\n";
    auto p = Process::Start({PYLAR_AGENT_BINARY, "-config", "agent.yaml"},
                            {.dir = tmp_.path(), .capture_stdout = true, .capture_stderr = true});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    agent_ = std::move(*p);
    const std::regex listening("msg=\"api listening\" addr=127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::smatch m;
    while (!std::regex_search(out_, m, listening)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << out_;
      ASSERT_TRUE(ReadSome(agent_->StdoutFd(), out_, 100ms)) << "agent ended early: " << out_;
    }
    port_ = std::stoi(m[1]);
  }

  void TearDown() override {
    if (!agent_) return;
    EXPECT_TRUE(agent_->Signal(SIGINT).has_value());
    while (ReadSome(agent_->StdoutFd(), out_, 5s)) {
    }
    (void)agent_->Wait();
  }

  testutil::TempDir tmp_;
  std::unique_ptr<Process> agent_;
  std::string out_;
  int port_ = 0;
};

// A client that writes its whole request before it reads (as most HTTP
// libraries do) reads the refusal, not a reset.
TEST_F(AgentHostileHTTPTest, AWholeRequestClientReadsItsRefusal) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string body(20 << 20, 'b');
  const Case cases[] = {
      {"20 MB body", "POST /diagnostics/novastar/module-presence HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body, 413},
      {"2 MB of headers", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2 << 20, 'h') + "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    testutil::RawConn conn(port_);
    // A small send buffer keeps the client writing when the refusal comes.
    const int sndbuf = 64 * 1024;
    ASSERT_EQ(::setsockopt(conn.Fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    auto a = conn.Read();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
  }
}

}  // namespace
