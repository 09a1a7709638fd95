// The built pylar-agent run as a user would, for the black-box tests: a
// temporary directory to run it in, its configuration file, its log read as
// it comes, and its end.
//
//   AgentHarness agent;                      // declare after the fakes it talks to
//   agent.WriteConfig("api:\n  listen: 127.0.0.1:0\n");
//   ASSERT_TRUE(agent.StartListening());     // -config agent.yaml, waits for the API
//   ASSERT_TRUE(agent.WaitForLog("msg=\"some sign\""));
//   auto s = agent.GetJsonWhen("/status", [](const Json& s) { return s["ok"] == true; });
//   auto end = agent.Stop();                 // SIGINT; end.code, end.out, end.err
//
// The agent's standard output and error are read together, so neither pipe
// fills up while a test waits on the other; a sanitizer report on its
// standard error fails the test when the run is collected. The destructor interrupts an
// agent still running and removes the directory. One thread uses a harness.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "internal/testutil/sanitizer.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::agent::testing {

class AgentHarness {
 public:
  using Json = nlohmann::ordered_json;
  using Clock = std::chrono::steady_clock;

  // How a run ended.
  struct Ended {
    int wait_status = -1;  // as waitpid gives it; -1 when it could not be had
    int code = -1;         // the exit code, or -1 when the agent did not exit normally
    std::string out, err;  // everything it wrote, from its start
  };

  AgentHarness() = default;
  ~AgentHarness() {
    if (agent_) {
      (void)agent_->Stop(SIGINT, std::chrono::seconds(20));
    }
  }
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  // False when the temporary directory could not be made.
  bool Ok() const { return !tmp_.path().empty(); }
  // The directory the agent runs in; relative paths of its configuration
  // resolve here.
  const std::string& Dir() const { return tmp_.path(); }
  std::string Join(std::string_view name) const { return tmp_.Join(name); }

  void Write(std::string_view name, const std::string& text) const {
    std::ofstream(Join(name), std::ios::binary | std::ios::trunc) << text;
  }
  void WriteConfig(const std::string& yaml) const { Write("agent.yaml", yaml); }

  // "KEY=value" for the environment of the agents started from here on,
  // replacing ours of that name (PATH=... puts fake programs first).
  void SetEnv(std::string entry) { env_.push_back(std::move(entry)); }
  // A program and its arguments that run the agent from here on, such as
  // {"prlimit", "--nofile=64", "--"}.
  void SetPrefix(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }

