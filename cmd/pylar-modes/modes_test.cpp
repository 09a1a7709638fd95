// The mode transitions, the API handlers, the agent calls and the render
// loop against a fake agent on 127.0.0.1 and a fake player socket.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "cmd/pylar-modes/api.h"
#include "cmd/pylar-modes/app.h"
#include "cmd/pylar-modes/devices_test_util.h"
#include "cmd/pylar-modes/line_records.h"
#include "cmd/pylar-modes/render_loop.h"
#include "cmd/pylar-modes/server.h"
#include "cmd/pylar-modes/test_helpers.h"
#include "cmd/pylar-modes/test_status.h"
#include "internal/base/base64.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/thread_limit.h"

namespace pylar::modes {
namespace {

using namespace std::chrono_literals;
using fakes::CapturedLog;
using fakes::FakeAgent;
using fakes::FakePlayer;
namespace fs = std::filesystem;

// Reads the whole file into a string; a file that cannot be opened gives an empty string, which
// the screen and preview checks then fail to match.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a status answer from a healthy snapshot with the door reading set to 1 (open) or 0
// (closed). The status is copied into a new shared object before the door is changed, so the
// snapshot's original status is left as it was. With healthy false, a "timeout" failure is
// recorded on the MC300 side; the lease tests use that to show an unhealthy door is sent as
// closed.
std::string DoorStatus(bool open, bool healthy = true) {
  const base::Time now = std::chrono::system_clock::now();
  core::Snapshot s = fakes::HealthySnapshot(now);
  auto st = std::make_shared<mc300::Status>(*s.MC300.Status);
  st->Door = {fakes::R(open ? 1 : 0)};
  s.MC300.Status = st;
  if (!healthy) s.MC300.RecordFailure(now, "timeout");
  return fakes::StatusOf(s, now);
}

// Builds a manufacturing-test document with one PASS row. An empty result leaves the "result" key
// out. For example, TestDoc(true, "RUNNING", "7") gives local_run_id "7", running true and result
// "RUNNING". The pass-hold tests compare run ids to tell an earlier run's PASS from the started
// one's.
std::string TestDoc(bool running, std::string_view result, std::string_view run_id = "1") {
  std::string doc = "{\"schema_version\":1,\"local_run_id\":\"" + std::string(run_id) +
                    "\",\"running\":" + (running ? "true" : "false") +
                    ",\"phase\":\"x\",\"rows\":[{\"id\":\"a\",\"label\":\"Door\",\"state\":\"PASS\"}]";
  // Only a non-empty result is written, so callers can leave result out by passing "".
  if (!result.empty()) doc += ",\"result\":\"" + std::string(result) + "\"";
  return doc + "}";
}

// Drives one app directly against a local agent and player socket. The wall and monotonic clocks
// both come from now_, so each test moves time by hand and no step depends on real sleeping.
class ModesTest : public ::testing::Test {
 protected:
  ModesTest() {
    // Runs background work inline, so the agent calls a handler starts are finished, and counted,
    // by the time it returns.
    a_.spawn = [](std::function<void()> f) { f(); };
    a_.now = [this] { return now_; };
    a_.clock = [this] { return mono(now_); };
    // The rasteriser writes nothing and reports false without an error, so the tests check the
    // written SVG screens.
    a_.rasterize = [](const std::string&, const std::string&) -> base::Result<bool> {
      return false;
    };
    // The door-recording controller starts disabled; tests switch it on and give it a recorder as
    // they need.
    a_.doorRecording = std::make_unique<doorRecordingController>(log_.log());
    // Default agent answers: leases and presence requests are accepted, and the door reads closed.
    // Tests replace a route to change one answer.
    agent_.Route("POST /aging/relay-board", FakeAgent::Answer{200, "{\"accepted\":true}"});
    agent_.Route("POST /diagnostics/novastar/module-presence",
                 FakeAgent::Answer{202, "{\"accepted\":true}"});
    agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(false)});
  }

  // The door_open values of the lease renewals so far.
  std::vector<std::string> Leases() {
    // Lease bodies are returned in the order the agent received them, so back() is the newest
    // renewal.
    std::vector<std::string> out;
    for (auto& r : agent_.RequestsTo("POST /aging/relay-board")) out.push_back(r.body);
    return out;
  }

  // Screens alternate between mode-0.svg and mode-1.svg by the parity of generation. For example,
  // generation 3 reads mode-1.svg, which is the screen drawn last.
  std::string LastScreen() { return ReadAll(tmp_.Join("mode-" + std::to_string(a_.generation % 2) + ".svg")); }

