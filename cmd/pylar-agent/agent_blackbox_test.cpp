// Runs the built pylar-agent binary as a user would and talks to its API.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <zlib.h>

#include "cmd/pylar-agent/agent_harness.h"
#include "internal/testutil/raw_http.h"

namespace {

namespace testutil = pylar::testutil;

using namespace std::chrono_literals;
using pylar::agent::testing::AgentHarness;

// Each test gets its own AgentHarness, and SetUp stops the test at once if the harness did not
// come up Ok.
class AgentBlackBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.Ok()); }

  // The agent's peak resident memory so far, in KiB.
  long PeakKiB() {
    // Reads the VmHWM line of the agent's /proc status file, which Linux reports in kB. substr(6)
    // drops the "VmHWM:" label, and stol skips the leading blanks and stops before " kB". If no
    // such line is found, the result is -1.
    std::ifstream in("/proc/" + std::to_string(agent_.Process().Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  AgentHarness agent_;
};

// ordered_json keeps fields in the order the agent sent them, so comparing this vector checks both
// which keys are present and their order.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(AgentBlackBoxTest, ServesHealthAndStatusAndStopsCleanlyOnInterrupt) {
  // Port 0 lets the OS choose a free port. The 50ms status poll makes the first mc300 reading
  // arrive soon after start.
  agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\npoll:\n  status: 50ms\n");
  ASSERT_TRUE(agent_.StartListening());
  EXPECT_NE(agent_.Log().find("msg=starting version=20260914-v1 host=foreground pylar_id=pylar-dev "
                      "mc300_mode=mock"),
            std::string::npos)
      << agent_.Log();
  EXPECT_NE(agent_.Log().find("msg=\"MC300 is MOCKED - readings are synthetic, not from hardware\""),
            std::string::npos);

  auto c = agent_.Client();
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  auto h = nlohmann::ordered_json::parse(health->body);
  EXPECT_EQ(Keys(h), (std::vector<std::string>{"ok", "uptime_sec", "version"}));
  EXPECT_EQ(h["version"], "20260914-v1");
  // Every JSON body is expected to end with a newline.
  EXPECT_EQ(health->body.back(), '\n');

  // Wait for the first status poll to show up.
  const auto s = agent_.GetJsonWhen("/status", [](const auto& s) { return s["mc300"]["healthy"] == true; });
  // The exact key order of /status is part of what is checked, not just which keys are present.
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"pylar_id", "at", "mc300", "novastar", "host",
                                               "alerts", "carrier", "relay_board", "camera"}));
  EXPECT_EQ(s["pylar_id"], "pylar-dev");
  EXPECT_EQ(s["mc300"]["mode"], "mock");
  EXPECT_EQ(s["mc300"]["healthy"], true);
  EXPECT_TRUE(s["mc300"]["sensors"]["temperature_c"].is_array());
  EXPECT_TRUE(s["alerts"].is_array());
  EXPECT_TRUE(s["novastar"]["controllers"].is_null());
  EXPECT_EQ(s["relay_board"]["present"], false);

  auto missing = c.Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // /status is GET-only, so a POST must be answered with 405 and an Allow header that names GET.
  auto wrong = c.Post("/status", "", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 405);
  EXPECT_NE(wrong->get_header_value("Allow").find("GET"), std::string::npos);

  // After a clean stop the exit code must be 0, stderr must be empty, and the log must contain the
  // shutdown message.
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_NE(end.out.find("msg=\"shutting down\""), std::string::npos);
}

