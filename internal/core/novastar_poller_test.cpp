/*
 * Exercises NovaStarPoller against FakeClient, a client whose every operation returns scripted
 * results and counts its calls. Each test configures controllers with AddTarget, which also
 * appends the matching controller entry to the store. It starts the poller through Running, waits
 * with Eventually until a snapshot, call count or log line shows the expected state, then stops
 * and checks the snapshot, the fake's counters and the captured log text. Hooks on the brightness
 * and trigger calls let a test observe or block the poller at a chosen call. The last test runs
 * the poller in a death-test child process with the thread limit lowered.
 */
#include "internal/core/novastar_poller.h"
#include "internal/testutil/running.h"
#include "internal/testutil/thread_limit.h"

#include <sys/resource.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pylar::core {
namespace {

using testutil::Eventually;
using testutil::Running;

using namespace std::chrono_literals;
using novastar::ModulePresenceState;

// Builds the failure arm for any scripted result, whether the script holds a Result or a Status,
// so each failure carries the given text as its error message.
std::unexpected<base::Error> Err(std::string_view text) {
  return std::unexpected(base::Error::New(std::string(text)));
}

// Scripted results of one operation; the last one repeats.
template <class R>
class Script {
 public:
  // Steps are consumed in order, and the last one repeats for every later call.
  explicit Script(std::vector<R> steps = {}) : steps_(std::move(steps)) {}
  // Restarts from the first new step but keeps the call count, so Calls still counts the calls
  // made before the Set.
  void Set(std::vector<R> steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
    next_ = 0;
  }
  // Counts every call, including unscripted ones. The index clamps at the last step: with steps
  // {A, B}, successive calls return A, B, B, B. The lock is needed because poller threads call
  // this while the test thread sets or counts.
  R Next() {
    std::lock_guard lock(mu_);
    ++calls_;
    if (steps_.empty()) return Err("not scripted");
    return steps_[std::min(next_++, steps_.size() - 1)];
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<R> steps_;
  std::size_t next_ = 0;
  int calls_ = 0;
};

novastar::Brightness Bright(std::uint8_t global) { return {.Global = global}; }

// Raw is half the lux (300 gives 150), and Valid is set; the tests check only Lux.
novastar::AmbientLight Ambient(std::uint16_t lux) {
  return {.Lux = lux, .Raw = static_cast<std::uint16_t>(lux / 2), .Valid = true};
}

novastar::ReceivingTelemetry Telemetry(float celsius, bool celsius_valid, float volts,
                                       bool volts_valid) {
  return {.TemperatureC = celsius,
          .TemperatureValid = celsius_valid,
          .VoltageV = volts,
          .VoltageValid = volts_valid};
}

// Numbers modules from 1 and ends each module's raw reply with its number, so module 1 gets bytes
// 00 00 a0 01, which the tests expect back as RawHex "0000a001".
novastar::ModuleFlashPresence Presence(std::vector<ModulePresenceState> states, base::Time at) {
  novastar::ModuleFlashPresence p;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const auto n = static_cast<std::uint8_t>(i + 1);
    p.Modules.push_back({.Module = n, .State = states[i], .Raw = {0x00, 0x00, 0xa0, n}});
  }
  p.ReadAt = at;
  return p;
}

// A fixed, non-zero read time.
base::Time At(int seconds) {
  // Fifty years past the zero time, so even At(0) differs from base::Time{}, which the tests treat
  // as "never read".
  return base::Time{} + std::chrono::hours(24 * 365 * 50) + std::chrono::seconds(seconds);
}

// The default presence answer: four modules, all present.
const std::vector<ModulePresenceState> kAllPresent(4, ModulePresenceState::kPresent);

// What one receiving card answers.
struct FakeCard {
  // Defaults the tests rely on: a 30 °C, 5 V card, empty module monitoring, a trigger that
  // succeeds and a presence read of kAllPresent stamped At(1).
  Script<base::Result<novastar::ReceivingTelemetry>> telemetry{
      {Telemetry(30, true, 5.0f, true)}};
  Script<base::Result<novastar::ModuleMonitoring>> monitoring{{novastar::ModuleMonitoring{}}};
  Script<base::Status> trigger{{base::Status{}}};
  Script<base::Result<novastar::ModuleFlashPresence>> presence{{Presence(kAllPresent, At(1))}};
};

// Stands in for one controller. Each receiving card has its own scripts, keyed by (output, board).
class FakeClient : public NovaStarPollingClient {
 public:
  Script<base::Result<novastar::Brightness>> brightness{{Bright(10)}};
  Script<base::Result<novastar::AmbientLight>> ambient{{Ambient(50)}};
  // Called with the 0-based call number before the result is produced; set
  // before Run.
  std::function<void(int)> on_brightness;
  std::function<void(int)> on_trigger;
  std::atomic<int> closed{0};

