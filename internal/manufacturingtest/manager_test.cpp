/*
 * Tests the manufacturing-test manager by driving whole runs against fakes that share one
 * simulated Cabinet. Build gives the cabinet a weak pointer to the manager, so the fake MC300,
 * relay board and sending card can answer from the prompt the manager shows. Each output command
 * is logged in order, so tests can check the restore sequence at the end of a run. A test writes a
 * profile derived from kShortProfile, builds a manager, starts a run and polls Status until
 * Running is false, then inspects the result, rows, steps and commands. A death test runs each
 * case in a child process under a thread limit and checks that refused thread starts leave no
 * running test behind.
 */
#include "internal/manufacturingtest/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/manufacturingtest/status_document.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/thread_limit.h"

namespace pylar::manufacturingtest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::Eventually;

// A cabinet whose operator follows the prompts on the screen: the door is
// open while "OPEN DOOR" shows, the cabinet is knocked on at "HIT PYLAR",
// the sensors are covered and flashed when asked. The screens are dark
// while either power path is cut. Tests change the operator's habits.
struct Cabinet {
  // Guards `prompt` and `commands`; the atomic habits below are read and written without it.
  std::mutex mu;
  // Empty until Build sets it, so Prompt returns "" and the cabinet acts as if no prompt were
  // showing, which is the state during a recovery started by NewManager.
  std::function<std::string()> prompt;  // the manager's prompt
  std::vector<std::string> commands;     // every output command, in order

  // When set, the door reads closed even at the open-door prompt, so a run stalls at its first
  // door wait until it is cancelled or times out.
  std::atomic<bool> door_never_opens{false};
  // Empty means no extra prompt; DoorOpenedDuringClosedDoorStepFails sets it to the fan prompt to
  // open the door in the middle of a closed-door step.
  std::string door_opens_at;  // another prompt at which the door is open
  std::atomic<bool> fans_good{true};
  std::atomic<int> fan_percent{0};
  std::atomic<bool> heater_closed{true};
  std::atomic<bool> relay_cut{false};
  // The number of upcoming heater-closing commands that fail; each failure decrements it.
  std::atomic<int> heater_close_failures{0};
  std::atomic<bool> info_times_out{false};

  std::string Prompt() {
    std::lock_guard lock(mu);
    return prompt ? prompt() : std::string();
  }
  void Log(std::string c) {
    std::lock_guard lock(mu);
    commands.push_back(std::move(c));
  }
  std::vector<std::string> Commands() {
    std::lock_guard lock(mu);
    return commands;
  }
  // The screens answer only while the heater relay is closed and relay 2 is not cutting them; for
  // example, after "heater off manual" this stays false until a closing command succeeds.
  bool Lit() const { return heater_closed && !relay_cut; }
};

class FakeMC300 : public MC300 {
 public:
  explicit FakeMC300(std::shared_ptr<Cabinet> c) : c_(std::move(c)) {}
  base::Status SetFanDebugSpeed(const base::Context&, std::int32_t channel, std::int32_t percent) override {
    c_->Log("fan " + std::to_string(channel) + " " + std::to_string(percent));
    c_->fan_percent = percent;
    return {};
  }
  base::Status SetHeaterRelay(const base::Context&, bool status, bool manual) override {
    c_->Log(std::string("heater ") + (status ? "on" : "off") + (manual ? " manual" : ""));
    // A failing close is still logged but leaves heater_closed false, so the screens stay dark;
    // opening never fails.
    if (status && c_->heater_close_failures > 0) {
      --c_->heater_close_failures;
      return base::Fail(base::Error::New("heater relay not confirmed"));
    }
    c_->heater_closed = status;
    return {};
  }
  base::Result<mc300::Status> Status(const base::Context&) override {
    const std::string prompt = c_->Prompt();
    mc300::Status s;
    // The eight temperatures and the humidity are fixed valid readings, so only the door, the
    // vibration and the fans follow the prompt.
    for (int i = 0; i < 8; ++i) s.Temperature.push_back({20, true});
    s.Humidity = {{0.4f, true}};
    // The door is open only while the open-door prompt shows and door_never_opens is clear, or at
    // the one prompt named by door_opens_at.
    bool open = prompt == kPromptOpenDoor && !c_->door_never_opens;
    if (!c_->door_opens_at.empty() && prompt == c_->door_opens_at) open = true;
    s.Door = {{open ? 1.0f : 0.0f, true}};
    s.Vibration = {{prompt == kPromptHitPylar ? 1.0f : 0.0f, true}};
    // The fans report 5000 rpm and full PWM only while a nonzero debug speed is set and fans_good
    // holds; otherwise 800 rpm and 0.2, so the fan step depends on the "fan 0 100" command.
    const bool driven = c_->fan_percent > 0 && c_->fans_good;
    s.FanSpeed = {{driven ? 5000.0f : 800.0f, true}, {driven ? 5000.0f : 800.0f, true}};
    s.FanPWM = std::vector<float>{driven ? 1.0f : 0.2f, driven ? 1.0f : 0.2f};
    return s;
  }
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context&) override {
    // The client's own exchange limit, not the run's.
    if (c_->info_times_out) return base::Fail(base::Wrapf(base::DeadlineExceeded(), "mc300 exchange"));
    mc300::SystemInfo info;
    info.DeviceName = "M30";
    return info;
  }

 private:
  std::shared_ptr<Cabinet> c_;
};