  testutil::TempDir tmp_;
  CapturedLog log_;
  FakeAgent agent_;
  FakePlayer player_{tmp_.Join("mpv.sock")};
  // tmp_ and agent_ are declared above, so the run directory and agent URL exist when the app is
  // built. The empty token means calls carry no token header.
  app a_{agent_.URL(), tmp_.path(), tmp_.Join("mpv.sock"), tmp_.Join("playlist.txt"), "", log_.log()};
  // A fixed start time keeps every interval in the tests exact.
  base::Time now_ = base::Time(std::chrono::seconds(1'800'000'000));
  // The steps of the wall clock so far, which the monotonic clock does not take.
  base::Duration wallStep_{};
  // Monotonic time is wall time minus every step taken so far. For example, after
  // stepWallClock(-2h) and then now_ += 14s, wall time has gone back by about two hours but mono
  // has moved forward 14 s.
  monoTime mono(base::Time wall) const { return monoTime((wall - wallStep_).time_since_epoch()); }
  void stepWallClock(base::Duration d) {
    now_ += d;
    wallStep_ += d;
  }
  // The loop is declared after the app and the clock members it uses, so they are constructed
  // before it.
  renderLoop loop_{a_};
};

TEST_F(ModesTest, StateAtStart) {
  // A fresh app is in normal mode with aging number 1 and door recording off. The enabled flag in
  // the answer follows the controller's field directly.
  const apiAnswer s = getState(a_);
  EXPECT_EQ(s.Status, 200);
  EXPECT_EQ(s.Body,
            "{\"mode\":\"normal\",\"aging_mode\":1,\"door_recording_enabled\":false,"
            "\"door_recording\":false}\n");
  a_.doorRecording->enabled = true;
  EXPECT_NE(getState(a_).Body.find("\"door_recording_enabled\":true"), std::string::npos);
}

TEST_F(ModesTest, GestureTable) {
  // A missing seconds value and a non-numeric one are both refused with 400 and a plain-text
  // reason.
  EXPECT_EQ(postGesture(a_, std::nullopt).Status, 400);
  const apiAnswer bad = postGesture(a_, "abc");
  EXPECT_EQ(bad.Status, 400);
  EXPECT_EQ(bad.Body, "invalid seconds\n");
  EXPECT_EQ(bad.ContentType, "text/plain; charset=utf-8");

  // One press and the mode and aging number expected after it, applied in order to the same app.
  struct Step {
    const char* seconds;
    const char* mode;
    int aging;
  };
  // Trace: in normal, 2 s and 4.9 s change nothing. 0.5 s enters aging 1, and further short
  // presses step to 2, then 3 (-3 counts as short), then wrap back to 1. 2.5 s stays in aging, 3 s
  // returns to normal, and 7 s leaves aging again.
  const Step steps[] = {
      {"2", "normal", 1},  {"4.9", "normal", 1}, {"0.5", "aging", 1}, {"0.5", "aging", 2},
      {"-3", "aging", 3},  {"0.5", "aging", 1},  {"2.5", "aging", 1}, {"3", "normal", 1},
      {"0.2", "aging", 1}, {"7", "normal", 1},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(postGesture(a_, s.seconds).Status, 204) << s.seconds;
    const modeState m = a_.currentMode();
    EXPECT_EQ(m.Mode, s.mode) << s.seconds;
    EXPECT_EQ(m.Aging, s.aging) << s.seconds;
  }
}

TEST_F(ModesTest, TestingGestures) {
  // Trace: 5 s in normal enters testing with aging 0. A short press stays in testing and sends no
  // cancel. A 3 s press cancels the run and returns to normal.
  agent_.Route("POST /manufacturing-test/start", FakeAgent::Answer{202, TestDoc(true, "RUNNING")});
  agent_.Route("POST /manufacturing-test/cancel", FakeAgent::Answer{202, "{\"accepted\":true}"});
  EXPECT_EQ(postGesture(a_, "5").Status, 204);
  EXPECT_EQ(a_.currentMode().Mode, "testing");
  EXPECT_EQ(a_.currentMode().Aging, 0);
  EXPECT_EQ(postGesture(a_, "0.5").Status, 204);
  EXPECT_EQ(a_.currentMode().Mode, "testing");
  EXPECT_TRUE(agent_.RequestsTo("POST /manufacturing-test/cancel").empty());
  EXPECT_EQ(postGesture(a_, "3").Status, 204);
  EXPECT_EQ(a_.currentMode().Mode, "normal");
  ASSERT_EQ(agent_.RequestsTo("POST /manufacturing-test/cancel").size(), 1u);
  // The cancel went out before the return to normal renewed the lease.
  const auto all = agent_.Requests();
  // Finds the index of the cancel and of the last lease request in the agent's arrival order. The
  // cancel must come before the lease renewed by the return to normal.
  std::size_t cancel = 0, last_lease = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/manufacturing-test/cancel") cancel = i;
    if (all[i].path == "/aging/relay-board") last_lease = i;
  }
  EXPECT_LT(cancel, last_lease);
}

TEST_F(ModesTest, RefusedTestStartKeepsTesting) {
  agent_.Route("POST /manufacturing-test/start",
               FakeAgent::Answer{409, "{\"error\":\"run in progress\"}\n"});
  // A refused start leaves the app in testing: the handler answers 502 quoting the agent's status
  // and its body, including the body's own trailing newline, and the mode stays testing.
  const apiAnswer r = postModeTesting(a_);
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.Body, "agent returned 409 Conflict: {\"error\":\"run in progress\"}\n\n");
  // The first 33 characters cover the mode and aging_mode keys, which is all this check needs.
  EXPECT_EQ(getState(a_).Body.substr(0, 33), "{\"mode\":\"testing\",\"aging_mode\":0,");

  // No test routes at all: the router's 404 and its body.
  const apiAnswer missing = postGesture(a_, "5");
  // In testing, a 5 s press leaves rather than starting again; enterNormal then makes sure the
  // next start comes from normal mode.
  EXPECT_EQ(missing.Status, 204);  // in testing a long press leaves
  a_.enterNormal();
  // The body of a plain-text 404 is quoted the same way as a JSON refusal.
  agent_.Route("POST /manufacturing-test/start", FakeAgent::Answer{404, "404 page not found\n", "text/plain"});
  EXPECT_EQ(postModeTesting(a_).Body, "agent returned 404 Not Found: 404 page not found\n\n");
}

TEST_F(ModesTest, AgentAnswersAreReadUpToOneMiB) {
  // A refusal's body is quoted by its first 1024 bytes only.
  const std::string refusal = std::string(1024, 'r') + std::string(63 << 10, 'x');
  agent_.Route("POST /manufacturing-test/start", FakeAgent::Answer{409, refusal, "text/plain"});
  const apiAnswer r = postModeTesting(a_);
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.Body, "agent returned 409 Conflict: " + std::string(1024, 'r') + "\n");

  struct Case {
    std::size_t size;
    bool read;
  };
  // The boundary cases: exactly kMaxAgentAnswerBytes is read in full; one byte more, or 8 MiB,
  // fails. The error names the request the way the hostile agent test expects it in the log.
  for (const Case c : {Case{kMaxAgentAnswerBytes, true}, Case{kMaxAgentAnswerBytes + 1, false},
                       Case{8 << 20, false}}) {
    agent_.Route("GET /big", FakeAgent::Answer{200, std::string(c.size, 'b')});
    auto got = a_.client.Do({.Path = "/big"});
    ASSERT_EQ(got.has_value(), c.read) << c.size;
    if (c.read) {
      EXPECT_EQ(got->Body.size(), c.size);
    } else {
      EXPECT_EQ(got.error().Message(),
                "Get \"" + agent_.URL() + "/big\": agent answer larger than 1 MiB");
    }
  }
}