TEST_F(AgentBlackBoxTest, RefusedConfigurationEndsWithOneLine) {
  // The second key is not one the agent knows, so parsing must fail with exit 1.
  agent_.WriteConfig("pylar_id: cabinet-7\nplatfrom: {}\n");
  auto r = agent_.Run({"-config", "agent.yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("pylar-agent: parse config agent.yaml: ", 0), 0u) << r.err;
  // Exactly one newline means the whole refusal fits on a single stderr line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(AgentBlackBoxTest, WarnsOnceWhenControlRoutesHaveNoToken) {
  // The board's port does not exist: its writes fail, and nothing under
  // /dev is created.
  agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\nrelay_board:\n  enabled: true\n  port: " +
                     agent_.Join("ttyUSB9") + "\n  aging:\n    enabled: true\n");
  ASSERT_TRUE(agent_.StartListening());
  auto end = agent_.Stop();
  EXPECT_EQ(end.code, 0) << end.err;
  // The second find starts one past the first hit, so a match there would mean the warning was
  // logged twice.
  const std::string warning = "msg=\"manufacturing_test.control_token is empty";
  auto first = end.out.find(warning);
  ASSERT_NE(first, std::string::npos) << end.out;
  EXPECT_EQ(end.out.find(warning, first + 1), std::string::npos);
  EXPECT_EQ(end.out.find("cannot drive it yet"), std::string::npos);
}

TEST_F(AgentBlackBoxTest, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The first case shows that -version wins over a service action given with it: only the version
  // is printed, with exit 0.
  const Case cases[] = {
      {{"-version", "-service", "install"}, 0, "20260914-v1\n", ""},
      {{"--service=status"}, 1, "", "pylar-agent: service action \"status\" is only supported on Windows\n"},
      {{"mc300"}, 1, "", "pylar-agent: mc300 diagnostic command required: probe, capture, or replay\n"},
      {{"mc300", "bogus"}, 1, "",
       "pylar-agent: unknown mc300 diagnostic command \"bogus\": use probe, capture, scan, or replay\n"},
  };
  for (const auto& c : cases) {
    auto r = agent_.Run(c.args);
    EXPECT_EQ(r.code, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// An unknown flag exits with 2, not 1, and stderr starts with the flag error and goes on to list
// the usage, including the -version help text.
TEST_F(AgentBlackBoxTest, UndefinedFlagPrintsUsageAndExitsTwo) {
  auto r = agent_.Run({"-bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("print version and exit"), std::string::npos);
}

// 64 MiB of zeros, gzip-compressed: about 64 KiB on the wire.
std::string GzipBomb() {
  // windowBits 16+15 asks zlib for a gzip wrapper with a 32 KiB window. Level 9 and memLevel 9
  // give the best compression of the zeros.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  // This 1 MiB buffer is fed in 64 times, so 64 MiB goes in.
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  for (int i = 0; i < 64; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    // Only the last pass finishes the gzip stream; earlier passes leave it open so the whole
    // output is one member.
    const int flush = i == 63 ? Z_FINISH : Z_NO_FLUSH;
    // This drains output until deflate leaves the buffer partly empty, which means it has nothing
    // more pending for this input.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// Compressed and oversized bodies are refused whatever the path, without
// being inflated or kept: the agent's peak memory stays where it was.
TEST_F(AgentBlackBoxTest, RefusesCompressedAndOversizedBodiesWithoutGrowing) {
  agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\n");
  ASSERT_TRUE(agent_.StartListening());
  const std::string bomb = GzipBomb();
  const std::string block(1 << 20, 'x');
  // The baseline is taken after start-up, so only growth caused by the refused bodies counts.
  const long before = PeakKiB();
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
    int status;
  };
  // Gzip must be refused with 415 whether or not the route exists. 104857600 bytes (100 MiB), sent
  // by length or by chunks, must get 413.
  const Case cases[] = {
      {"gzip on a route", "POST /diagnostics/novastar/module-presence HTTP/1.1\r\nHost: 127.0.0.1\r\n"
       "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n", false, 415},
      {"gzip on no route", "POST /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n"
       "Content-Length: " + std::to_string(bomb.size()) + "\r\n\r\n", false, 415},
      {"100 MB by length", "POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n", false, 413},
      {"100 MB chunked", "POST /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, 413},
  };
  // Three rounds make any per-request buffering add up, so it would show in the peak.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      testutil::RawConn conn(agent_.Port());
      ASSERT_TRUE(conn.Send(c.head)) << c.name;
      std::optional<testutil::RawConn::Answer> a;
      if (c.chunked) {
        // Refused only once it has all come, and never kept.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(conn.Send("100000\r\n" + block + "\r\n")) << c.name;
        // The zero-length chunk ends the chunked body.
        conn.Send("0\r\n\r\n");
        a = conn.Read();
      } else {
        // Refused as soon as the header fields are in; the body then finds
        // the connection closed.
        a = conn.Read();
        // Sends are attempted only after the answer has been read. The loop ends at the first
        // failed Send, once the agent has closed the connection.
        const std::string& body = c.status == 415 ? bomb : block;
        for (int i = 0; i < 100 && conn.Send(body); ++i) {
        }
      }
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->status, c.status) << c.name;
    }
  }
  // 8 * 1024 KiB is 8 MiB, well below even one 64 MiB inflation or 100 MiB of kept body.
  EXPECT_LT(PeakKiB() - before, 8 * 1024) << "peak went from " << before << " KiB";
  auto health = agent_.Client().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// Clients that send slowly or not at all hold no part of the API.
TEST_F(AgentBlackBoxTest, SlowAndIdleClientsDoNotBlockHealthz) {
  agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\n");
  ASSERT_TRUE(agent_.StartListening());
  std::vector<testutil::RawConn> idle;
  // 500 connections are opened and never send a byte.
  for (int i = 0; i < 500; ++i) idle.emplace_back(agent_.Port());
  std::vector<testutil::RawConn> slow;
  for (int i = 0; i < 8; ++i) slow.emplace_back(agent_.Port());
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Ten rounds send the first 10 bytes ("GET /healt") one at a time, so the slow clients never
  // finish their request line.
  for (std::size_t at = 0; at < 10; ++at) {
    for (auto& c : slow) c.Send(request.substr(at, 1));
    testutil::RawConn fresh(agent_.Port());
    ASSERT_TRUE(fresh.Send(request));
    // Each round, a new connection must get its 200 within 2 s while the idle and slow ones are
    // still open.
    auto a = fresh.Read(2s);
    ASSERT_TRUE(a) << "round " << at;
    EXPECT_EQ(a->status, 200);
  }
}

// An outside SIGUSR1 changes nothing; SIGTERM still ends the run cleanly.
TEST_F(AgentBlackBoxTest, UserSignalThenTerminateEndsTheRun) {
  agent_.WriteConfig("api:\n  listen: 127.0.0.1:0\n");
  ASSERT_TRUE(agent_.StartListening());
  // SIGUSR1 is sent twice, and /healthz must then still answer 200, so the signal neither ended
  // nor stalled the agent.
  ASSERT_TRUE(agent_.Process().Signal(SIGUSR1).has_value());
  ASSERT_TRUE(agent_.Process().Signal(SIGUSR1).has_value());
  auto health = agent_.Client().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Here the run ends by SIGTERM, and it must still exit 0 and log its shutdown.
  auto end = agent_.Stop(SIGTERM);
  EXPECT_EQ(end.code, 0) << end.out;
  EXPECT_NE(end.out.find("msg=\"shutting down\""), std::string::npos);
}

// A configuration that is no small regular file ends start-up at once.
TEST_F(AgentBlackBoxTest, ConfigurationThatIsNoSmallFileIsRefusedAtOnce) {
  // Opening a FIFO for reading blocks while there is no writer, so the agent has to refuse it
  // without reading it.
  ASSERT_EQ(::mkfifo(agent_.Join("fifo.yaml").c_str(), 0600), 0);
  // 2 << 20 is 2097152 bytes of '#', plus the first line, which is over the 1 MiB limit.
  agent_.Write("big.yaml", "pylar_id: x\n" + std::string(2 << 20, '#'));
  struct Case {
    std::string path;
    std::string err;
  };
  // /dev/zero is a device that never ends a read; it must be refused as not a regular file.
  const Case cases[] = {
      {"fifo.yaml", "pylar-agent: read config fifo.yaml: not a regular file\n"},
      {"/dev/zero", "pylar-agent: read config /dev/zero: not a regular file\n"},
      {"big.yaml", "pylar-agent: read config big.yaml: larger than 1 MiB\n"},
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = agent_.Run({"-config", c.path});
    EXPECT_EQ(r.code, 1) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    // Each refusal must come within 5 s, which shows the agent neither hung on the open nor read
    // without end.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.path;
  }
}

}  // namespace
