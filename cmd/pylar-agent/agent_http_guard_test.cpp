// The built pylar-agent's API against what a local web page, a crowd of
// held connections, a thread limit and a shutdown mid-request do to it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/pylar-agent/agent_harness.h"
#include "internal/testutil/raw_http.h"

namespace pylar::agent::testing {
namespace {

using namespace std::chrono_literals;
using testutil::RawConn;

// The aging-relay lease route, open to every caller without a token.
std::string AgingConfig(const AgentHarness& agent) {
  return "api:\n  listen: 127.0.0.1:0\nrelay_board:\n  enabled: true\n  port: " + agent.Join("ttyUSB9") +
         "\n  aging:\n    enabled: true\n";
}

std::optional<RawConn::Answer> Ask(int port, const std::string& request) {
  RawConn c(port);
  if (!c.Ok() || !c.Send(request)) return std::nullopt;
  return c.Read();
}

TEST(AgentHTTPGuardTest, ForeignHostsAndOriginsAreRefused) {
  AgentHarness agent;
  agent.WriteConfig(AgingConfig(agent));
  ASSERT_TRUE(agent.StartListening());
  const std::string port = std::to_string(agent.Port());
  const std::string lease = "POST /aging/relay-board HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"rebinding page reads the status", "GET /status HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 421},
      {"foreign page renews the lease", lease + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n\r\n",
       403},
      {"foreign page starts a presence check",
       "POST /diagnostics/novastar/module-presence HTTP/1.1\r\nHost: localhost:" + port +
           "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
       403},
      {"curl by address", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 200},
      {"curl by name", "GET /status HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", 200},
      {"the modes service renews the lease",
       "POST /aging/relay-board HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n{\"door_open\":false}",
       200},
  };
  for (const Case& c : cases) {
    auto a = Ask(agent.Port(), c.request);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name << ": " << a->body;
  }
  auto end = agent.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
}