class FakeRelays : public RelayBoard {
 public:
  explicit FakeRelays(std::shared_ptr<Cabinet> c) : c_(std::move(c)) {}
  base::Status Set(const base::Context&, int relay, bool on) override {
    c_->Log("relay " + std::to_string(relay) + (on ? " on" : " off"));
    // Relay 2 cuts the screens with its coil energised.
    if (relay == 2) c_->relay_cut = on;
    return {};
  }
  base::Result<std::array<bool, 4>> Status(const base::Context&) override {
    // Only the second slot reflects the cabinet (relay_cut); the other three are reported off.
    return std::array<bool, 4>{false, c_->relay_cut.load(), false, false};
  }

 private:
  std::shared_ptr<Cabinet> c_;
};

class FakeSending : public Sending {
 public:
  explicit FakeSending(std::shared_ptr<Cabinet> c) : c_(std::move(c)) {}
  base::Result<novastar::AmbientLight> AmbientLight(const base::Context&) override {
    // While the screens are dark the sending card fails here just as in Probe, so a cut power path
    // shows as an unanswering card.
    if (!c_->Lit()) return base::Fail(base::Error::New("sending card does not answer"));
    const std::string prompt = c_->Prompt();
    novastar::AmbientLight l;
    l.Valid = true;
    // The lux follows the prompt: 1000 at the flash prompt, 10 at the cover prompt and 300
    // otherwise, so the light thresholds can only be reached when the matching prompt is on
    // screen.
    l.Lux = prompt == kPromptFlashLight ? 1000 : prompt == kPromptCoverLight ? 10 : 300;
    return l;
  }
  std::string ID() const override { return "nova-1"; }
  base::Status Probe(const base::Context&) override {
    if (!c_->Lit()) return base::Fail(base::Error::New("sending card does not answer"));
    return {};
  }

 private:
  std::shared_ptr<Cabinet> c_;
};

class FakeCarrier : public Carrier {
 public:
  std::mutex mu;
  std::string serial;
  // The number of upcoming ReadSerial calls that fail; each failure decrements it.
  int read_failures = 0;
  // Runs inside ReplaceSerial after the length check and before the new serial is stored, outside
  // `mu`, so it can call back into the manager.
  std::function<void()> on_replace;

  base::Result<std::string> ReadSerial(const base::Context&) override {
    std::lock_guard lock(mu);
    if (read_failures > 0) {
      --read_failures;
      return base::Fail(base::Error::New("eeprom read failed"));
    }
    return serial;
  }
  base::Result<std::uint8_t> ReadWatchdogStatus(const base::Context&) override { return std::uint8_t{0x5}; }
  base::Status ReplaceSerial(const base::Context&, std::string_view s) override {
    // The length is checked before the hook and the store, so a seven-digit serial neither
    // triggers on_replace nor changes the stored serial.
    if (s.size() != 8) return base::Fail(base::Error::New("serial must be exactly 8 digits"));
    if (on_replace) on_replace();
    std::lock_guard lock(mu);
    serial = s;
    return {};
  }
};