TEST_F(ModesTest, TestStartSendsTheTokenAndAnEmptyBody) {
  // A second app with a token, so token headers can be compared with a_, which has none.
  app a(agent_.URL(), tmp_.path(), tmp_.Join("mpv.sock"), tmp_.Join("playlist.txt"), "s3cret",
        log_.log());
  a.spawn = [](std::function<void()> f) { f(); };
  agent_.Route("POST /manufacturing-test/start", FakeAgent::Answer{202, TestDoc(true, "RUNNING")});
  ASSERT_TRUE(a.enterTesting().has_value());
  const auto start = agent_.RequestsTo("POST /manufacturing-test/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].token, "s3cret");
  // The start request carries the token and a Content-Length of 0 with no body. The single lease
  // renewal sent on entering testing reports the door closed, as JSON with the token.
  EXPECT_EQ(start[0].contentLength, "0");
  const auto lease = agent_.RequestsTo("POST /aging/relay-board");
  ASSERT_EQ(lease.size(), 1u);
  EXPECT_EQ(lease[0].body, "{\"door_open\":false}");
  EXPECT_EQ(lease[0].contentType, "application/json");
  EXPECT_EQ(lease[0].token, "s3cret");
  a.requestModulePresence();
  // The presence request carries no token header even though this app has one.
  EXPECT_FALSE(agent_.RequestsTo("POST /diagnostics/novastar/module-presence").back().hasToken);

  // Without a token no call carries the header.
  agent_.Clear();
  // On a_, no request in a full testing-to-aging sequence carries the header.
  ASSERT_TRUE(a_.enterTesting().has_value());
  a_.enterAging(1);
  for (const auto& r : agent_.Requests()) EXPECT_FALSE(r.hasToken) << r.path;
}

TEST_F(ModesTest, AgingRequestsAndPresence) {
  // Aging numbers 7, 0, a missing value and "x" all fall back to 1; only 2 and 3 are taken as
  // given.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {"7", 1}, {"0", 1}, {std::nullopt, 1}, {"x", 1}, {"2", 2}, {"3", 3}};
  for (const auto& [mode, want] : cases) {
    a_.enterNormal();
    EXPECT_EQ(postModeAging(a_, mode).Status, 204);
    EXPECT_EQ(a_.currentMode().Aging, want);
  }
  a_.enterNormal();
  agent_.Clear();
  postModeAging(a_, "1");
  postModeAging(a_, "2");
  // Going from aging 1 to aging 2 sends no second presence request; only the entry from normal
  // sent one.
  EXPECT_EQ(agent_.RequestsTo("POST /diagnostics/novastar/module-presence").size(), 1u);
  EXPECT_EQ(a_.currentMode().Aging, 2);
}

TEST_F(ModesTest, AgentClientFollowsNoRedirect) {
  agent_.Route("GET /status", [&](const FakeAgent::Request&) {
    return FakeAgent::Answer{302, ""};
  });
  // A 302 is not followed. readStatus fails with the status line, and the route is asked only
  // once.
  auto st = a_.readStatus();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "agent status returned 302 Found");
  app broken("::not a url", tmp_.path(), tmp_.Join("mpv.sock"), tmp_.Join("p"), "", log_.log());
  // An unparsable agent URL fails before any request is made; only the message prefix, which names
  // the method and full URL, is checked.
  auto failed = broken.fetchTest();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message().rfind("Get \"::not a url/manufacturing-test\": ", 0), 0u)
      << failed.error().Message();
}

TEST_F(ModesTest, SerialSubmission) {
  agent_.Route("POST /manufacturing-test/start", FakeAgent::Answer{202, TestDoc(true, "RUNNING")});
  agent_.Route("POST /manufacturing-test/serial", [](const FakeAgent::Request& r) {
    if (r.body == "{\"serial\":\"12345678\"}") {
      return FakeAgent::Answer{200, "{\"serial\":\"12345678\",\"verified\":true}"};
    }
    return FakeAgent::Answer{409, "  {\"error\":\"serial already set\"}\n"};
  });
  a_.enterAging(1);
  (void)log_.Text();
  // Outside testing a serial goes nowhere and nothing is logged; log_.Text() was read just above,
  // so this checks only new output.
  a_.submitSerial("12345678");
  EXPECT_TRUE(agent_.RequestsTo("POST /manufacturing-test/serial").empty());
  EXPECT_EQ(log_.Text(), "");

  ASSERT_TRUE(a_.enterTesting().has_value());
  // In testing both serials are sent as JSON. The rejection log shows the agent's body with its
  // leading spaces and trailing newline removed.
  a_.submitSerial("12345678");
  a_.submitSerial("87654321");
  const auto sent = agent_.RequestsTo("POST /manufacturing-test/serial");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].contentType, "application/json");
  const std::string text = log_.Text();
  EXPECT_NE(text.find(" serial 12345678 stored and verified\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" serial 87654321 rejected: 409 Conflict {\"error\":\"serial already set\"}\n"),
            std::string::npos)
      << text;
}

TEST_F(ModesTest, LeaseFollowsTheDoorWhileAging) {
  // With the door open while aging, the first tick renews the lease with door_open true.
  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(true)});
  a_.enterAging(3);
  agent_.Clear();
  loop_.tick();
  EXPECT_EQ(Leases(), (std::vector<std::string>{"{\"door_open\":true}"}));
  now_ += 500ms;
  loop_.tick();
  // Renewals are at most one per second: 500 ms later nothing is sent, and a full second later one
  // more is.
  EXPECT_EQ(Leases().size(), 1u);  // at most one a second
  now_ += 500ms;
  loop_.tick();
  EXPECT_EQ(Leases().size(), 2u);

  // An unhealthy door reading and a failed status read are both sent as door closed.
  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(true, /*healthy=*/false)});
  now_ += 1s;
  loop_.tick();
  EXPECT_EQ(Leases().back(), "{\"door_open\":false}");

  agent_.Route("GET /status", FakeAgent::Answer{503, "{}"});
  now_ += 1s;
  loop_.tick();
  EXPECT_EQ(Leases().back(), "{\"door_open\":false}");

  // Leaving aging renews at once with the door closed, then the loop stops.
  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(true)});
  // Leaving aging renews at once with the door closed, even though the status still reads open;
  // later ticks send no more renewals.
  a_.enterNormal();
  const std::size_t after = Leases().size();
  EXPECT_EQ(Leases().back(), "{\"door_open\":false}");
  now_ += 2s;
  loop_.tick();
  EXPECT_EQ(Leases().size(), after);
  // A refresh that was already under way when aging ended sends "closed".
  a_.refreshAgingRelayLease();
  EXPECT_EQ(Leases().back(), "{\"door_open\":false}");
}

TEST_F(ModesTest, RenewalsAskedWhileOneIsOutDoNotWaitAndTheNewestFollows) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds every lease request inside the agent until release is set, so one renewal stays
  // outstanding.
  agent_.Route("POST /aging/relay-board", [&](const FakeAgent::Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return FakeAgent::Answer{200, "{\"accepted\":true}"};
  });
  std::thread first([&] { a_.renewAgingRelays(false); });
  ASSERT_TRUE(testutil::Eventually([&] { return Leases().size() == 1; }));
  // Both return while the first is still out; only the newer is sent.
  a_.renewAgingRelays(true);
  a_.renewAgingRelays(false);
  EXPECT_EQ(Leases().size(), 1u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(Leases(), (std::vector<std::string>{"{\"door_open\":false}", "{\"door_open\":false}"}));

  // A refresh that follows a departure from aging sends the door closed.
  agent_.Clear();
  {
    std::lock_guard lock(mu);
    release = false;
  }
  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(true)});
  a_.enterAging(1);
  // A renewal is held while the app is in aging with the door open. A refresh is queued behind it,
  // then the state is reset directly under a_.mu to a default modeState. The queued refresh, sent
  // after the release, must report the door closed.
  std::thread held([&] { a_.renewAgingRelays(false); });
  ASSERT_TRUE(testutil::Eventually([&] { return Leases().size() == 1; }));
  a_.refreshAgingRelayLease();
  {
    std::unique_lock lock(a_.mu);
    a_.state = modeState{};
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  held.join();
  EXPECT_EQ(Leases().back(), "{\"door_open\":false}");
}