  // Starts the agent with `args` (the configuration written above by
  // default). The log of an earlier run is dropped.
  ::testing::AssertionResult Start(const std::vector<std::string>& args = {"-config", "agent.yaml"}) {
    if (agent_ && !agent_->WaitFor(std::chrono::seconds(0)).value_or(std::nullopt)) {
      return ::testing::AssertionFailure() << "the previous agent is still running";
    }
    agent_.reset();
    out_.clear();
    err_.clear();
    out_open_ = err_open_ = true;
    addr_.clear();
    std::vector<std::string> argv = prefix_;
    argv.push_back(PYLAR_AGENT_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = base::Process::Start(argv, {.dir = Dir(), .env_add = env_, .capture_stdout = true, .capture_stderr = true});
    if (!p) return ::testing::AssertionFailure() << p.error().Message();
    agent_ = std::move(*p);
    return ::testing::AssertionSuccess();
  }

  // Starts the agent and waits until its API listens.
  ::testing::AssertionResult StartListening(const std::vector<std::string>& args = {"-config", "agent.yaml"}) {
    if (auto started = Start(args); !started) return started;
    static const std::regex kListening("msg=\"api listening\" addr=(127\\.0\\.0\\.1:[0-9]+)");
    std::smatch m;
    if (auto seen = WaitForLog(kListening, &m); !seen) return seen;
    addr_ = m[1];
    return ::testing::AssertionSuccess();
  }

  // Reads the log until a line holds `text`. Fails when the agent ends
  // first or `bound` passes.
  ::testing::AssertionResult WaitForLog(std::string_view text,
                                        std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return WaitUntil([&] { return out_.find(text) != std::string::npos; }, bound, text);
  }
  // The same for a pattern; `m` gets the match.
  ::testing::AssertionResult WaitForLog(const std::regex& pattern, std::smatch* m,
                                        std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return WaitUntil([&] { return std::regex_search(out_, *m, pattern); }, bound, "the pattern");
  }

  // What the agent has logged so far, with whatever is waiting in the pipes.
  const std::string& Log() {
    Pump(std::chrono::milliseconds(0));
    return out_;
  }
  const std::string& Err() {
    Pump(std::chrono::milliseconds(0));
    return err_;
  }

  // The address the API listens on (after StartListening).
  const std::string& Addr() const { return addr_; }
  int Port() const { return addr_.empty() ? 0 : std::stoi(addr_.substr(addr_.rfind(':') + 1)); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", Port());
    c.set_connection_timeout(std::chrono::seconds(2));
    c.set_read_timeout(std::chrono::seconds(5));
    return c;
  }
  httplib::Result Post(const std::string& path, const std::string& body = "") const {
    return Client().Post(path, body, "application/json");
  }

  // Reads `path` as JSON until `done` holds for it; a test failure (and the
  // last document) when it never does within `bound`.
  Json GetJsonWhen(const std::string& path, const std::function<bool(const Json&)>& done,
                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto c = Client();
    Json doc;
    const auto until = Clock::now() + bound;
    do {
      auto res = c.Get(path);
      if (res && res->status == 200) {
        doc = Json::parse(res->body, nullptr, false);
        if (done(doc)) return doc;
      }
      Pump(std::chrono::milliseconds(20));
    } while (Clock::now() < until);
    ADD_FAILURE() << "condition on " << path << " never held; last document: " << doc.dump(2);
    return doc;
  }

  base::Process& Process() { return *agent_; }
  bool Running() const { return agent_ != nullptr; }

  // Sends `sig` and collects the end of the run.
  Ended Stop(int sig = SIGINT) {
    if (!agent_) {
      ADD_FAILURE() << "no agent to stop";
      return {};
    }
    EXPECT_TRUE(agent_->Signal(sig).has_value());
    return Finish();
  }

  // Waits for the agent to end by itself: both pipes closed, then reaped.
  Ended Finish(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    Ended e;
    if (!agent_) {
      ADD_FAILURE() << "no agent to wait for";
      return e;
    }
    const auto until = Clock::now() + bound;
    while ((out_open_ || err_open_) && Clock::now() < until) Pump(std::chrono::milliseconds(100));
    auto st = agent_->WaitFor(std::max(std::chrono::milliseconds(1),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())));
    if (st && *st) {
      e.wait_status = **st;
      if (WIFEXITED(e.wait_status)) e.code = WEXITSTATUS(e.wait_status);
      agent_.reset();
    } else {
      ADD_FAILURE() << "the agent did not end; log: " << out_ << err_;
    }
    EXPECT_FALSE(testutil::HoldsSanitizerReport(err_)) << err_;
    e.out = out_;
    e.err = err_;
    return e;
  }

  // Runs the agent with `args` until it ends by itself.
  Ended Run(const std::vector<std::string>& args) {
    if (auto started = Start(args); !started) {
      ADD_FAILURE() << started.message();
      return {};
    }
    return Finish();
  }

 private:
  ::testing::AssertionResult WaitUntil(const std::function<bool()>& seen, std::chrono::milliseconds bound,
                                       std::string_view what) {
    if (!agent_) return ::testing::AssertionFailure() << "no agent running";
    const auto until = Clock::now() + bound;
    while (!seen()) {
      if (!out_open_ && !err_open_) {
        return ::testing::AssertionFailure() << "the agent ended before " << what << ": " << out_ << err_;
      }
      if (Clock::now() >= until) {
        return ::testing::AssertionFailure() << "no " << what << " in the log: " << out_ << err_;
      }
      Pump(std::chrono::milliseconds(100));
    }
    return ::testing::AssertionSuccess();
  }

  // Reads what the pipes hold, waiting up to `limit` for the first bytes.
  void Pump(std::chrono::milliseconds limit) {
    if (!agent_) return;
    pollfd fds[2];
    std::string* into[2];
    bool* open[2];
    nfds_t n = 0;
    if (out_open_) {
      fds[n] = {agent_->StdoutFd(), POLLIN, 0};
      into[n] = &out_;
      open[n++] = &out_open_;
    }
    if (err_open_) {
      fds[n] = {agent_->StderrFd(), POLLIN, 0};
      into[n] = &err_;
      open[n++] = &err_open_;
    }
    if (n == 0 || ::poll(fds, n, static_cast<int>(limit.count())) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        into[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        *open[i] = false;
      }
    }
  }

  testutil::TempDir tmp_;
  std::unique_ptr<base::Process> agent_;
  std::string out_, err_;
  bool out_open_ = false, err_open_ = false;
  std::string addr_;
  std::vector<std::string> env_;
  std::vector<std::string> prefix_;
};

}  // namespace pylar::agent::testing