class FakePreflight : public Preflight {
 public:
  // The RPi check's error; nullopt lets the check pass.
  std::optional<base::Error> rpi_error;
  CheckResult Commissioning(const base::Context&, base::Duration) override {
    // These values supply the "pylar-0001" detail that MainRoadPasses expects on the hostname row.
    return {{{"hostname", std::string("pylar-0001")}, {"mesh", std::string("ok")}}, std::nullopt};
  }
  CheckResult Modules(const base::Context&, int, int) override { return {{{"modules", std::int64_t{48}}}, {}}; }
  CheckResult Network(const base::Context&) override { return {{{"ok", true}}, {}}; }
  CheckResult NovaStar(const base::Context&, int, int, int) override { return {{{"sendings", std::int64_t{1}}}, {}}; }
  CheckResult Platform(const base::Context&) override { return {{{"ok", true}}, {}}; }
  CheckResult RPi(const base::Context&) override { return {{{"cpu", 12.5}}, rpi_error}; }
};

// A camera that writes one frame file per Start, or none.
class FakeCamera : public Camera, public CameraLastError {
 public:
  bool produce = true;
  bool close_on_stop = true;
  std::optional<base::Error> last;
  // Keeps the sending end from the last Start so that Stop, or a test directly, can close it.
  std::shared_ptr<base::Channel<std::string>> stream;

  base::Result<base::Receiver<std::string>> Start(const base::Context&, const std::string& dir, int) override {
    // With capacity one, the single TrySend of a frame path succeeds without a reader.
    auto [send, recv] = base::MakeChannel<std::string>(1);
    stream = send;
    if (produce) {
      const std::string path = dir + "/frame-0001.jpg";
      std::ofstream(path) << "jpeg";
      stream->TrySend(path);
    }
    return recv;
  }
  base::Status Stop() override {
    // With close_on_stop false the stream stays open after Stop, like a capture that never ends;
    // StuckCameraDoesNotHoldTheRunOpen closes it itself afterwards.
    if (stream && close_on_stop) stream->Close();
    return {};
  }
  std::optional<base::Error> LastError() const override { return last; }
};

// Every check enabled and required; limits short enough that a step that
// cannot pass fails quickly, long enough that one that can never does.
constexpr std::string_view kShortProfile =
    "name: quick\n"
    "global_timeout: 20s\n"
    "open_door_timeout: 5s\n"
    "close_door_timeout: 5s\n"
    "serial_entry_timeout: 5s\n"
    "commissioning_timeout: 5s\n"
    "thresholds:\n"
    "  expected_sendings: 1\n"
    "  camera_first_frame_timeout: 5s\n"
    "  fan_timeout: 5s\n"
    "  sending_off_timeout: 5s\n"
    "  sending_on_timeout: 5s\n"
    "  vibration_timeout: 5s\n"
    "  light_timeout: 5s\n"
    "  light_cover_step_enabled: true\n";

using Settings = std::vector<std::pair<std::string, std::string>>;