TEST_F(ModesTest, PresenceRequestsEveryFiveSecondsWhileAging) {
  // Entering aging sends one presence request. Twenty 250 ms ticks make 5 s and bring exactly one
  // more.
  a_.enterAging(3);
  EXPECT_EQ(agent_.RequestsTo("POST /diagnostics/novastar/module-presence").size(), 1u);
  for (int i = 0; i < 20; ++i) {
    now_ += 250ms;
    loop_.tick();
  }
  EXPECT_EQ(agent_.RequestsTo("POST /diagnostics/novastar/module-presence").size(), 2u);
}

TEST_F(ModesTest, AgingBoardShowsAgentFailures) {
  a_.enterAging(1);
  // A 503 status draws AGENT UNAVAILABLE, with the detail wrapped over two text lines and the mode
  // header still drawn.
  agent_.Route("GET /status", FakeAgent::Answer{503, "{\"error\":\"x\"}"});
  loop_.tick();
  EXPECT_NE(LastScreen().find(">AGENT UNAVAILABLE</text>"), std::string::npos);
  // The detail is wider than the panel and wraps.
  EXPECT_NE(LastScreen().find(">agent status returned 503 Service</text>"), std::string::npos);
  EXPECT_NE(LastScreen().find(">Unavailable</text>"), std::string::npos);
  EXPECT_NE(LastScreen().find(">AGING MODE 1/3 INFO</text>"), std::string::npos);
  // A status with an empty mc300 list counts as invalid, not unavailable. Each redraw is preceded
  // by a 250 ms step.
  agent_.Route("GET /status", FakeAgent::Answer{200, "{\"mc300\":[]}"});
  now_ += 250ms;
  loop_.tick();
  EXPECT_NE(LastScreen().find(">INVALID STATUS</text>"), std::string::npos);
  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(false)});
  now_ += 250ms;
  loop_.tick();
  EXPECT_NE(LastScreen().find(">DOOR</text>"), std::string::npos);
  EXPECT_NE(LastScreen().find(">CLOSED</text>"), std::string::npos);
}

TEST_F(ModesTest, TestScreenAndPassHold) {
  agent_.Route("POST /manufacturing-test/start", FakeAgent::Answer{202, TestDoc(true, "RUNNING", "7")});
  ASSERT_TRUE(a_.enterTesting().has_value());
  // With no GET route, the agent's 404 is shown as the failure detail.
  loop_.tick();  // no GET /manufacturing-test route: the agent's 404
  EXPECT_NE(LastScreen().find(">AGENT UNAVAILABLE</text>"), std::string::npos);
  EXPECT_NE(LastScreen().find(">HTTP 404 Not Found</text>"), std::string::npos);

  std::string doc = TestDoc(true, "RUNNING", "7");
  agent_.Route("GET /manufacturing-test", [&](const FakeAgent::Request&) {
    return FakeAgent::Answer{200, doc};
  });
  now_ += 250ms;
  loop_.tick();
  EXPECT_NE(LastScreen().find(">TEST RUNNING</text>"), std::string::npos);
  doc = TestDoc(false, "PASS", "7");
  now_ += 250ms;
  loop_.tick();
  EXPECT_NE(LastScreen().find(">PASS</text>"), std::string::npos);
  // A PASS is held for 5 s. At exactly 5 s the app is still in testing; 250 ms later it returns to
  // normal without drawing another screen, so generation stays the same.
  now_ += 5s;
  loop_.tick();
  EXPECT_EQ(a_.currentMode().Mode, "testing");  // exactly 5 s is not more than 5 s
  const std::uint64_t drawn = a_.generation;
  now_ += 250ms;
  loop_.tick();
  EXPECT_EQ(a_.currentMode().Mode, "normal");
  EXPECT_EQ(a_.generation, drawn);  // left without drawing
}

TEST_F(ModesTest, PreviousRunsPassIsNotHeld) {
  // The agent refuses the start and still shows an earlier run's PASS.
  agent_.Route("POST /manufacturing-test/start", FakeAgent::Answer{409, "{\"error\":\"busy\"}"});
  agent_.Route("GET /manufacturing-test", FakeAgent::Answer{200, TestDoc(false, "PASS", "3")});
  // The start is refused, so the earlier run 3's PASS is never held. After 30 ticks (7.5 s) the
  // app is still in testing.
  EXPECT_FALSE(a_.enterTesting().has_value());
  for (int i = 0; i < 30; ++i) {
    loop_.tick();
    now_ += 250ms;
  }
  EXPECT_EQ(a_.currentMode().Mode, "testing");

  // A run whose start was accepted is held even when it finished before the
  // loop saw it running.
  a_.enterNormal();
  agent_.Route("POST /manufacturing-test/start", FakeAgent::Answer{202, TestDoc(true, "RUNNING", "4")});
  // Run 4's start was accepted, so its PASS_WITH_OVERRIDES is held and released even though no
  // tick saw it running. The loop stops as soon as normal is reached.
  agent_.Route("GET /manufacturing-test", FakeAgent::Answer{200, TestDoc(false, "PASS_WITH_OVERRIDES", "4")});
  ASSERT_TRUE(a_.enterTesting().has_value());
  for (int i = 0; i < 30 && a_.currentMode().Mode == "testing"; ++i) {
    loop_.tick();
    now_ += 250ms;
  }
  EXPECT_EQ(a_.currentMode().Mode, "normal");
}