  // operator[] inserts a card on first use, so every card is created here before Run and later
  // lookups never insert while poller threads read the map.
  FakeCard& Card(std::uint8_t output, std::uint16_t board) { return cards_[{output, board}]; }

  // Counted so tests can check that Run closes each client exactly once.
  base::Status Close() override {
    ++closed;
    return {};
  }
  base::Result<novastar::AmbientLight> ReadAmbientLight(base::Duration) override {
    return ambient.Next();
  }
  base::Result<novastar::Brightness> ReadBrightness(base::Duration) override {
    // Calls() is read before Next counts this call, so the hook sees 0 on the first poll.
    if (on_brightness) on_brightness(brightness.Calls());
    return brightness.Next();
  }
  base::Result<novastar::ModuleFlashPresence> ReadModuleFlashPresence(
      std::uint8_t output, std::uint16_t board, base::Duration) override {
    return Card(output, board).presence.Next();
  }
  base::Result<novastar::ModuleMonitoring> ReadModuleMonitoring(std::uint8_t output,
                                                                std::uint16_t board,
                                                                base::Duration) override {
    return Card(output, board).monitoring.Next();
  }
  base::Result<novastar::ReceivingTelemetry> ReadReceivingTelemetry(
      std::uint8_t output, std::uint16_t board, base::Duration) override {
    return Card(output, board).telemetry.Next();
  }
  base::Status TriggerModuleFlashPresence(std::uint8_t output, std::uint16_t board,
                                          base::Duration) override {
    FakeCard& card = Card(output, board);
    // The count is per card; it is taken before Next, as for brightness.
    if (on_trigger) on_trigger(card.trigger.Calls());
    return card.trigger.Next();
  }

 private:
  // Filled before Run; only looked up while the poller runs.
  std::map<std::pair<std::uint8_t, std::uint16_t>, FakeCard> cards_;
};

// A card position as the tests write it, {output, board}.
struct Card {
  std::uint8_t output;
  std::uint16_t board;
};

class NovaStarPollerTest : public ::testing::Test {
 protected:
  // Adds a target and its controller entry, as start-up does.
  std::shared_ptr<FakeClient> AddTarget(std::string id, std::vector<Card> cards) {
    auto client = std::make_shared<FakeClient>();
    NovaStarTarget target;
    target.ID = id;
    target.Model = "MCTRL300";
    target.Client = client;
    for (const Card& c : cards) {
      target.ReceivingCards.push_back({.Output = c.output, .Board = c.board});
      client->Card(c.output, c.board);
    }
    poller_.Targets.push_back(std::move(target));
    store_->Update([&](Snapshot& s) {
      NovaStarControllerState entry;
      entry.ID = id;
      entry.Model = "MCTRL300";
      s.NovaStar.Enabled = true;
      s.NovaStar.Controllers = s.NovaStar.Controllers.Appended(std::move(entry));
    });
    return client;
  }

  // Debug-level text logging lets tests match debug lines by substring. The one-hour Interval
  // gives a single poll unless a test shortens it, and the 1 ms settle makes checks finish
  // quickly.
  void SetUp() override {
    poller_.Store = store_;
    poller_.Log = base::Logger(writer_, {.level = base::LogLevel::kDebug,
                                         .format = base::LogFormat::kText,
                                         .now = {}})
                      .Component("novastar");
    poller_.Interval = 1h;  // one poll unless a test wants more
    poller_.Timeout = 100ms;
    poller_.ModulePresenceSettle = 1ms;
  }