// The short profile with some of its lines given other values, and `extra`
// (new top-level keys) at the end.
std::string ProfileText(std::string_view extra = "", const Settings& set = {}) {
  std::string text(kShortProfile);
  for (const auto& [key, value] : set) {
    // Every key in `set` must occur in kShortProfile; otherwise `at` is npos and replace throws.
    // For example {"global_timeout", "100ms"} turns the line "global_timeout: 20s" into
    // "global_timeout: 100ms".
    const std::size_t at = text.find(key + ": ");
    const std::size_t end = text.find('\n', at);
    text.replace(at, end - at, key + ": " + value);
  }
  // `extra` follows the indented thresholds block, so keys that start at column zero end that
  // mapping and become top-level keys.
  return text + std::string(extra);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cabinet_ = std::make_shared<Cabinet>();
    carrier_ = std::make_shared<FakeCarrier>();
    carrier_->serial = "12345678";
    preflight_ = std::make_shared<FakePreflight>();
    camera_ = std::make_shared<FakeCamera>();
  }
  void TearDown() override {
    // Cancel's result is ignored because the run may already have ended; waiting for Running to
    // clear keeps a run from going on after the fixture is torn down.
    if (manager_) {
      (void)manager_->Cancel();
      EXPECT_TRUE(Eventually([&] { return !manager_->Status().Running; }));
    }
  }

  void WriteProfile(std::string_view extra = "", const Settings& set = {}) {
    std::ofstream(dir_.Join("profile.yaml")) << ProfileText(extra, set);
  }

  Options MakeOptions() {
    Options o;
    o.ProfilePath = dir_.Join("profile.yaml");
    o.StateDir = dir_.Join("state");
    o.MC300 = std::make_shared<FakeMC300>(cabinet_);
    o.RelayBoard = std::make_shared<FakeRelays>(cabinet_);
    o.Sendings = {std::make_shared<FakeSending>(cabinet_)};
    o.Camera = camera_;
    o.Carrier = carrier_;
    o.Preflight = preflight_;
    // Relay 2 with coil-on-cuts matches FakeRelays, where energising relay 2 cuts the screens.
    o.SendingPowerRelay = 2;
    o.CoilOnCutsSendingPower = true;
    // One-millisecond pauses make the waiting steps poll quickly; a 200 ms camera drain keeps the
    // stuck-camera case short.
    o.Periods = {.Door = 1ms, .Fans = 1ms, .Sendings = 1ms, .Vibration = 1ms, .Light = 1ms, .Serial = 1ms,
                 .CameraDrain = 200ms};
    return o;
  }

  void Build(Options o) {
    auto m = NewManager(std::move(o));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = *m;
    // The prompt function is replaced under the cabinet's lock because the fakes read it through
    // Prompt from the manager's tasks.
    std::lock_guard lock(cabinet_->mu);
    // A weak pointer, because the manager holds the fakes that hold the cabinet; a shared pointer
    // here would keep the manager alive through that cycle.
    cabinet_->prompt = [m = std::weak_ptr<Manager>(manager_)] {
      auto locked = m.lock();
      return locked ? locked->Status().Prompt : std::string();
    };
  }

  // Starts a run and waits for its end.
  Status RunToEnd() {
    // A background context satisfies Start's rule that its parent outlives the request.
    auto started = manager_->Start(base::Context::Background());
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().Message());
    EXPECT_TRUE(Eventually([&] { return !manager_->Status().Running; }));
    return manager_->Status();
  }

  const Row& RowOf(const Status& s, std::string_view id) {
    for (const auto& r : s.Rows) {
      if (r.ID == id) return r;
    }
    // A static empty Row for an id that is absent, so checks on its State or Detail fail rather
    // than crash.
    static Row none;
    return none;
  }

  // The safe outputs at the end of a run with both flags.
  void ExpectRestored() {
    // The last three commands must be, in order, fans stopped, heater closed manually and relay 2
    // released; fewer than three commands fails the assertion.
    auto c = cabinet_->Commands();
    ASSERT_GE(c.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(c.end() - 3, c.end()),
                ElementsAre("fan 0 0", "heater on manual", "relay 2 off"));
  }

  testutil::TempDir dir_;
  std::shared_ptr<Cabinet> cabinet_;
  std::shared_ptr<FakeCarrier> carrier_;
  std::shared_ptr<FakePreflight> preflight_;
  std::shared_ptr<FakeCamera> camera_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(ManagerTest, IncompleteDependenciesAreRefused) {
  Options o = MakeOptions();
  // A missing preflight alone is enough for NewManager to refuse.
  o.Preflight = nullptr;
  auto m = NewManager(o);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "manufacturing test dependencies are incomplete");
}

TEST_F(ManagerTest, MainRoadPasses) {
  WriteProfile();
  Build(MakeOptions());
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultPass) << s.Error;
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Serial, "12345678");
  EXPECT_EQ(s.Phase, kResultPass);
  for (const auto& r : s.Rows) EXPECT_EQ(r.State, kRowPass) << r.ID << ": " << r.Detail;
  EXPECT_EQ(RowOf(s, "receiving").Detail, "6 per screen");
  EXPECT_EQ(RowOf(s, "sending_power").Detail, "MC30 HEATER and relay board paths verified");
  EXPECT_EQ(RowOf(s, "light").Detail, "covered and flash thresholds reached");
  EXPECT_EQ(RowOf(s, "hostname").Detail, "pylar-0001");
  EXPECT_EQ(RowOf(s, "camera").Detail, "preview frame captured");
  ASSERT_EQ(s.Photos.size(), 1u);
  // The photo is stored under the run's own directory, named by its local run id.
  EXPECT_THAT(s.Photos[0].Path, HasSubstr("/runs/" + s.LocalRunID + "/photos/"));
  // The screens were cut through each path and powered again.
  auto c = cabinet_->Commands();
  EXPECT_THAT(c, Contains("heater off manual"));
  EXPECT_THAT(c, Contains("relay 2 on"));
  EXPECT_THAT(c, Contains("fan 0 100"));
  ExpectRestored();
  auto report = readState(dir_.Join("state"));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Result, kResultPass);
}