TEST_F(ModesTest, LaterPassIsHeldAgainAfterAnEarlyExit) {
  std::string doc = TestDoc(true, "RUNNING", "1");
  agent_.Route("POST /manufacturing-test/start", [&](const FakeAgent::Request&) {
    return FakeAgent::Answer{202, doc};
  });
  agent_.Route("POST /manufacturing-test/cancel", FakeAgent::Answer{202, "{}"});
  agent_.Route("GET /manufacturing-test", [&](const FakeAgent::Request&) {
    return FakeAgent::Answer{200, doc};
  });
  ASSERT_TRUE(a_.enterTesting().has_value());
  loop_.tick();
  doc = TestDoc(false, "PASS", "1");
  now_ += 250ms;
  loop_.tick();
  now_ += 2s;
  loop_.tick();
  // The operator leaves run 1 about 2.25 s into its PASS hold. That must not count against run 2's
  // hold.
  postGesture(a_, "3");  // the operator leaves within 5 s
  now_ += 250ms;
  loop_.tick();

  doc = TestDoc(true, "RUNNING", "2");
  ASSERT_TRUE(a_.enterTesting().has_value());
  loop_.tick();
  doc = TestDoc(false, "PASS", "2");
  // Run 2's PASS is first seen at the first of these 21 ticks, and the last tick falls exactly 5 s
  // later, so the app stays in testing throughout. The tick after, at 5.25 s, returns it to
  // normal.
  for (int i = 0; i < 21; ++i) {
    now_ += 250ms;
    loop_.tick();
    ASSERT_EQ(a_.currentMode().Mode, "testing") << i;
  }
  now_ += 250ms;
  loop_.tick();
  EXPECT_EQ(a_.currentMode().Mode, "normal");
}

// Photo content that starts with the four header bytes these tests treat as a JPEG, followed by
// tail.
std::string Jpeg(std::string_view tail) { return std::string("\xff\xd8\xff\xe0", 4) + std::string(tail); }

TEST_F(ModesTest, TestPhotoIsStagedOnceAndRefreshed) {
  const std::string photo = tmp_.Join("frame.jpg");
  std::ofstream(photo) << Jpeg("one");
  testStatus st;
  // The last listed photo is the one staged, so old.jpg, which does not exist, is never read.
  st.Photos = {{tmp_.Join("old.jpg")}, {photo}};
  a_.stageTestPreview(st);
  // The first staging uses generation 1, and its parity names the file test-camera-preview-1.jpg.
  // The data URI is the base64 of the copied bytes.
  EXPECT_EQ(st.PreviewPath, tmp_.Join("test-camera-preview-1.jpg"));
  EXPECT_EQ(st.PreviewURI, "data:image/jpeg;base64," + base::Base64(Jpeg("one")));
  EXPECT_EQ(ReadAll(st.PreviewPath), Jpeg("one"));
  EXPECT_EQ(a_.previewGeneration, 1u);

  testStatus again = st;
  again.PreviewURI.clear();
  a_.stageTestPreview(again);
  // The same unchanged photo is not copied again: generation stays 1 and the cached URI is filled
  // back in.
  EXPECT_EQ(a_.previewGeneration, 1u);  // cached
  EXPECT_EQ(again.PreviewURI, st.PreviewURI);

  std::ofstream(photo) << Jpeg("two");
  // The modification time is moved 2 s forward so the rewritten file differs from the cached one
  // even if both writes fall within one clock tick.
  fs::last_write_time(photo, fs::last_write_time(photo) + 2s);
  testStatus newer;
  newer.Photos = {{photo}};
  a_.stageTestPreview(newer);
  EXPECT_EQ(newer.PreviewPath, tmp_.Join("test-camera-preview-0.jpg"));
  EXPECT_EQ(ReadAll(newer.PreviewPath), Jpeg("two"));

  fs::remove(newer.PreviewPath);
  testStatus gone;
  gone.Photos = {{photo}};
  a_.stageTestPreview(gone);
  // Removing the staged copy forces a restage of the same photo into the other file, bringing
  // generation to 3.
  EXPECT_EQ(gone.PreviewPath, tmp_.Join("test-camera-preview-1.jpg"));
  EXPECT_EQ(a_.previewGeneration, 3u);
}

TEST_F(ModesTest, UnsafeTestPhotosAreNotShown) {
  std::ofstream(tmp_.Join("real.jpg")) << Jpeg("x");
  fs::create_symlink(tmp_.Join("real.jpg"), tmp_.Join("link.jpg"));
  std::ofstream(tmp_.Join("text.jpg")) << "not a jpeg";
  std::ofstream(tmp_.Join("photo.png")) << Jpeg("x");
  fs::create_directory(tmp_.Join("dir.jpg"));
  std::ofstream(tmp_.Join("big.jpg")) << Jpeg(std::string(8 << 20, 'x'));
  // A symlink, content that is not a JPEG, a .png name, a directory, an 8 MiB photo and a missing
  // file all give an empty URI. Nothing is staged, so generation stays 0.
  for (const char* name : {"link.jpg", "text.jpg", "photo.png", "dir.jpg", "big.jpg", "none.jpg"}) {
    testStatus st;
    st.Photos = {{tmp_.Join(name)}};
    a_.stageTestPreview(st);
    EXPECT_EQ(st.PreviewURI, "") << name;
  }
  EXPECT_EQ(a_.previewGeneration, 0u);
}

// The running loop: idle in normal mode, a nudge draws the new mode's
// first screen, and the period goes on in aging.
TEST_F(ModesTest, RunningLoopWakesOnAModeChange) {
  // Running drives the loop on its own thread until Stop. Entering aging must wake it, so a
  // loadfile reaches the player without a tick from the test.
  testutil::Running running(loop_);
  a_.enterAging(3);
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& c : player_.Connections()) {
      if (c.find("\"loadfile\"") != std::string::npos) return true;
    }
    return false;
  }));
  running.Stop();
}

TEST(ServerTest, LoopbackListenAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1:8740", true}, {"127.9.0.1:1", true},  {"localhost:8740", true},
      {"[::1]:8740", true},     {"0.0.0.0:8740", false}, {":8740", false},
      {"10.0.0.5:8740", false}, {"[::]:8740", false},   {"example.com:80", false},
  };
  // Only loopback hosts and the name localhost count. Wildcard, empty, private and public hosts
  // are all refused.
  for (const auto& [listen, want] : cases) EXPECT_EQ(isLoopbackListen(listen), want) << listen;
}

}  // namespace
}  // namespace pylar::modes