  // Plain substring match over every captured log line.
  std::vector<std::string> LinesWith(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& line : writer_->Lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Takes a fresh snapshot on each call, so Eventually sees the poller's later writes.
  NovaStarControllerState Controller(std::size_t i) const {
    return store_->Snapshot().NovaStar.Controllers[i];
  }
  // A copy of the card, or an empty one with Output 999 when missing.
  static NovaStarReceivingCardState CardOf(const NovaStarControllerState& c, Card card) {
    // Returns a copy rather than a pointer, so the result outlives the snapshot it came from.
    // Output 999 makes equality checks against a real card fail.
    if (const auto* found = c.FindCard(card.output, card.board)) return *found;
    NovaStarReceivingCardState missing;
    missing.Output = 999;
    return missing;
  }

  std::shared_ptr<Store> store_ = NewStore("pylar-1");
  std::shared_ptr<base::MemoryLogWriter> writer_ = std::make_shared<base::MemoryLogWriter>();
  NovaStarPoller poller_;
};

void ExpectHas(const std::string& line, std::string_view part) {
  EXPECT_NE(line.find(part), std::string::npos) << "want " << part << " in " << line;
}

// Three cards cover a full reading, a card without a valid temperature whose module monitoring
// fails, and a card whose telemetry fails.
TEST_F(NovaStarPollerTest, PollRecordsReadingsCardTelemetryAndModuleVoltages) {
  auto client = AddTarget("nova-1", {{0, 1}, {0, 2}, {1, 1}});
  client->brightness.Set({Bright(128)});
  client->ambient.Set({Ambient(300)});
  novastar::ModuleMonitoring mon;
  mon.Marker = 0x5a;
  mon.Modules = {{.Module = 1, .Voltage1V = 4.9f, .Voltage1Valid = true, .Voltage2V = 5.0f,
                  .Voltage2Valid = true},
                 {.Module = 2, .Voltage1V = 4.8f, .Voltage1Valid = true, .Voltage2V = 0,
                  .Voltage2Valid = false}};
  client->Card(0, 1).telemetry.Set({Telemetry(41, true, 5.1f, true)});
  client->Card(0, 1).monitoring.Set({mon});
  client->Card(0, 2).telemetry.Set({Telemetry(0, false, 5.0f, true)});
  client->Card(0, 2).monitoring.Set({Err("no reply")});
  client->Card(1, 1).telemetry.Set({Err("timeout")});

  Running run(poller_);
  // EverSucceeded is set by the first successful poll, after which the readings are complete.
  ASSERT_TRUE(Eventually([&] { return Controller(0).EverSucceeded; }));
  run.Stop();

  NovaStarControllerState c = Controller(0);
  ASSERT_NE(c.Brightness, nullptr);
  EXPECT_EQ(c.Brightness->Global, 128);
  ASSERT_NE(c.AmbientLight, nullptr);
  EXPECT_EQ(c.AmbientLight->Lux, 300);
  EXPECT_EQ(c.BrightnessError, "");
  EXPECT_EQ(c.AmbientLightError, "");
  EXPECT_EQ(c.LastError, "");
  EXPECT_EQ(c.Consecutive, 0);
  // On success the attempt time is also the success time.
  EXPECT_EQ(c.LastOK, c.LastAttempt);
  ASSERT_EQ(c.ReceivingCards.size(), 3u);

  const auto& good = c.ReceivingCards[0];
  EXPECT_EQ(good.Output, 0);
  EXPECT_EQ(good.Board, 1);
  // Healthy here has both temperature and voltage valid; the second card has valid voltage but no
  // temperature and is not healthy.
  EXPECT_TRUE(good.Healthy);
  EXPECT_EQ(good.TemperatureC, 41.0f);
  EXPECT_EQ(good.VoltageV, 5.1f);
  EXPECT_GE(good.ReadAt, c.LastAttempt);
  EXPECT_EQ(good.ModuleMonitoringMarker, 0x5a);
  ASSERT_EQ(good.ModuleVoltages.size(), 2u);
  EXPECT_EQ(good.ModuleVoltages[0].Module, 1);
  EXPECT_EQ(good.ModuleVoltages[0].Voltage1V, 4.9f);
  EXPECT_EQ(good.ModuleVoltages[0].Voltage2V, 5.0f);
  EXPECT_EQ(good.ModuleVoltages[1].Module, 2);
  EXPECT_EQ(good.ModuleVoltages[1].Voltage1V, 4.8f);
  // An invalid second voltage is stored as nullopt rather than 0.
  EXPECT_EQ(good.ModuleVoltages[1].Voltage2V, std::nullopt);
  EXPECT_EQ(good.ModuleVoltagesError, "");

  const auto& no_temp = c.ReceivingCards[1];
  EXPECT_FALSE(no_temp.Healthy);
  EXPECT_EQ(no_temp.TemperatureC, std::nullopt);
  EXPECT_EQ(no_temp.VoltageV, 5.0f);
  EXPECT_EQ(no_temp.ModuleVoltagesError, "no reply");
  EXPECT_EQ(no_temp.ModuleMonitoringMarker, std::nullopt);
  EXPECT_TRUE(no_temp.ModuleVoltages.empty());

  const auto& silent = c.ReceivingCards[2];
  EXPECT_EQ(silent.Output, 1);
  EXPECT_EQ(silent.Board, 1);
  EXPECT_FALSE(silent.Healthy);
  EXPECT_EQ(silent.LastError, "timeout");
  EXPECT_NE(silent.ReadAt, base::Time{});
  // After a telemetry failure the card's module voltages are not read at all.
  EXPECT_EQ(client->Card(1, 1).monitoring.Calls(), 0);

  // A module-voltage failure is logged once, at debug level, with the controller, output, board
  // and error.
  auto voltage = LinesWith("msg=\"NovaStar module-voltage poll failed\"");
  ASSERT_EQ(voltage.size(), 1u) << writer_->Text();
  ExpectHas(voltage[0], "level=DEBUG");
  ExpectHas(voltage[0], "component=novastar controller=nova-1 output=0 board=2 err=\"no reply\"");
  EXPECT_EQ(client->closed.load(), 1);
}

// The poll counts as successful when either reading succeeds; only when both fail does it count as
// a failure.
TEST_F(NovaStarPollerTest, OneOfBrightnessAndAmbientLightMakesThePollSucceed) {
  struct Case {
    const char* name;
    bool brightness_ok;
    bool ambient_ok;
  };
  const Case kCases[] = {
      {"brightness fails", false, true},
      {"ambient light fails", true, false},
      {"both fail", false, false},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // poller_ is reused across cases, so the store, log writer and targets are replaced, and SetUp
    // reattaches them, before each case.
    store_ = NewStore("pylar-1");
    writer_ = std::make_shared<base::MemoryLogWriter>();
    poller_.Targets.clear();
    SetUp();
    auto client = AddTarget("nova-1", {{0, 1}});
    if (!tc.brightness_ok) client->brightness.Set({Err("bright down")});
    if (!tc.ambient_ok) client->ambient.Set({Err("sensor gone")});

    Running run(poller_);
    // Waits on LastAttempt rather than EverSucceeded, since the both-fail case never succeeds.
    ASSERT_TRUE(Eventually([&] { return Controller(0).LastAttempt != base::Time{}; }));
    run.Stop();

    NovaStarControllerState c = Controller(0);
    EXPECT_EQ(c.Brightness != nullptr, tc.brightness_ok);
    EXPECT_EQ(c.AmbientLight != nullptr, tc.ambient_ok);
    EXPECT_EQ(c.BrightnessError, tc.brightness_ok ? "" : "bright down");
    EXPECT_EQ(c.AmbientLightError, tc.ambient_ok ? "" : "sensor gone");
    auto warnings = LinesWith("msg=\"NovaStar poll failed\"");
    if (tc.brightness_ok || tc.ambient_ok) {
      EXPECT_TRUE(c.EverSucceeded);
      EXPECT_EQ(c.Consecutive, 0);
      EXPECT_EQ(c.ReceivingCards.size(), 1u);
      EXPECT_EQ(client->Card(0, 1).telemetry.Calls(), 1);
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_FALSE(c.EverSucceeded);
      EXPECT_EQ(c.Consecutive, 1);
      // Both errors are joined as "brightness: …; ambient light: …".
      EXPECT_EQ(c.LastError, "brightness: bright down; ambient light: sensor gone");
      EXPECT_EQ(c.LastOK, base::Time{});
      // The start-up check may have added the card, but the poll read none.
      for (const auto& card : c.ReceivingCards) EXPECT_EQ(card.ReadAt, base::Time{});
      EXPECT_EQ(client->Card(0, 1).telemetry.Calls(), 0);
      ASSERT_EQ(warnings.size(), 1u);
      ExpectHas(warnings[0], "level=WARN");
      ExpectHas(warnings[0],
                "controller=nova-1 err=\"brightness: bright down; ambient light: sensor gone\"");
    }
    // Each failed reading is logged under its own message, whether or not the poll as a whole
    // succeeded.
    EXPECT_EQ(LinesWith("msg=\"NovaStar brightness poll failed\"").size(),
              tc.brightness_ok ? 0u : 1u);
    EXPECT_EQ(LinesWith("msg=\"NovaStar ambient-light poll failed\"").size(),
              tc.ambient_ok ? 0u : 1u);
  }
}

// The poll script runs success, three failures, success. The card's telemetry answers 31 only on
// its second read, and failed polls read no cards.
TEST_F(NovaStarPollerTest, FailureRunWarnsOnceKeepsOlderValuesAndRecoveryRequestsACheck) {
  auto client = AddTarget("nova-1", {{0, 1}});
  client->brightness.Set({Bright(10), Err("e"), Err("e"), Err("e"), Bright(20)});
  client->ambient.Set({Ambient(50), Err("f"), Err("f"), Err("f"), Ambient(60)});
  client->Card(0, 1).telemetry.Set(
      {Telemetry(30, true, 5.0f, true), Telemetry(31, true, 5.0f, true)});
  // At the start of the fifth poll the store holds the result of three failures.
  Snapshot mid;
  // Runs before the fifth brightness read, so the copy holds the store after exactly three failed
  // polls.
  client->on_brightness = [&](int call) {
    if (call == 4) mid = store_->Snapshot();
  };
  // Short Interval so that all five polls happen within the wait.
  poller_.Interval = 2ms;

  Running run(poller_);
  // The second presence read comes from the check the recovery requests. ModulePresenceInterval is
  // 0 here, so no periodic check can add to the count.
  ASSERT_TRUE(Eventually([&] { return client->Card(0, 1).presence.Calls() >= 2; }))
      << writer_->Text();
  run.Stop();

  ASSERT_EQ(mid.NovaStar.Controllers.size(), 1u);
  const NovaStarControllerState& failing = mid.NovaStar.Controllers[0];
  EXPECT_EQ(failing.Consecutive, 3);
  EXPECT_TRUE(failing.EverSucceeded);
  EXPECT_EQ(failing.LastError, "brightness: e; ambient light: f");
  EXPECT_LT(failing.LastOK, failing.LastAttempt);
  ASSERT_NE(failing.Brightness, nullptr);
  // A failed poll keeps the readings of the last successful one.
  EXPECT_EQ(failing.Brightness->Global, 10);
  ASSERT_NE(failing.AmbientLight, nullptr);
  EXPECT_EQ(failing.AmbientLight->Lux, 50);
  ASSERT_EQ(failing.ReceivingCards.size(), 1u);
  EXPECT_EQ(failing.ReceivingCards[0].TemperatureC, 30.0f);

  NovaStarControllerState now = Controller(0);
  EXPECT_EQ(now.Consecutive, 0);
  EXPECT_EQ(now.Brightness->Global, 20);

  auto warnings = LinesWith("msg=\"NovaStar poll failed\"");
  // A run of failures warns only once, not on every failed poll.
  ASSERT_EQ(warnings.size(), 1u) << writer_->Text();
  ExpectHas(warnings[0], "controller=nova-1 err=\"brightness: e; ambient light: f\"");
  auto recovered = LinesWith("msg=\"NovaStar recovered\"");
  ASSERT_EQ(recovered.size(), 1u) << writer_->Text();
  ExpectHas(recovered[0], "level=INFO");
  // Recovery is logged at info level with the length of the failure run.
  ExpectHas(recovered[0], "controller=nova-1 after_failures=3");
  // The start-up check and the one the recovery asked for.
  EXPECT_EQ(client->Card(0, 1).trigger.Calls(), 2);
}

// Snapshots are values: a copy taken earlier must not change when later polls or checks update the
// store.
TEST_F(NovaStarPollerTest, CopiesTakenEarlierDoNotSeeLaterPollsOrChecks) {
  auto client = AddTarget("nova-1", {{0, 1}});
  novastar::ModuleMonitoring mon;
  mon.Modules = {{.Module = 1, .Voltage1V = 4.9f, .Voltage1Valid = true}};
  client->Card(0, 1).monitoring.Set({mon});
  poller_.Interval = 2ms;

  Running run(poller_);
  ASSERT_TRUE(Eventually([&] {
    // Waits for the start-up check, which stores the default At(1) presence.
    return CardOf(Controller(0), {0, 1}).ModulePresenceReadAt == At(1);
  }));
  const Snapshot before = store_->Snapshot();

  novastar::ModuleMonitoring mon2;
  mon2.Modules = {{.Module = 1, .Voltage1V = 3.3f, .Voltage1Valid = true}};
  client->brightness.Set({Bright(99)});
  client->Card(0, 1).telemetry.Set({Telemetry(35, true, 5.0f, true)});
  client->Card(0, 1).monitoring.Set({mon2});
  client->Card(0, 1).presence.Set(
      {Presence(std::vector(4, ModulePresenceState::kAbsent), At(2))});
  // Asks for a second check so that presence changes as well as the readings.
  EXPECT_TRUE(poller_.RequestModulePresence());
  ASSERT_TRUE(Eventually([&] {
    NovaStarControllerState c = Controller(0);
    NovaStarReceivingCardState card = CardOf(c, {0, 1});
    return c.Brightness->Global == 99 && card.TemperatureC == 35.0f &&
           card.ModulePresenceReadAt == At(2);
  }));
  run.Stop();

  const NovaStarControllerState& old = before.NovaStar.Controllers[0];
  EXPECT_EQ(old.Brightness->Global, 10);
  ASSERT_EQ(old.ReceivingCards.size(), 1u);
  const NovaStarReceivingCardState& card = old.ReceivingCards[0];
  EXPECT_EQ(card.TemperatureC, 30.0f);
  ASSERT_EQ(card.ModuleVoltages.size(), 1u);
  EXPECT_EQ(card.ModuleVoltages[0].Voltage1V, 4.9f);
  EXPECT_EQ(card.ModulePresenceReadAt, At(1));
  ASSERT_EQ(card.ModulePresence.size(), 4u);
  for (const auto& m : card.ModulePresence) EXPECT_EQ(m.State, ModulePresenceState::kPresent);
}

// The first trigger call blocks until release, so three requests arrive while a check is running.
// They must collapse into one pending request, giving two checks in all.
TEST_F(NovaStarPollerTest, RequestsDuringACheckAreAbsorbedIntoOneMoreCheck) {
  auto client = AddTarget("nova-1", {{0, 1}});
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  client->on_trigger = [&](int call) {
    if (call != 0) return;
    entered.set_value();
    released.wait();
  };

  Running run(poller_);
  entered.get_future().wait();
  EXPECT_TRUE(poller_.RequestModulePresence());
  EXPECT_TRUE(poller_.RequestModulePresence());
  EXPECT_TRUE(poller_.RequestModulePresence());
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return client->Card(0, 1).presence.Calls() >= 2; }));
  // Gives a third check time to start if the requests were not absorbed.
  std::this_thread::sleep_for(20ms);  // room for a check that should not come
  run.Stop();

  EXPECT_EQ(client->Card(0, 1).trigger.Calls(), 2);
  EXPECT_EQ(client->Card(0, 1).presence.Calls(), 2);
}