TEST_F(ManagerTest, MainRoadWithOverridesPasses) {
  // Watchdog off, light not required; without a carrier and with the serial
  // not required, the serial wait does not sit out its 30 minutes.
  WriteProfile(
      "checks:\n"
      "  watchdog: {enabled: false}\n"
      "  serial: {required: false}\n"
      "  light: {required: false}\n",
      {{"serial_entry_timeout", "30m"}});
  Options o = MakeOptions();
  // Without a carrier the serial row fails with "carrier EEPROM unavailable"; since serial is not
  // required, the run still ends as a pass with overrides.
  o.Carrier = nullptr;
  Build(o);
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultPassWithOverrides) << s.Error;
  EXPECT_THAT(s.Overrides, ElementsAre(std::string(kOverrideNote)));
  EXPECT_EQ(RowOf(s, "watchdog").State, kRowSkipped);
  EXPECT_EQ(RowOf(s, "serial").State, kRowFail);
  EXPECT_EQ(RowOf(s, "serial").Detail, "carrier EEPROM unavailable");
  // A disabled watchdog leaves no step record at all, while the checks disabled in the next test
  // each leave a skipped record.
  for (const auto& step : s.Steps) EXPECT_NE(step.ID, "watchdog");
}

// A check the profile disables is passed over: its record passes, says it
// was skipped, and holds one instant, no error and no values.
TEST_F(ManagerTest, DisabledChecksRecordSkippedSteps) {
  WriteProfile(
      "checks:\n"
      "  rpi: {enabled: false}\n"
      "  network: {enabled: false}\n"
      "  mc300: {enabled: false}\n"
      "  relay_board: {enabled: false}\n");
  Build(MakeOptions());
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultPassWithOverrides) << s.Error;
  std::vector<std::string> skipped;
  for (const auto& step : s.Steps) {
    if (!step.Skipped) {
      EXPECT_NE(step.ID, "rpi");
      continue;
    }
    skipped.push_back(step.ID);
    EXPECT_TRUE(step.Passed) << step.ID;
    EXPECT_EQ(step.StartedAt, step.EndedAt) << step.ID;
    EXPECT_NE(step.StartedAt, base::Time{}) << step.ID;
    EXPECT_EQ(step.Error, "") << step.ID;
    EXPECT_TRUE(step.Values.empty()) << step.ID;
  }
  // The skipped records appear in run order.
  EXPECT_THAT(skipped, ElementsAre("rpi", "network", "mc300", "relay_board"));
  EXPECT_EQ(RowOf(s, "relay_board").State, kRowSkipped);
  EXPECT_EQ(RowOf(s, "relay_board").Detail, "profile override");
}

TEST_F(ManagerTest, DoorOpenedDuringClosedDoorStepFails) {
  WriteProfile();
  // The door opens while the fan step is waiting, and the failing fans keep that step waiting, so
  // the door guard ends the run with the door error rather than a fan error.
  cabinet_->door_opens_at = std::string(kPromptFan);
  cabinet_->fans_good = false;
  Build(MakeOptions());
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultFail);
  EXPECT_EQ(s.Error, "door opened or became invalid during closed-door test");
  ExpectRestored();
}

TEST_F(ManagerTest, CancelAndGlobalTimeoutAbort) {
  struct Case {
    std::string_view name;
    Settings profile;
    bool cancel;
    std::string_view want;
  };
  const Case cases[] = {
      {"cancel", {}, true, "context canceled"},
      {"global time-out", {{"global_timeout", "100ms"}}, false, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::ofstream(dir.Join("profile.yaml")) << ProfileText("", c.profile);
    // The fixture's cabinet is shared by both cases, so commands accumulate across them;
    // ExpectRestored checks only the last three.
    auto cabinet = cabinet_;
    // With the door never opening, the run is certainly still going at the second Start and at
    // Cancel.
    cabinet->door_never_opens = true;
    Options o = MakeOptions();
    o.ProfilePath = dir.Join("profile.yaml");
    o.StateDir = dir.Join("state");
    auto m = NewManager(o);
    ASSERT_TRUE(m.has_value());
    auto mgr = *m;
    ASSERT_TRUE(mgr->Start(base::Context::Background()).has_value());
    EXPECT_EQ(mgr->Start(base::Context::Background()).error().Message(), "manufacturing test is already running")
        << c.name;
    if (c.cancel) {
      ASSERT_TRUE(mgr->Cancel().has_value());
    }
    ASSERT_TRUE(Eventually([&] { return !mgr->Status().Running; })) << c.name;
    Status s = mgr->Status();
    EXPECT_EQ(s.Result, kResultAborted) << c.name;
    EXPECT_EQ(s.Error, c.want) << c.name;
    ExpectRestored();
    // Once the run has ended, Cancel reports that nothing is running.
    EXPECT_EQ(mgr->Cancel().error().Message(), "manufacturing test is not running") << c.name;
  }
}

TEST_F(ManagerTest, DeviceTimeOutFailsItsStepInsteadOfAborting) {
  WriteProfile();
  // The fake's deadline error comes from the client, not from the run's context, so it fails the
  // mc300 step (its error prefixed "mc300: ") instead of aborting the run.
  cabinet_->info_times_out = true;
  Build(MakeOptions());
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultFail);
  EXPECT_EQ(s.Error, "mc300: mc300 exchange: context deadline exceeded");
}