namespace pylar::modes {
namespace {

// A recorder that notes what the door watch asks of it.
class notedRecorder : public doorVideoRecorder {
 public:
  // Running follows the last Start or Stop call, so the controller sees a clip as live only
  // between the two.
  bool Running() override { return running; }
  base::Status Start(const doorCameraSpec& spec) override {
    starts.push_back(spec);
    running = true;
    return {};
  }
  void Stop(std::string_view reason) override {
    stops.emplace_back(reason);
    running = false;
  }
  bool running = false;
  std::vector<doorCameraSpec> starts;
  std::vector<std::string> stops;
};

TEST_F(ModesTest, AStepOfTheWallClockMovesNoInterval) {
  auto r = std::make_unique<notedRecorder>();
  notedRecorder* rec = r.get();
  a_.doorRecording->recorder = std::move(r);
  a_.doorRecording->enabled = true;
  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(true)});
  // The door is open on the first tick, so recording starts.
  loop_.tick();
  ASSERT_EQ(rec->starts.size(), 1u);
  // The door closes; the wall clock is stepped back two hours, as at a boot
  // without a clock battery. The tail still ends 15 s later.
  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(false)});
  now_ += 500ms;
  // The close is seen at +0.5 s. After the wall clock is stepped back two hours, 14 s of monotonic
  // time leaves the 15 s tail running; one more second stops it.
  loop_.tick();
  stepWallClock(-2h);
  now_ += 14s;
  loop_.tick();
  EXPECT_TRUE(rec->stops.empty());
  now_ += 1s;
  loop_.tick();
  EXPECT_EQ(rec->stops, std::vector<std::string>{"door closed"});

  // The aging lease is renewed every second across a step either way.
  a_.enterAging(3);
  agent_.Clear();
  // The lease is renewed on the monotonic second, whatever the wall clock does. -2h plus 1 s still
  // renews; +2h plus 500 ms does not.
  loop_.tick();
  EXPECT_EQ(Leases().size(), 1u);
  stepWallClock(-2h);
  now_ += 1s;
  loop_.tick();
  EXPECT_EQ(Leases().size(), 2u);
  stepWallClock(2h);
  now_ += 500ms;
  loop_.tick();
  EXPECT_EQ(Leases().size(), 2u);
}

TEST_F(ModesTest, DoorWatchRecordsInNormalModeAndLeavingNormalStopsTheClip) {
  auto r = std::make_unique<notedRecorder>();
  notedRecorder* rec = r.get();
  a_.doorRecording->recorder = std::move(r);
  a_.doorRecording->enabled = true;
  // The controller reads the live mode from the app, so entering aging below is seen as a reason
  // to stop.
  a_.doorRecording->liveMode = [this] { return a_.currentMode().Mode; };
  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(true)});

  // The first poll starts a clip with the camera spec shown, and the state answer reports
  // recording.
  a_.monitorDoorRecording(mono(now_));
  ASSERT_EQ(rec->starts.size(), 1u);
  EXPECT_EQ(rec->starts[0].Device, "/dev/video0");
  EXPECT_EQ(rec->starts[0].Width, 1280);
  EXPECT_EQ(rec->starts[0].FPS, 25);
  EXPECT_NE(getState(a_).Body.find("\"door_recording\":true"), std::string::npos);

  // Polled at most every 500 ms: a closed door 100 ms later is not seen.
  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(false)});
  const auto polls = agent_.RequestsTo("GET /status").size();
  // Only 100 ms since the last poll, so the status is not read and the closed door stays unseen.
  a_.monitorDoorRecording(mono(now_ + 100ms));
  EXPECT_EQ(agent_.RequestsTo("GET /status").size(), polls);

  // A failed read stops the clip, and is logged at most every 30 s.
  agent_.Route("GET /status", FakeAgent::Answer{503, "busy"});
  // A failed read at 500 ms stops the clip. A second failure 500 ms later is not logged again,
  // because the log allows one line per 30 s.
  a_.monitorDoorRecording(mono(now_ + 500ms));
  EXPECT_EQ(rec->stops, std::vector<std::string>{"camera or door state unavailable"});
  a_.monitorDoorRecording(mono(now_ + 1000ms));
  const std::string text = log_.Text();
  const std::string line =
      "door recording status unavailable: agent status returned 503 Service Unavailable\n";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line));

  agent_.Route("GET /status", FakeAgent::Answer{200, DoorStatus(true)});
  // A good read with the door open starts a new clip. Entering aging stops it with its own reason,
  // and the state shows recording off.
  a_.monitorDoorRecording(mono(now_ + 1500ms));
  ASSERT_EQ(rec->starts.size(), 2u);
  a_.enterAging(1);
  EXPECT_EQ(rec->stops.back(), "entering aging mode");
  EXPECT_NE(getState(a_).Body.find("\"door_recording\":false"), std::string::npos);
}

}  // namespace
}  // namespace pylar::modes

namespace pylar::modes {
namespace {

using testutil::Eventually;

// A preview whose frames the test hands in.
class fakeCamera : public agingCameraHandle {
 public:
  // Blocks until a frame is queued or the camera is stopped. Queued frames are handed out in
  // order, even after a stop; an empty queue after a stop gives nullopt, which ends the reader.
  std::optional<std::string> nextFrame() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped || !frames.empty(); });
    if (frames.empty()) return std::nullopt;
    std::string f = frames.front();
    frames.erase(frames.begin());
    return f;
  }
  // Wakes any waiting reader, so a stop never leaves a frame reader blocked.
  base::Status stop() override {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
    return {};
  }
  void frame(const std::string& path) {
    std::lock_guard lock(mu);
    frames.push_back(path);
    cv.notify_all();
  }
  bool isStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;
  bool stopped = false;
};

class AgingCameraTest : public ModesTest {
 protected:
  AgingCameraTest() {
    // Each start records the mode, directory and reset it was given and returns a new camera, so
    // the tests can count restarts. onStart runs in the middle of a start.
    a_.startAgingCamera = [this](const agingCameraMode& m, const std::string& dir,
                                 agingCameraReset reset)
        -> base::Result<std::shared_ptr<agingCameraHandle>> {
      modes.push_back(m);
      dirs.push_back(dir);
      resets.push_back(reset);
      if (onStart) onStart();
      cameras.push_back(std::make_shared<fakeCamera>());
      return std::shared_ptr<agingCameraHandle>(cameras.back());
    };
    cam.Enabled = cam.Present = true;
    cam.Device = "/dev/video0";
    // Enters aging 1 first, because the tests below start the camera only while in aging.
    a_.enterAging(1);
  }
  ~AgingCameraTest() override {
    // Stops the camera and waits for every frame reader to finish, so no reader outlives the
    // fixture members it uses.
    a_.stopAgingCamera();
    Eventually([this] {
      std::lock_guard lock(a_.cameraMu);
      return a_.agingFrameReaders == 0;
    });
  }
  // The second element of the preview pair is the camera state: WAIT, OK or FAIL.
  std::string state() { return a_.agingCameraPreview().second; }

  agentStatus::cameraBlock cam;
  std::vector<agingCameraMode> modes;
  std::vector<std::string> dirs;
  std::vector<agingCameraReset> resets;
  std::vector<std::shared_ptr<fakeCamera>> cameras;
  std::function<void()> onStart;
};