// The request made before Run and the start-up check are served by one check, so the trigger runs
// only once.
TEST_F(NovaStarPollerTest, RequestBeforeRunIsServedByTheFirstCheck) {
  auto client = AddTarget("nova-1", {{0, 1}});
  EXPECT_TRUE(poller_.RequestModulePresence());

  Running run(poller_);
  ASSERT_TRUE(Eventually([&] { return client->Card(0, 1).presence.Calls() >= 1; }));
  std::this_thread::sleep_for(20ms);
  run.Stop();

  EXPECT_EQ(client->Card(0, 1).trigger.Calls(), 1);
}

TEST_F(NovaStarPollerTest, PeriodicChecksFollowTheirInterval) {
  auto client = AddTarget("nova-1", {{0, 1}});
  // Periodic checks every 3 ms; three reads need the start-up check plus at least two periodic
  // ones.
  poller_.ModulePresenceInterval = 3ms;

  Running run(poller_);
  EXPECT_TRUE(Eventually([&] { return client->Card(0, 1).presence.Calls() >= 3; }));
}

// With no receiving cards anywhere, requests are refused both before and during Run.
TEST_F(NovaStarPollerTest, WithoutReceivingCardsNoCheckCanBeRequested) {
  auto a = AddTarget("nova-1", {});
  auto b = AddTarget("nova-2", {});
  EXPECT_FALSE(poller_.RequestModulePresence());

  Running run(poller_);
  ASSERT_TRUE(Eventually([&] { return Controller(1).EverSucceeded; }));
  EXPECT_FALSE(poller_.RequestModulePresence());
  run.Stop();
  EXPECT_TRUE(Controller(0).ReceivingCards.empty());

  // One card anywhere is enough.
  NovaStarPoller other;
  other.Targets.resize(2);
  other.Targets[0].Client = a;
  other.Targets[1].Client = b;
  other.Targets[1].ReceivingCards = {{.Output = 0, .Board = 1}};
  EXPECT_TRUE(other.RequestModulePresence());
}