TEST_F(ManagerTest, RequiredPreflightFailureEndsTheRun) {
  WriteProfile();
  // A required check's error ends the run; the run's error carries the check id as a prefix, while
  // the row's detail holds the bare message.
  preflight_->rpi_error = base::Error::New("CPU temperature 91.0 C above 85.0 C");
  Build(MakeOptions());
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultFail);
  EXPECT_EQ(s.Error, "rpi: CPU temperature 91.0 C above 85.0 C");
  EXPECT_EQ(RowOf(s, "rpi").Detail, "CPU temperature 91.0 C above 85.0 C");
}

TEST_F(ManagerTest, FailedScreenPowerStepRestoresPowerForLaterSteps) {
  // Closing the heater relay fails once: the screens stay dark until the
  // step's failure powers them again, or the light checks would fail too.
  WriteProfile("checks:\n  sending_power: {required: false}\n");
  // The first heater close fails, so sending_power fails; it is not required, so the run goes on,
  // and the later light check passes only if power was restored.
  cabinet_->heater_close_failures = 1;
  Build(MakeOptions());
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultPassWithOverrides) << s.Error;
  // The failed step leaves its row Active rather than Fail, as this test expects.
  EXPECT_EQ(RowOf(s, "sending_power").State, kRowActive);
  EXPECT_EQ(RowOf(s, "light").State, kRowPass);
}

TEST_F(ManagerTest, SerialFailureIsNotOverwrittenAtReadBack) {
  WriteProfile("checks:\n  serial: {required: false}\n", {{"serial_entry_timeout", "20ms"}});
  carrier_->serial = "";
  // With an empty serial, the 20 ms entry limit expires, so the row must keep "not entered"
  // instead of being replaced when the serial is read back.
  carrier_->read_failures = 2;  // both preparations
  Build(MakeOptions());
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultPassWithOverrides) << s.Error;
  EXPECT_EQ(RowOf(s, "serial").State, kRowFail);
  EXPECT_EQ(RowOf(s, "serial").Detail, "8-digit serial was not entered");
}

TEST_F(ManagerTest, AssignSerial) {
  WriteProfile();
  carrier_->serial = "";
  cabinet_->door_never_opens = true;
  Build(MakeOptions());
  EXPECT_EQ(manager_->AssignSerial(base::Context::Background(), "87654321").error().Message(),
            "manufacturing test is not running");
  ASSERT_TRUE(manager_->Start(base::Context::Background()).has_value());
  const Status before = manager_->Status();
  // A seven-digit serial is refused by the carrier, and the serial row and document stay as they
  // were before the call.
  auto seven = manager_->AssignSerial(base::Context::Background(), "8765432");
  ASSERT_FALSE(seven.has_value());
  EXPECT_EQ(seven.error().Message(), "serial must be exactly 8 digits");
  EXPECT_EQ(manager_->Status().Serial, "");
  EXPECT_EQ(RowOf(manager_->Status(), "serial"), RowOf(before, "serial"));

  ASSERT_TRUE(manager_->AssignSerial(base::Context::Background(), "87654321").has_value());
  Status s = manager_->Status();
  EXPECT_EQ(s.Serial, "87654321");
  EXPECT_EQ(RowOf(s, "serial").State, kRowPass);
  EXPECT_EQ(RowOf(s, "serial").Detail, "SN 87654321");
}