TEST_F(AgingCameraTest, StatesFromWaitToOkToFail) {
  a_.ensureAgingCamera(cam);
  ASSERT_EQ(modes.size(), 1u);
  // Without a size or rate in the status, the camera mode defaults to 1280x720 at 25 fps, in the
  // aging-camera directory under the run directory.
  EXPECT_EQ(modes[0], (agingCameraMode{"/dev/video0", 1280, 720, 25}));
  EXPECT_EQ(dirs[0], tmp_.Join("aging-camera"));
  EXPECT_EQ(state(), "WAIT");
  now_ += 3s;
  EXPECT_EQ(state(), "WAIT");
  std::ofstream(tmp_.Join("f.jpg")) << "\xff\xd8jpeg";
  std::ofstream(tmp_.Join("empty.jpg"));
  // An empty file is skipped; only the JPEG that follows it turns the state to OK.
  cameras[0]->frame(tmp_.Join("empty.jpg"));  // skipped
  cameras[0]->frame(tmp_.Join("f.jpg"));
  ASSERT_TRUE(Eventually([&] { return state() == "OK"; }));
  EXPECT_EQ(a_.agingCameraPreview().first, "data:image/jpeg;base64," + base::Base64("\xff\xd8jpeg"));
  // The same mode keeps the camera; a board build is not a restart.
  a_.ensureAgingCamera(cam);
  EXPECT_EQ(modes.size(), 1u);
  // The frame arrived 3 s after the start. OK lasts exactly 5 s after it; 1 ms more gives FAIL and
  // drops the picture.
  now_ += 5s;
  EXPECT_EQ(state(), "OK");
  now_ += 1ms;
  EXPECT_EQ(a_.agingCameraPreview(), (std::pair<std::string, std::string>{"", "FAIL"}));
}

TEST_F(AgingCameraTest, NoFrameForTenSecondsIsAFailure) {
  a_.ensureAgingCamera(cam);
  // Until a first frame arrives, WAIT lasts up to 9999 ms; at 10 s it becomes FAIL.
  now_ += 9999ms;
  EXPECT_EQ(state(), "WAIT");
  now_ += 1ms;
  EXPECT_EQ(state(), "FAIL");
}

TEST_F(AgingCameraTest, PlantedLinkAsTheFrameDirectoryIsReplaced) {
  fs::create_directory(tmp_.Join("elsewhere"));
  fs::create_directory_symlink(tmp_.Join("elsewhere"), tmp_.Join("aging-camera"));
  // A symlink planted as the frame directory is replaced with a real directory, and the directory
  // it pointed at is left in place.
  a_.ensureAgingCamera(cam);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp_.Join("aging-camera"))));
  EXPECT_TRUE(fs::is_directory(tmp_.Join("elsewhere")));
}

TEST_F(AgingCameraTest, StatusDecidesWhetherAndHowItRuns) {
  cam.Present = false;
  // A camera that is not present is never started, and the state reads FAIL.
  a_.ensureAgingCamera(cam);
  EXPECT_TRUE(modes.empty());
  EXPECT_EQ(state(), "FAIL");

  cam.Present = true;
  cam.Width = 640;
  cam.Height = 480;
  cam.FrameRate = 15;
  a_.ensureAgingCamera(cam);
  ASSERT_EQ(modes.size(), 1u);
  // A new size stops the running camera and starts another.
  cam.Width = 800;
  a_.ensureAgingCamera(cam);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_TRUE(cameras[0]->isStopped());
  EXPECT_EQ(modes[1], (agingCameraMode{"/dev/video0", 800, 480, 15}));
  // A device that could pass for an option never reaches the preview.
  cam.Device = "-f";
  a_.ensureAgingCamera(cam);
  EXPECT_EQ(modes.size(), 2u);
  EXPECT_TRUE(cameras[1]->isStopped());
  EXPECT_NE(log_.Text().find("start aging camera preview: invalid camera configuration: \"-f\""),
            std::string::npos);
  // The preview ending by itself clears the fields.
  cam.Device = "/dev/video0";
  a_.ensureAgingCamera(cam);
  // The preview stopping by itself ends its reader, which clears agingCamera.
  cameras[2]->stop();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(a_.cameraMu);
    return a_.agingCamera == nullptr;
  }));
}

TEST_F(AgingCameraTest, ModeChangeWhileStartingAndLeavingAgingStopIt) {
  // Leaving aging during the start means the camera that was just started is stopped again at
  // once.
  onStart = [this] { a_.enterNormal(); };
  a_.ensureAgingCamera(cam);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_TRUE(cameras[0]->isStopped());
  EXPECT_EQ(state(), "FAIL");

  onStart = nullptr;
  a_.enterAging(2);
  a_.ensureAgingCamera(cam);
  EXPECT_EQ(state(), "WAIT");
  // Another aging number keeps the camera running; only normal mode stops it.
  a_.enterAging(3);  // another aging number keeps it
  EXPECT_FALSE(cameras[1]->isStopped());
  a_.enterNormal();
  EXPECT_TRUE(cameras[1]->isStopped());
  EXPECT_EQ(state(), "FAIL");
}

TEST_F(AgingCameraTest, ResetGoesToTheAgentWithTheToken) {
  app withToken{agent_.URL(), tmp_.path(), tmp_.Join("mpv.sock"), tmp_.Join("playlist.txt"),
                "secret", log_.log()};
  agent_.Route("POST /diagnostics/camera/reset",
               FakeAgent::Answer{404, "  manufacturing test is disabled\n"});
  // A refused reset reports the agent's status, with the body trimmed of surrounding whitespace,
  // and carries the token.
  auto st = withToken.requestCameraReset(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "agent camera reset returned 404 Not Found: manufacturing test is disabled");
  auto req = agent_.RequestsTo("POST /diagnostics/camera/reset");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].token, "secret");

  agent_.Route("POST /diagnostics/camera/reset", FakeAgent::Answer{202, "{}"});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  // Without a token the header is absent. A cancelled context fails the call.
  EXPECT_TRUE(a_.requestCameraReset(ctx));
  EXPECT_FALSE(agent_.RequestsTo("POST /diagnostics/camera/reset")[1].hasToken);
  cancel();
  EXPECT_FALSE(a_.requestCameraReset(ctx));
  // The preview's reset request is this one.
  a_.ensureAgingCamera(cam);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_TRUE(resets[0](base::Context::Background()));
}