// Part of a body arrives before the interrupt, the rest after it: the
// request is answered, then the agent ends as usual.
TEST(AgentHTTPGuardTest, ARequestArrivingAtTheInterruptIsAnswered) {
  AgentHarness agent;
  agent.WriteConfig(AgingConfig(agent));
  ASSERT_TRUE(agent.StartListening());
  RawConn c(agent.Port());
  const std::string body = "{\"door_open\":false}";
  ASSERT_TRUE(c.Send("POST /aging/relay-board HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body.substr(0, 2)));
  auto go = c.Read(5s, true);  // the agent has the head; no body follows
  ASSERT_TRUE(go);
  ASSERT_EQ(go->status, 100);
  ASSERT_TRUE(agent.Process().Signal(SIGINT).has_value());
  ASSERT_TRUE(agent.WaitForLog("msg=\"shutting down\""));
  for (char ch : body.substr(2)) {
    ASSERT_TRUE(c.Send(std::string(1, ch)));
    std::this_thread::sleep_for(20ms);
  }
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_NE(a->body.find("\"accepted\": true"), std::string::npos) << a->body;
  auto end = agent.Finish();
  EXPECT_EQ(end.code, 0) << end.err;
}

// Under an open-file limit of 64, 200 held connections leave the agent its
// spool and its answers to new clients.
TEST(AgentHTTPGuardTest, HeldConnectionsLeaveFilesAndAnswers) {
  AgentHarness agent;
  agent.SetPrefix({"prlimit", "--nofile=64", "--"});
  agent.WriteConfig("api:\n  listen: 127.0.0.1:0\nplatform:\n  heartbeat: 100ms\n  telemetry: 100ms\n"
                    "  flush: 100ms\n");
  ASSERT_TRUE(agent.StartListening());
  std::vector<RawConn> held;
  for (int i = 0; i < 200; ++i) held.emplace_back(agent.Port());
  int answered = 0;
  for (int i = 0; i < 28; ++i) {
    auto a = Ask(agent.Port(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (a && a->status == 200) ++answered;
    for (int j = 0; j < 8; ++j) held.emplace_back(agent.Port());  // the crowd keeps coming
  }
  EXPECT_EQ(answered, 28);
  // Messages go on being spooled and sent while the crowd stays.
  const auto sent = [&] {
    const std::string& log = agent.Log();
    std::size_t n = 0;
    for (auto at = log.find("kind=telemetry"); at != std::string::npos; at = log.find("kind=telemetry", at + 1)) ++n;
    return n;
  };
  const std::size_t before = sent();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (sent() < before + 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_GE(sent(), before + 3);
  held.clear();
  auto end = agent.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(end.out.find("too many open files"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("failed to spool"), std::string::npos) << end.out;
}

// However few threads the system allows, the agent either runs or ends
// with its one line and status 1; it says its API listens only once the
// API has started, so a refused start of the API never follows the line.
TEST(AgentHTTPGuardTest, AThreadLimitEndsStartUpWithOneLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "the thread limit is tried as a user of its own, which needs root";
  // A user no account has, and that no other test runs as.
  const std::string uid = std::to_string(200000 + ::getpid() % 100000);
  int failed = 0, ran = 0;
  for (int threads = 1; threads <= 24; ++threads) {
    AgentHarness agent;
    agent.WriteConfig("api:\n  listen: 127.0.0.1:0\n");
    ASSERT_EQ(::chown(agent.Dir().c_str(), std::stoi(uid), std::stoi(uid)), 0);
    ASSERT_EQ(::chown(agent.Join("agent.yaml").c_str(), std::stoi(uid), std::stoi(uid)), 0);
    agent.SetPrefix({"prlimit", "--nproc=" + std::to_string(threads), "--", "setpriv", "--reuid=" + uid,
                     "--regid=" + uid, "--clear-groups", "--"});
    ASSERT_TRUE(agent.Start());
    if (agent.WaitForLog("msg=\"api listening\"", 10s)) {
      ++ran;
      auto end = agent.Stop();
      EXPECT_TRUE(end.code == 0 || (end.code == 1 && end.err.rfind("pylar-agent: ", 0) == 0))
          << threads << " threads: " << end.wait_status << " " << end.err;
      EXPECT_EQ(end.err.find("start HTTP server"), std::string::npos) << threads << " threads: " << end.err;
      continue;
    }
    auto end = agent.Finish();
    ++failed;
    EXPECT_EQ(end.code, 1) << threads << " threads: status " << end.wait_status << ": " << end.err;
    EXPECT_EQ(end.err.rfind("pylar-agent: ", 0), 0u) << threads << " threads: " << end.err;
    EXPECT_EQ(std::count(end.err.begin(), end.err.end(), '\n'), 1) << threads << " threads: " << end.err;
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(ran, 0);
}

// An interrupt that already waits when the system refuses the agent its
// signal watcher leaves the start-up failure's line and status 1, not an
// end by the interrupt: the agent is started with SIGINT blocked and
// pending, which an exec keeps, and allowed only its own thread.
TEST(AgentHTTPGuardTest, AnInterruptWaitingAtARefusedWatcherEndsWithTheLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "the thread limit is tried as a user of its own, which needs root";
  // A user no account has, and that no other test runs as.
  const std::string uid = std::to_string(300000 + ::getpid() % 100000);
  AgentHarness agent;
  agent.WriteConfig("api:\n  listen: 127.0.0.1:0\n");
  ASSERT_EQ(::chown(agent.Dir().c_str(), std::stoi(uid), std::stoi(uid)), 0);
  ASSERT_EQ(::chown(agent.Join("agent.yaml").c_str(), std::stoi(uid), std::stoi(uid)), 0);
  auto setpriv = base::LookPath("setpriv");
  ASSERT_TRUE(setpriv) << setpriv.error().Message();
  // Made before the fork: the child only blocks, signals, limits and execs.
  std::vector<std::string> args = {*setpriv, "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--",
                                   PYLAR_AGENT_BINARY, "-config", "agent.yaml"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto p = base::Process::Fork(
      "agent",
      [&]() -> int {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
        ::kill(::getpid(), SIGINT);
        const rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) return 126;
        ::execv(argv[0], argv.data());
        return 127;
      },
      {.dir = agent.Dir(), .capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(p) << p.error().Message();
  std::string err;
  while (base::ReadSome((*p)->StderrFd(), err, std::chrono::seconds(30))) {
  }
  auto st = (*p)->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(st && st->has_value()) << "the agent did not end: " << err;
  const int status = **st;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status << ": " << err;
  EXPECT_EQ(err.rfind("pylar-agent: signal watcher: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace pylar::agent::testing