TEST_F(ManagerTest, SerialForAnEndedRunIsNotGivenToTheNextRun) {
  WriteProfile();
  carrier_->serial = "";
  cabinet_->door_never_opens = true;
  Build(MakeOptions());
  ASSERT_TRUE(manager_->Start(base::Context::Background()).has_value());
  std::string second_run;
  // Runs inside AssignSerial while the first run's serial is being written: it cancels that run,
  // waits for it to end and starts a second one.
  carrier_->on_replace = [&] {
    // The run ends and another starts while the EEPROM is being written.
    (void)manager_->Cancel();
    ASSERT_TRUE(Eventually([&] { return !manager_->Status().Running; }));
    // Run ids come from the wall clock, so this pause keeps the second id apart from the first.
    std::this_thread::sleep_for(2ms);  // a new run id
    auto next = manager_->Start(base::Context::Background());
    ASSERT_TRUE(next.has_value());
    second_run = next->LocalRunID;
  };
  auto got = manager_->AssignSerial(base::Context::Background(), "87654321");
  ASSERT_FALSE(got.has_value());
  // The serial written for the ended run is refused, so the second run's document keeps an empty
  // serial.
  EXPECT_EQ(got.error().Message(), "manufacturing test is not running");
  Status s = manager_->Status();
  EXPECT_EQ(s.LocalRunID, second_run);
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Serial, "");
}

TEST_F(ManagerTest, CameraWithoutFrameNamesTheLastCaptureFailure) {
  WriteProfile("", {{"camera_first_frame_timeout", "50ms"}});
  camera_->produce = false;
  // The camera's last capture error is appended after a colon to the no-frame error.
  camera_->last = base::Error::New("ffmpeg exited with status 1");
  Build(MakeOptions());
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultFail);
  EXPECT_EQ(s.Error, "camera produced no frame: ffmpeg exited with status 1");
  ExpectRestored();
}

TEST_F(ManagerTest, StuckCameraDoesNotHoldTheRunOpen) {
  // The preview never ends: outputs are restored and the run finishes after
  // the bounded wait.
  WriteProfile("", {{"camera_first_frame_timeout", "50ms"}});
  camera_->produce = false;
  camera_->close_on_stop = false;
  Build(MakeOptions());
  Status s = RunToEnd();
  EXPECT_EQ(s.Result, kResultFail);
  EXPECT_EQ(s.Error, "camera produced no frame");
  ExpectRestored();
  // Closing the stream lets the frame task end before the fixture is torn down.
  camera_->stream->Close();  // let the frame task end
}

TEST_F(ManagerTest, RecoversAnInterruptedRun) {
  // One stored run was still going and one was already recovering with Running false; both must be
  // restored, so a recovery that was itself interrupted is repeated.
  for (std::string_view stored_phase : {"fans", "recovering"}) {
    testutil::TempDir dir;
    Status stored = idleStatus(std::chrono::system_clock::now());
    stored.LocalRunID = "1700000000000000000";
    stored.Phase = stored_phase;
    stored.Running = stored_phase != "recovering";
    ASSERT_TRUE(base::MkdirAll(dir.Join("state"), 0750).has_value());
    ASSERT_TRUE(writeStatusFile(dir.Join("state/state.json"), stored).has_value());
    auto cabinet = std::make_shared<Cabinet>();
    Options o = MakeOptions();
    o.StateDir = dir.Join("state");
    o.MC300 = std::make_shared<FakeMC300>(cabinet);
    o.RelayBoard = std::make_shared<FakeRelays>(cabinet);
    auto m = NewManager(o);
    ASSERT_TRUE(m.has_value());
    (*m)->WaitRecovered();
    // A fresh cabinet per case, so its log holds only the recovery's commands.
    EXPECT_THAT(cabinet->Commands(), ElementsAre("fan 0 0", "heater on manual", "relay 2 off")) << stored_phase;
    Status s = (*m)->Status();
    EXPECT_EQ(s.Phase, kPhaseAborted) << stored_phase;
    EXPECT_EQ(s.Result, kResultAborted) << stored_phase;
  }
}

// Thread starts that the system refuses, in a child process that runs as a
// user of its own with a thread limit.
struct RefusedThreadCase {
  std::string name;
  int allowed;          // threads beside the child's own before the start
  std::string profile;  // added to the short profile
  bool interrupted;     // a state file left by a run that was still running
  std::string want;     // the refusal's message, or the run's error
};