// Covers a trigger failure, a successful read, a read failure, and a controller whose poll fails
// but whose cards are still checked.
TEST_F(NovaStarPollerTest, TriggerAndReadFailuresAreRecordedPerCard) {
  auto first = AddTarget("nova-1", {{0, 1}, {0, 2}});
  auto second = AddTarget("nova-2", {{2, 3}, {2, 4}});
  // An older check result for card (0,1).
  store_->Update([&](Snapshot& s) {
    s.NovaStar.UpdateController(0, [&](NovaStarControllerState& c) {
      c.UpdateCard(0, 1, [&](NovaStarReceivingCardState& card) {
        card.ModulePresence = {{.Module = 1, .State = ModulePresenceState::kPresent,
                                .RawHex = "000000a1"}};
        card.ModulePresenceReadAt = At(0);
      });
    });
  });
  first->Card(0, 1).trigger.Set({Err("busy")});
  first->Card(0, 2).presence.Set({Presence({ModulePresenceState::kPresent,
                                            ModulePresenceState::kAbsent},
                                           At(3))});
  // The second controller's poll fails; its cards are still checked.
  second->brightness.Set({Err("down")});
  second->ambient.Set({Err("down")});
  second->Card(2, 3).presence.Set({Err("crc mismatch")});
  second->Card(2, 4).presence.Set({Presence(kAllPresent, At(5))});

  Running run(poller_);
  // The last card of the last controller is read after all the others in the check.
  ASSERT_TRUE(Eventually([&] {
    return CardOf(Controller(1), {2, 4}).ModulePresenceReadAt == At(5);
  }));
  run.Stop();

  NovaStarControllerState c0 = Controller(0);
  NovaStarReceivingCardState not_triggered = CardOf(c0, {0, 1});
  // A failed trigger is recorded with a "trigger:" prefix; the earlier presence and its read time
  // are left as they were, and the card is not read.
  EXPECT_EQ(not_triggered.ModulePresenceError, "trigger: busy");
  ASSERT_EQ(not_triggered.ModulePresence.size(), 1u);
  EXPECT_EQ(not_triggered.ModulePresence[0].RawHex, "000000a1");
  EXPECT_EQ(not_triggered.ModulePresenceReadAt, At(0));
  EXPECT_TRUE(not_triggered.Healthy);  // the poll's telemetry is kept
  EXPECT_EQ(first->Card(0, 1).presence.Calls(), 0);

  NovaStarReceivingCardState read = CardOf(c0, {0, 2});
  EXPECT_EQ(read.ModulePresenceError, "");
  EXPECT_EQ(read.ModulePresenceReadAt, At(3));
  ASSERT_EQ(read.ModulePresence.size(), 2u);
  EXPECT_EQ(read.ModulePresence[0].Module, 1);
  EXPECT_EQ(read.ModulePresence[0].State, ModulePresenceState::kPresent);
  // Module 2 was scripted absent; the raw bytes come from Presence.
  EXPECT_EQ(read.ModulePresence[0].RawHex, "0000a001");
  EXPECT_EQ(read.ModulePresence[1].State, ModulePresenceState::kAbsent);
  EXPECT_EQ(read.ModulePresence[1].RawHex, "0000a002");

  NovaStarControllerState c1 = Controller(1);
  EXPECT_EQ(c1.Consecutive, 1);
  // The failing poll stored no cards; the check added both entries.
  ASSERT_EQ(c1.ReceivingCards.size(), 2u);  // added by the check
  NovaStarReceivingCardState unread = CardOf(c1, {2, 3});
  // Read failures get a "read:" prefix, distinct from trigger failures.
  EXPECT_EQ(unread.ModulePresenceError, "read: crc mismatch");
  EXPECT_TRUE(unread.ModulePresence.empty());
  EXPECT_FALSE(unread.Healthy);
  // The card exists only through the check, so no poll reading or read time is set.
  EXPECT_EQ(unread.ReadAt, base::Time{});
  EXPECT_EQ(CardOf(c1, {2, 4}).ModulePresence.size(), 4u);

  // Trigger and read failures are each logged once per card, at debug level.
  auto trigger = LinesWith("msg=\"NovaStar module-presence trigger failed\"");
  ASSERT_EQ(trigger.size(), 1u) << writer_->Text();
  ExpectHas(trigger[0], "level=DEBUG");
  ExpectHas(trigger[0], "controller=nova-1 output=0 board=1 err=busy");
  auto reads = LinesWith("msg=\"NovaStar module-presence read failed\"");
  ASSERT_EQ(reads.size(), 1u) << writer_->Text();
  ExpectHas(reads[0], "level=DEBUG");
  ExpectHas(reads[0], "controller=nova-2 output=2 board=3 err=\"crc mismatch\"");
}