// Starts an aging camera with no thread to spare for its frame reader; 0
// when the camera was stopped again, nothing of it recorded, and the
// refusal logged.
int StartAgingCameraWithTheReaderRefused(const std::string& runDir) {
  // Every outcome other than 0 returns its own code: 2 when threads cannot be limited, 3 when the
  // refusal was not logged, 4 when the camera kept running, 5 when the preview is not FAIL, 6 when
  // camera fields remain.
  CapturedLog log;
  app a{"http://127.0.0.1:1", runDir, runDir + "/mpv.sock", runDir + "/playlist.txt", "",
        log.log()};
  // Setting state directly enters aging without calling the agent, so no background work starts
  // before the limit.
  a.state.Mode = kAging;
  auto camera = std::make_shared<fakeCamera>();
  a.startAgingCamera = [&](const agingCameraMode&, const std::string&, agingCameraReset)
      -> base::Result<std::shared_ptr<agingCameraHandle>> { return camera; };
  agentStatus::cameraBlock cam;
  cam.Enabled = cam.Present = true;
  cam.Device = "/dev/video0";
  // Limits threads to the count already running, so the frame reader's thread cannot be created.
  if (!testutil::LimitThreads(testing::threadsNow())) return 2;
  a.ensureAgingCamera(cam);
  if (log.Text().find("start aging camera preview: start frame reader: start thread: resource "
                      "temporarily unavailable\n") == std::string::npos) {
    return 3;
  }
  if (!camera->isStopped()) return 4;
  if (a.agingCameraPreview() != std::pair<std::string, std::string>{"", "FAIL"}) return 5;
  std::lock_guard lock(a.cameraMu);
  if (a.agingCamera != nullptr || a.agingFrameReaders != 0) return 6;
  return 0;
}

// A frame reader the system refuses stops the camera it would have read,
// and the next board build tries again; nothing aborts.
TEST(AgingCameraDeathTest, RefusedFrameReaderStopsTheCamera) {
  // Limiting threads needs root, so the test is skipped without it.
  if (!testutil::CanLimitThreads()) GTEST_SKIP() << "needs root to run as a limited user";
  // Forked, not started anew, so that the run directory made here is also
  // removed here; this test has no threads of its own to lose.
  GTEST_FLAG_SET(death_test_style, "fast");
  testutil::TempDir tmp;
  // The limited user of the child looks into it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_TRUE(fs::create_directory(tmp.Join("aging-camera")));
  // std::_Exit ends the child before its copy of tmp is destroyed, so only the parent removes the
  // directory.
  EXPECT_EXIT(std::_Exit(StartAgingCameraWithTheReaderRefused(tmp.path())),
              ::testing::ExitedWithCode(0), "");
}

TEST(LineRecordTest, StructuredRecordsTakeTheLineLayout) {
  struct Case {
    std::string record, line;
  };
  // lineRecord drops the time, keeps the level, and shows the message unquoted unless it needs
  // escapes, then the remaining attributes. A line that is not a record passes through unchanged.
  const Case cases[] = {
      {"time=2026-12-16T22:15:27.123Z level=INFO msg=\"camera preview mode selected\" "
       "component=aging-camera width=1280 pixel_format=MJPG\n",
       "INFO camera preview mode selected component=aging-camera width=1280 pixel_format=MJPG\n"},
      {"time=2026-12-16T22:15:27.123Z level=WARN msg=\"capture failed; retrying\" "
       "err=\"exit status 1: no \\\"device\\\"\"\n",
       "WARN capture failed; retrying err=\"exit status 1: no \\\"device\\\"\"\n"},
      {"time=2026-12-16T22:15:27.123Z level=DEBUG msg=bare\n", "DEBUG bare\n"},
      {"time=2026-12-16T22:15:27.123Z level=ERROR msg=bare k=v\n", "ERROR bare k=v\n"},
      // A message that needs escapes stays quoted, so it stays one line.
      {"time=2026-12-16T22:15:27.123Z level=INFO msg=\"two\\nlines\"\n",
       "INFO \"two\\nlines\"\n"},
      {"not a record\n", "not a record\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(lineRecord(c.record), c.line) << c.record;

  CapturedLog log;
  // The logger writes a date and time, the level and the component, then the given attributes.
  lineRecordLogger(log.log()).Component("aging-camera").Info("stalled camera reset; reopening preview",
                                                              {{"device", "/dev/video0"}});
  EXPECT_TRUE(std::regex_match(
      log.Text(), std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO stalled "
                             "camera reset; reopening preview component=aging-camera "
                             "device=/dev/video0\n")));
}

TEST_F(AgingCameraTest, FramesOfTheSharedPreviewReachTheBoard) {
  // The preview streams from a fake v4l2-ctl that plays real MJPEG frames.
  const std::string bin = tmp_.Join("bin");
  fs::create_directories(bin);
  // The v4l2-ctl found first on PATH is the one in bin, which uses stream.mjpeg and the formats
  // file written below.
  fs::copy_file(fs::path(PYLAR_CAMERA_TESTDATA) / "fake-v4l2-ctl", fs::path(bin) / "v4l2-ctl");
  auto made = base::RunProgram(base::Context::Background(),
                               {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc=size=64x48:rate=5", "-frames:v", "10", "-f", "mjpeg",
                                "-y", bin + "/stream.mjpeg"});
  ASSERT_TRUE(made.status) << made.err;
  // One MJPG format at 1280x720 and 25 fps, so the preview selects that mode, as the log line
  // checks.
  std::ofstream(bin + "/formats") << "ioctl: VIDIOC_ENUM_FMT\n\tType: Video Capture\n\n"
                                     "\t[0]: 'MJPG' (Motion-JPEG, compressed)\n"
                                     "\t\tSize: Discrete 1280x720\n"
                                     "\t\t\tInterval: Discrete 0.040s (25.000 fps)\n";
  // PATH is saved before bin is put first, and restored once the camera is stopped.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  a_.startAgingCamera = cameraPreviewStarter(lineRecordLogger(log_.log()).Component("aging-camera"));
  cam.Device = "/dev/video7";
  a_.ensureAgingCamera(cam);
  EXPECT_EQ(state(), "WAIT");
  // The camera starts in WAIT and reaches OK once a real frame has been read through the preview.
  EXPECT_TRUE(Eventually([&] { return state() == "OK"; }));
  // The preview's records have the service's line layout.
  const std::string text = log_.Text();
  EXPECT_TRUE(std::regex_search(
      text, std::regex("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO "
                              "camera preview mode selected component=aging-camera width=1280 "
                              "height=720 fps=[0-9]+ pixel_format=MJPG\n")))
      << text;
  EXPECT_TRUE(a_.agingCameraPreview().first.starts_with("data:image/jpeg;base64,/9j/"));
  // After stopping, the state is FAIL.
  a_.stopAgingCamera();
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(state(), "FAIL");
}

}  // namespace
}  // namespace pylar::modes