class ManagerDeathTest : public ManagerTest {
 protected:
  // 0 when the case held; otherwise 1 and the reason on standard error.
  int RunWithRefusedThreads(const RefusedThreadCase& c) {
    auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "%s: %s\n", c.name.c_str(), why.c_str());
      return 1;
    };
    // The deadline timer's thread is started now, so that it is not counted.
    auto timer = base::WithTimeout(base::Context::Background(), 1h);
    const std::string dir = dir_.path();
    // The directory is opened to everyone so the limited user can write into it; without a thread
    // limit the case fails rather than passing.
    if (::chmod(dir.c_str(), 0777) != 0 || !testutil::LimitThreadsToMore(c.allowed)) return fail("no limit");
    std::ofstream(dir + "/profile.yaml") << ProfileText(c.profile);
    if (c.interrupted) {
      Status stored = idleStatus(std::chrono::system_clock::now());
      stored.LocalRunID = "1700000000000000000";
      stored.Phase = "fans";
      stored.Running = true;
      if (!base::MkdirAll(dir + "/state", 0750) || !writeStatusFile(dir + "/state/state.json", stored)) {
        return fail("no state file");
      }
      // With no thread allowed and an interrupted run on disk, NewManager itself fails because the
      // recovery task cannot start.
      auto m = NewManager(MakeOptions());
      if (m) return fail("the manager was built");
      if (m.error().Message() != c.want) return fail(m.error().Message());
      // The next start recovers it.
      auto kept = readState(dir + "/state");
      // The state file must now say "recovering" so that a later manager restores the outputs.
      if (!kept || kept->Phase != "recovering") return fail("the interruption was not kept");
      return 0;
    }
    Build(MakeOptions());
    if (!manager_) return fail("no manager");
    const Status before = manager_->Status();
    auto started = manager_->Start(base::Context::Background());
    // With no thread allowed, the run task itself is refused.
    if (c.allowed == 0) {
      // Nothing of a run is left: the document, the state file and Cancel
      // say so, and a later start meets the same refusal.
      if (started) return fail("the run started");
      if (started.error().Message() != c.want) return fail(started.error().Message());
      const Status after = manager_->Status();
      if (after.Running || after.LocalRunID != before.LocalRunID || after.Phase != before.Phase) {
        return fail("the document changed");
      }
      auto stored = readState(dir + "/state");
      if (stored && stored->Running) return fail("the state file names a running test");
      auto cancel = manager_->Cancel();
      if (cancel || cancel.error().Message() != "manufacturing test is not running") return fail("Cancel found a run");
      auto again = manager_->Start(base::Context::Background());
      if (again || again.error().Message() != c.want) return fail("a second start was not refused alike");
      return 0;
    }
    // The refusal fails its step; the outputs are restored as after any
    // failure.
    if (!started) return fail(started.error().Message());
    // A generous 30 s limit, since the run must fail its step and restore the outputs before it
    // ends.
    if (!Eventually([&] { return !manager_->Status().Running; }, 30s)) return fail("the run did not end");
    const Status s = manager_->Status();
    if (s.Result != kResultFail || s.Error != c.want) return fail(s.Result + ": " + s.Error);
    auto commands = cabinet_->Commands();
    if (commands.size() < 3 ||
        std::vector<std::string>(commands.end() - 3, commands.end()) !=
            std::vector<std::string>{"fan 0 0", "heater on manual", "relay 2 off"}) {
      return fail("outputs not restored");
    }
    // A refusal must leave the camera row not Active and record no photo.
    if (RowOf(s, "camera").State == kRowActive || !s.Photos.empty()) return fail("the camera row was changed");
    return 0;
  }
};

TEST_F(ManagerDeathTest, RefusedThreadsLeaveNoRunningTestAndNoAbort) {
  if (!testutil::CanLimitThreads()) GTEST_SKIP() << "needs root to run as a limited user";
  // The thread-safe style runs each child from a fresh process, so the `allowed` counts are
  // measured from a known small set of threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string refused = "start thread: resource temporarily unavailable";
  const std::string no_camera = "checks:\n  camera: {enabled: false}\n";
  // Zero allowed threads refuses the run task; one lets the run task start and refuses the next
  // thread (the camera's frame task, or the door guard when the camera is disabled); two refuses a
  // later thread under the door guard, reported with the same prefix.
  const RefusedThreadCase cases[] = {
      {"run task", 0, "", false, refused},
      {"recovery of an interrupted run", 0, "", true, "recover interrupted run: " + refused},
      {"camera frame task", 1, "", false, "camera frames: " + refused},
      {"door guard", 1, no_camera, false, "door guard: " + refused},
      {"guarded steps", 2, no_camera, false, "door guard: " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // _Exit ends the child with the case's code and without running destructors or exit handlers.
    EXPECT_EXIT(std::_Exit(RunWithRefusedThreads(c)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace pylar::manufacturingtest