// A 60 s settle wait keeps the check inside the wait when the test stops. Stopping must end Run
// well under that, before any presence read, with the client closed.
TEST_F(NovaStarPollerTest, CancelDuringTheSettleWaitEndsRunWithoutReads) {
  auto client = AddTarget("nova-1", {{0, 1}});
  poller_.ModulePresenceSettle = 60s;

  auto started = std::chrono::steady_clock::now();
  Running run(poller_);
  ASSERT_TRUE(Eventually([&] { return client->Card(0, 1).trigger.Calls() >= 1; }));
  run.Stop();

  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(client->Card(0, 1).presence.Calls(), 0);
  EXPECT_EQ(client->closed.load(), 1);
}

// Polls with the module-presence task refused at first, on the caller's
// thread; 0 when the polls went on, the refusal was logged once and the
// task started at a poll once the system allowed it.
int RunWithTheTaskRefusedAtFirst(NovaStarPoller& poller, FakeClient& client,
                                 const base::MemoryLogWriter& log) {
  // Return values 2 to 8 name the step that failed, since the child process reports only its exit
  // code.
  constexpr rlim_t kMost = 8;
  // Gives up with code 2 when thread limiting is not possible here.
  if (!testutil::LimitThreads(kMost)) return 2;
  // A soft process limit of 1 makes every new thread fail with EAGAIN, since the process already
  // has threads. The hard limit of kMost lets the soft limit be raised again later without
  // privilege.
  const rlimit none{1, kMost};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 3;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The fourth poll (call 3) raises the soft limit, so the refused task can start at a later poll.
  // Run is cancelled once a presence read has happened, or after 5000 polls so that it cannot run
  // forever.
  client.on_brightness = [&, cancel = cancel](int call) {
    if (call == 3) {
      const rlimit some{kMost, kMost};
      (void)::setrlimit(RLIMIT_NPROC, &some);
    }
    if (client.Card(0, 1).presence.Calls() >= 1 || call > 5000) cancel();
  };
  poller.Interval = 2ms;
  // Runs on the caller's thread and returns only after ctx is cancelled and the presence task has
  // ended.
  poller.Run(ctx);
  std::vector<std::string> refused;
  for (const auto& line : log.Lines()) {
    if (line.find("NovaStar module-presence task not started") != std::string::npos) {
      refused.push_back(line);
    }
  }
  // The refusal is logged once, although each poll before the limit was raised asked for the task
  // again.
  if (refused.size() != 1) return 4;
  if (refused[0].find("level=WARN") == std::string::npos ||
      refused[0].find("err=\"start thread: resource temporarily unavailable\"") ==
          std::string::npos) {
    return 5;
  }
  // At least four polls show that polling went on while the task was refused.
  if (client.brightness.Calls() < 4) return 6;
  if (client.Card(0, 1).trigger.Calls() < 1 || client.Card(0, 1).presence.Calls() < 1) return 7;
  if (client.closed.load() != 1) return 8;
  return 0;
}

using NovaStarPollerDeathTest = NovaStarPollerTest;

// A module-presence task the system refuses leaves the polls running and
// is started at a later poll; nothing aborts.
TEST_F(NovaStarPollerDeathTest, RefusedModulePresenceTaskIsStartedAtALaterPoll) {
  if (!testutil::CanLimitThreads()) GTEST_SKIP() << "needs root to run as a limited user";
  // The threadsafe style re-runs the test binary in the child and runs only this test there, so
  // the lowered limit stays in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto client = AddTarget("nova-1", {{0, 1}});
  // std::_Exit ends the child at once with the helper's code, without running destructors or exit
  // handlers; only 0 passes.
  EXPECT_EXIT(std::_Exit(RunWithTheTaskRefusedAtFirst(poller_, *client, *writer_)),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pylar::core
