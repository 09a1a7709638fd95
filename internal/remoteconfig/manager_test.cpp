/*
 * Tests the configuration manager against fake cards, a fake fan controller, a fake interval
 * updater and file systems that fail on demand. The fixture builds a manager the way start-up
 * does, and Restart stands for an agent restart: fakes back at their power-on values, a new log
 * writer, a new manager. Apply, Accept and Refuse send one command and hand back its result or
 * failure, while Stored decodes the state file directly. Each test checks a command's answer
 * together with what reached the hardware, the intervals handed over, the state file's content and
 * the log text.
 */
#include "internal/remoteconfig/manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/remoteconfig/fakes_test.h"
#include "internal/testutil/failing_fs.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/power_cut_fs.h"

namespace pylar::remoteconfig {
namespace {

using namespace std::chrono_literals;
using testing::FakeCard;
using testing::FakeIntervals;
using testing::FakeMC300;
using testing::Journal;
using remoteops::Failure;
using FanCalls = std::vector<std::pair<std::int32_t, std::int32_t>>;
using IntervalCalls = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Builds a configuration command whose ID follows its revision, so a repeated revision is also a
// repeated ID; the patch text is parsed as JSON.
remoteops::Command Command(std::uint64_t revision, std::string_view patch) {
  remoteops::Command c;
  c.ID = "cmd-" + std::to_string(revision);
  c.Type = std::string(remoteops::kConfiguration);
  c.Parameters.ConfigRevision = revision;
  c.Parameters.Config = Config::parse(patch);
  return c;
}

class ManagerTest : public ::testing::Test {
 protected:
  // The body runs after every member initializer, so NewManager already sees the cards, the fakes
  // and the log writer.
  ManagerTest() { manager_ = NewManager(); }

  // A manager as start-up builds it; a second one stands for an agent restart.
  std::unique_ptr<Manager> NewManager() {
    // Every public field is set here, so a manager built later (Restart, a second run) has Fs null
    // again and must be given a failing file system afresh.
    auto m = std::make_unique<Manager>();
    m->Path = Path();
    // The interval values 60 and 300 are the ones every merged desired configuration and the first
    // hand-over show unless a test replaces Initial.
    m->Initial = Config{{"heartbeat_interval_seconds", 60}, {"telemetry_interval_seconds", 300}};
    m->NovaStar = {{"A", a_}, {"B", b_}};
    m->MC300 = mc_;
    // One fake serves as both the client read for the fan PWM and the controller that takes fan
    // commands, so commanded speeds and read-backs come from the same object.
    m->Fans = mc_;
    m->Intervals = intervals_;
    // A short verification window keeps the failing fan cases fast: 300 ms at 2 ms per read allows
    // about 150 reads before verification gives up.
    m->FanVerificationTimeout = 300ms;
    m->FanVerificationInterval = 2ms;
    // Logs go to the current logs_ writer; Restart swaps that writer before building the new
    // manager, so each restarted manager starts with empty log text.
    m->Log = base::Logger(logs_, {});
    return m;
  }

  // The state file sits one directory down, so the first Save has to create that directory, which
  // is how its 0700 mode can be checked.
  std::string Path() const { return dir_.Join("ops/configuration-state.json"); }

  // Accepts both cards (20 % and 30 %, levels 51 and 77) and a manual fan
  // speed of 50 % at `revision`; the state it stored.
  State AcceptBrightnessAndFans(std::uint64_t revision) {
    // 20 % of 255 is exactly 51, and 30 % is 76.5, stored as 77.
    Accept(revision, R"({"brightness":{"mode":"manual","percent":{"A":20,"B":30}},)"
                     R"("fan_control":{"mode":"manual","speed_percent":50}})");
    return Stored();
  }

  // A state directory remounted read-only: the temporary cannot be created.
  void MakeStateDirectoryReadOnly(testutil::FailingFileSystem& fs) {
    // Only the open of the temporary name fails, so Load still reads the existing state file and
    // just the rewrite is refused.
    fs.Fail(testutil::FsCall::kOpen, EROFS, kStateFileName + std::string(".tmp"));
    // Must run after Restart, because NewManager resets Fs to null.
    manager_->Fs = &fs;
  }

  // The agent restarts: the cards and the fans are at their power-on
  // levels, and the platform client has been handed nothing yet.
  void Restart() {
    *a_ = FakeCard("A", 200, &journal_);
    *b_ = FakeCard("B", 100, &journal_);
    *mc_ = FakeMC300();
    *intervals_ = FakeIntervals();
    // A new writer so that each restarted run's log lines can be searched without earlier ones.
    logs_ = std::make_shared<base::MemoryLogWriter>();
    // A new manager has no intervals handed over in this run and treats the stored file as what
    // runs.
    manager_ = NewManager();
  }

  std::pair<base::json::Value, std::optional<Failure>> Apply(std::uint64_t revision,
                                                             std::string_view patch) {
    // A background context, so only the manager's own timeouts bound the command.
    auto out = manager_->Apply(base::Context::Background(), Command(revision, patch));
    return {out.result, out.failure};
  }

  // Applies and expects success; the result as compact JSON.
  std::string Accept(std::uint64_t revision, std::string_view patch) {
    auto [result, failure] = Apply(revision, patch);
    // The streamed message is built only when the expectation fails, that is only when failure
    // holds a value, so the dereference is reached only then.
    EXPECT_FALSE(failure) << revision << ": " << failure->Code << " " << failure->Message;
    return base::json::Compact(result);
  }

  Failure Refuse(std::uint64_t revision, std::string_view patch) {
    auto [result, failure] = Apply(revision, patch);
    // Prints the result only when the command was wrongly accepted.
    EXPECT_TRUE(failure) << revision << ": " << base::json::Compact(result);
    // An empty Failure lets later code and message checks fail instead of crashing.
    return failure.value_or(Failure{});
  }

  // Reads and decodes the file without the manager, so no undecodable file is moved aside and no
  // fake file system is involved.
  State Stored() const {
    auto text = base::ReadFile(Path());
    EXPECT_TRUE(text) << text.error().Message();
    auto s = DecodeState(text.value_or(""));
    EXPECT_TRUE(s) << s.error().Message();
    return s.value_or(State{});
  }

  // Holds every file the tests create; destroyed last, after the manager and the fakes.
  testutil::TempDir dir_;
  Journal journal_;
  // Both cards write into one journal, so the order of writes across cards, including rollbacks,
  // can be checked; A starts at level 200 and B at 100.
  std::shared_ptr<FakeCard> a_ = std::make_shared<FakeCard>("A", 200, &journal_);
  std::shared_ptr<FakeCard> b_ = std::make_shared<FakeCard>("B", 100, &journal_);
  std::shared_ptr<FakeMC300> mc_ = std::make_shared<FakeMC300>();
  std::shared_ptr<FakeIntervals> intervals_ = std::make_shared<FakeIntervals>();
  std::shared_ptr<base::MemoryLogWriter> logs_ = std::make_shared<base::MemoryLogWriter>();
  std::unique_ptr<Manager> manager_;
};

TEST_F(ManagerTest, FirstCommandAppliesTheWholeConfigurationAndSavesIt) {
  // An unknown key such as "note" is kept in both configurations, and the intervals come from
  // Initial.
  const std::string result =
      Accept(1, R"({"brightness":{"mode":"manual","percent":{"A":50,"B":100}},"note":"x"})");
  EXPECT_EQ(result,
            R"({"config_revision":1,)"
            R"("desired_config":{"brightness":{"mode":"manual","percent":{"A":50,"B":100}},)"
            R"("heartbeat_interval_seconds":60,"note":"x","telemetry_interval_seconds":300},)"
            R"("applied_config":{"brightness":{"mode":"manual","percent":{"A":50,"B":100}},)"
            R"("heartbeat_interval_seconds":60,"note":"x","telemetry_interval_seconds":300}})");
  // 50 % of 255 is 127.5, written as 128; 100 % gives 255.
  EXPECT_EQ(a_->level(), 128);
  EXPECT_EQ(b_->level(), 255);
  // The first command hands the intervals over even though they equal the configured ones.
  EXPECT_EQ(intervals_->calls, (IntervalCalls{{60, 300}}));
  // No fan_control key anywhere in the merged configuration, so no fan command is sent.
  EXPECT_TRUE(mc_->fan_calls.empty());

  auto text = base::ReadFile(Path());
  ASSERT_TRUE(text);
  // The file is indented JSON ending in a newline: revision, desired, applied, with each object's
  // keys in sorted order.
  EXPECT_EQ(*text, R"({
  "config_revision": 1,
  "desired_config": {
    "brightness": {
      "mode": "manual",
      "percent": {
        "A": 50,
        "B": 100
      }
    },
    "heartbeat_interval_seconds": 60,
    "note": "x",
    "telemetry_interval_seconds": 300
  },
  "applied_config": {
    "brightness": {
      "mode": "manual",
      "percent": {
        "A": 50,
        "B": 100
      }
    },
    "heartbeat_interval_seconds": 60,
    "note": "x",
    "telemetry_interval_seconds": 300
  }
}
)");
  // Checks the modes Save gives the file (0600) and the directory it creates (0700).
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.Join("ops").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary name used for the atomic replace must not be left behind.
  EXPECT_FALSE(std::filesystem::exists(Path() + ".tmp"));
}

TEST_F(ManagerTest, RevisionsNeverGoBack) {
  const std::string first = Accept(2, R"({"brightness":{"mode":"manual","percent":{"A":50,"B":60}}})");
  // Counts card A's writes, so that a repeated revision can be shown to write nothing.
  const auto writes = a_->writes.size();

  // The same command again is answered from the state file.
  EXPECT_EQ(Accept(2, R"({"brightness":{"mode":"manual","percent":{"A":50,"B":60}}})"), first);
  // An empty patch at the stored revision merges to the same desired configuration, so it counts
  // as the same command; the merged result, not the patch text, is compared.
  EXPECT_EQ(Accept(2, R"({})"), first);
  EXPECT_EQ(a_->writes.size(), writes);
  // Only the first command handed the intervals over.
  EXPECT_EQ(intervals_->calls.size(), 1u);

  // The same revision with a patch that changes the merged configuration is refused.
  auto other = Refuse(2, R"({"brightness":{"mode":"automatic"}})");
  EXPECT_EQ(other.Code, "INVALID_CONFIGURATION");
  EXPECT_EQ(other.Message, "same revision has different content");
  // A lower revision is refused even with an empty patch.
  auto stale = Refuse(1, R"({})");
  EXPECT_EQ(stale.Code, "INVALID_CONFIGURATION");
  EXPECT_EQ(stale.Message, "configuration revision is stale");
  EXPECT_EQ(Stored().Revision, 2u);
}

TEST_F(ManagerTest, ManualFanSpeedIsVerifiedAgainstTheMinimumPWM) {
  // The controller never drives below 13 %.
  mc_->pwm = [](std::int32_t speed) {
    const float f = std::max(speed, 13) / 100.0f;
    return std::vector<float>{f, f};
  };
  const std::string result = Accept(1, R"({"fan_control":{"mode":"manual","speed_percent":10}})");
  // Pairs are the two integers the fake records per fan call; the second is the commanded speed.
  EXPECT_EQ(mc_->fan_calls, (FanCalls{{0, 10}}));
  // The applied configuration records both the requested 10 and the effective 13 read back, while
  // the desired one keeps the command's 10.
  EXPECT_NE(result.find(R"("applied_config":{"fan_control":{"effective_percent":13,"mode":"manual","requested_percent":10})"),
            std::string::npos)
      << result;
  EXPECT_NE(result.find(R"("desired_config":{"fan_control":{"mode":"manual","speed_percent":10})"),
            std::string::npos)
      << result;

  // Automatic control: speed 0, any two PWM values pass.
  mc_->pwm = [](std::int32_t) { return std::vector<float>{0.42f, 0.9f}; };
  const std::string automatic = Accept(2, R"({"fan_control":{"mode":"automatic","speed_percent":null}})");
  // Automatic control is commanded as speed 0.
  EXPECT_EQ(mc_->fan_calls.back(), std::make_pair(0, 0));
  EXPECT_NE(automatic.find(R"("applied_config":{"fan_control":{"mode":"automatic"})"), std::string::npos)
      << automatic;
}

TEST_F(ManagerTest, FanPWMThatSettlesLatePasses) {
  // The first read yields no status, the second only one PWM value, the third 20 % against the 40
  // % requested; reads after the script come from the default PWM.
  mc_->status_script = {std::nullopt, std::vector<float>{0.5f}, std::vector<float>{0.2f, 0.2f}};
  // 40.0 is whole, so it passes the integer check that refuses 50.5.
  Accept(1, R"({"fan_control":{"mode":"manual","speed_percent":40.0}})");
  // Three scripted reads fail or mismatch and the fourth matches, so verification kept reading
  // inside its window.
  EXPECT_EQ(mc_->status_reads, 4);
  EXPECT_EQ(mc_->fan_calls, (FanCalls{{0, 40}}));
}

TEST_F(ManagerTest, FanVerificationFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeMC300&)> setup;
    std::string message;
  };
  const Case cases[] = {
      {"mismatch",
       [](FakeMC300& m) { m.pwm = [](std::int32_t) { return std::vector<float>{0.5f, 0.3f}; }; },
       "MC300 fan PWM mismatch: requested=50% got=[50.0% 30.0%]"},
      {"no reads", [](FakeMC300& m) { m.status_error = "no answer from MC300"; },
       "cannot verify MC300 fan PWM\ncannot verify MC300 fan PWM\nno answer from MC300"},
      {"one PWM value", [](FakeMC300& m) { m.pwm = [](std::int32_t) { return std::vector<float>{0.5f}; }; },
       "cannot verify MC300 fan PWM\ncannot verify MC300 fan PWM"},
      // Two values were seen once, then the reads failed: the last attempt's error.
      {"seen then lost",
       [](FakeMC300& m) {
         m.status_script = {std::vector<float>{0.1f, 0.1f}};
         m.status_error = "no answer from MC300";
       },
       "cannot verify MC300 fan PWM\nno answer from MC300"},
  };
  for (const auto& c : cases) {
    *mc_ = FakeMC300();
    c.setup(*mc_);
    // Every case can use revision 1 because a refused command leaves no state file.
    auto f = Refuse(1, R"({"fan_control":{"mode":"manual","speed_percent":50}})");
    EXPECT_EQ(f.Code, "VERIFICATION_FAILED") << c.name;
    EXPECT_EQ(f.Message, c.message) << c.name;
    // Back to the setting before the command: automatic control.
    EXPECT_EQ(mc_->fan_calls, (FanCalls{{0, 50}, {0, 0}})) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(ManagerTest, CancelledFanVerification) {
  mc_->pwm = [](std::int32_t) { return std::vector<float>{0.2f, 0.2f}; };
  // The verification window is far longer than the 50 ms context, so the context ends first.
  manager_->FanVerificationTimeout = 10s;
  manager_->FanVerificationInterval = 1ms;
  // The 20 % read back never matches 50 %, so only the deadline stops the reads.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto [result, failure] =
      manager_->Apply(ctx, Command(1, R"({"fan_control":{"mode":"manual","speed_percent":50}})"));
  // Releases the timeout's resources once the command has returned.
  cancel();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Code, "VERIFICATION_FAILED");
  // The context's error comes first, then the last mismatch seen.
  EXPECT_EQ(failure->Message,
            "context deadline exceeded\nMC300 fan PWM mismatch: requested=50% got=[20.0% 20.0%]");
  // The fans go back although the command's context has ended.
  EXPECT_EQ(mc_->fan_calls.back(), std::make_pair(0, 0));
}

TEST_F(ManagerTest, FailedFanChangeReturnsToThePreviousSetting) {
  Accept(1, R"({"fan_control":{"mode":"manual","speed_percent":40}})");
  mc_->pwm = [](std::int32_t speed) {
    // 70 % never shows up.
    const float f = (speed == 70 ? 60 : speed) / 100.0f;
    return std::vector<float>{f, f};
  };
  auto f = Refuse(2, R"({"fan_control":{"speed_percent":70}})");
  EXPECT_EQ(f.Code, "VERIFICATION_FAILED");
  // After the failure the fans return to the stored 40 %, not to automatic control.
  EXPECT_EQ(mc_->fan_calls, (FanCalls{{0, 40}, {0, 70}, {0, 40}}));

  // A rejected command is set back too: its write may have landed.
  mc_->fail_fan = 1;
  // Revision 2 is free again because the refused command did not save.
  auto rejected = Refuse(2, R"({"fan_control":{"speed_percent":80}})");
  EXPECT_EQ(rejected.Code, "APPLY_FAILED");
  EXPECT_EQ(rejected.Message, "MC300 fan control: MC300 rejected fan debug-speed command");
  EXPECT_EQ(mc_->fan_calls.back(), std::make_pair(0, 40));
  // Neither failed command changed the stored revision.
  EXPECT_EQ(Stored().Revision, 1u);
}

TEST_F(ManagerTest, BrightnessReadbackMismatchRollsEveryCardBack) {
  // B reads back one level below what was written.
  b_->readback_offset = -1;
  auto f = Refuse(1, R"({"brightness":{"mode":"manual","percent":{"A":10,"B":10}}})");
  EXPECT_EQ(f.Code, "VERIFICATION_FAILED");
  EXPECT_EQ(f.Message, "NovaStar B brightness readback mismatch");
  // Level 26 for 10 %; then back, last changed first.
  EXPECT_EQ(journal_.entries, (std::vector<std::string>{"A=26", "B=26", "B=100", "A=200"}));
  EXPECT_EQ(a_->level(), 200);
  EXPECT_EQ(b_->level(), 100);
  // A failed command writes no state file.
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(ManagerTest, BrightnessReadbackErrorsJoinTheMessage) {
  // B: the read before passes, the read-back fails; A's rollback write fails.
  struct FailSecondRead final : BrightnessCard {
    int reads = 0;
    base::Result<novastar::Brightness> ReadBrightness(base::Duration) override {
      if (++reads == 2) return base::Fail(base::Error::New("read timed out"));
      // A default brightness stands for B's level before the write.
      return novastar::Brightness{};
    }
    base::Status SetGlobalBrightness(std::uint8_t, base::Duration) override { return {}; }
  };
  // Replaces B in the manager's map; these doubles do not write into the journal.
  manager_->NovaStar["B"] = std::make_shared<FailSecondRead>();
  // A's write succeeds, its rollback fails.
  struct FailRollback final : BrightnessCard {
    int writes = 0;
    base::Result<novastar::Brightness> ReadBrightness(base::Duration) override {
      novastar::Brightness b;
      b.Global = writes > 0 ? 26 : 7;
      return b;
    }
    base::Status SetGlobalBrightness(std::uint8_t, base::Duration) override {
      if (++writes == 2) return base::Fail(base::Error::New("no answer"));
      return {};
    }
  };
  manager_->NovaStar["A"] = std::make_shared<FailRollback>();
  auto f = Refuse(1, R"({"brightness":{"mode":"manual","percent":{"A":10,"B":10}}})");
  EXPECT_EQ(f.Code, "VERIFICATION_FAILED");
  // The verification failure, the read error and the failed rollback of A are joined by newlines
  // in that order.
  EXPECT_EQ(f.Message,
            "NovaStar B brightness readback mismatch\nread timed out\nNovaStar A: no answer");
}

TEST_F(ManagerTest, FailedBrightnessWriteRollsBackThatCardToo) {
  // B's first write reports failure even though the level changes, so it has to be rolled back
  // like a card that succeeded.
  b_->fail_writes = 1;
  b_->write_lands_on_failure = true;
  auto f = Refuse(1, R"({"brightness":{"mode":"manual","percent":{"A":30,"B":40}}})");
  EXPECT_EQ(f.Code, "APPLY_FAILED");
  EXPECT_EQ(f.Message, "NovaStar B: no answer");
  // 30 % gives 76.5, written as 77; 40 % gives 102. Both cards return to their starting levels, B
  // first.
  EXPECT_EQ(journal_.entries, (std::vector<std::string>{"A=77", "B=102", "B=100", "A=200"}));
  EXPECT_EQ(b_->level(), 100);
}

TEST_F(ManagerTest, UnreadableCardIsSkipped) {
  // B's first read fails, so B is not written; the command still succeeds.
  b_->fail_reads = 1;
  const std::string result = Accept(1, R"({"brightness":{"mode":"manual","percent":{"A":100,"B":50}}})");
  // The applied configuration leaves B out while the desired one keeps it.
  EXPECT_NE(result.find(R"("applied_config":{"brightness":{"mode":"manual","percent":{"A":100}})"),
            std::string::npos)
      << result;
  EXPECT_NE(result.find(R"("desired_config":{"brightness":{"mode":"manual","percent":{"A":100,"B":50}})"),
            std::string::npos)
      << result;
  EXPECT_TRUE(b_->writes.empty());
  EXPECT_EQ(a_->level(), 255);
}

TEST_F(ManagerTest, FansWithoutFanControlUndoTheBrightness) {
  // Without a fan controller, a fan_control key cannot be applied.
  manager_->Fans = nullptr;  // the mock MC300
  auto f = Refuse(1, R"({"brightness":{"mode":"manual","percent":{"A":50,"B":50}},)"
                     R"("fan_control":{"mode":"automatic"}})");
  EXPECT_EQ(f.Code, "HARDWARE_UNAVAILABLE");
  EXPECT_EQ(f.Message, "MC300 fan control is unavailable");
  // Brightness is applied before the fans, so it is undone.
  EXPECT_EQ(a_->level(), 200);
  EXPECT_EQ(b_->level(), 100);
  // Intervals come after the fans, so they were never handed over.
  EXPECT_TRUE(intervals_->calls.empty());
}

TEST_F(ManagerTest, AutomaticOrNullBrightnessWritesNothing) {
  // Percentages are range-checked even in automatic mode.
  auto bad = Refuse(1, R"({"brightness":{"mode":"automatic","percent":{"A":5}}})");
  EXPECT_EQ(bad.Message, "brightness A must be an integer from 10 to 100");
  // Revision 1 again: the refusal saved nothing. In automatic mode the percentages are kept but
  // not written.
  Accept(1, R"({"brightness":{"mode":"automatic","percent":{"A":50}}})");
  const std::string result = Accept(2, R"({"brightness":null})");
  // A null brightness is kept as null in the applied configuration.
  EXPECT_NE(result.find(R"("applied_config":{"brightness":null,)"), std::string::npos) << result;
  EXPECT_TRUE(a_->writes.empty());
  EXPECT_TRUE(b_->writes.empty());
  // Neither automatic nor null brightness reads a card.
  EXPECT_EQ(a_->reads, 0);
}

TEST_F(ManagerTest, Validation) {
  struct Case {
    const char* patch;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"heartbeat_interval_seconds":301})", "heartbeat_interval_seconds must be between 15 and 300"},
      {R"({"heartbeat_interval_seconds":14})", "heartbeat_interval_seconds must be between 15 and 300"},
      {R"({"heartbeat_interval_seconds":300})", nullptr},
      {R"({"telemetry_interval_seconds":14})", "telemetry_interval_seconds must be between 15 and 3600"},
      {R"({"telemetry_interval_seconds":3601})", "telemetry_interval_seconds must be between 15 and 3600"},
      {R"({"telemetry_interval_seconds":15})", nullptr},
      {R"({"heartbeat_interval_seconds":"60"})",
       "json: cannot unmarshal string into heartbeat_interval_seconds of type integer"},
      {R"({"telemetry_interval_seconds":60.5})",
       "json: cannot unmarshal number 60.5 into telemetry_interval_seconds of type integer"},
      {R"({"brightness":"bright"})", "json: cannot unmarshal string into brightness of type object"},
      {R"({"brightness":{"mode":1}})", "json: cannot unmarshal number 1 into brightness.mode of type string"},
      {R"({"brightness":{"percent":{"A":"50"}}})",
       "json: cannot unmarshal string into brightness.percent.A of type number"},
      {R"({"brightness":{"mode":"on"}})", "brightness.mode must be manual or automatic"},
      {R"({"brightness":{"mode":"manual","percent":{"C":50,"A":50,"B":50}}})",
       "unknown NovaStar screen \"C\""},
      {R"({"brightness":{"mode":"manual","percent":{"A":50.5,"B":50}}})",
       "brightness A must be an integer from 10 to 100"},
      {R"({"brightness":{"mode":"manual","percent":{"A":101,"B":50}}})",
       "brightness A must be an integer from 10 to 100"},
      {R"({"brightness":{"mode":"manual","percent":{"A":null,"B":50}}})",
       "brightness A must be an integer from 10 to 100"},
      {R"({"brightness":{"mode":"manual","percent":{"A":10}}})", "manual brightness requires percentage for B"},
      {R"({"fan_control":{"mode":"off"}})", "fan_control.mode must be manual or automatic"},
      {R"({"fan_control":{"mode":"manual"}})", "manual fan speed_percent must be an integer from 5 to 100"},
      {R"({"fan_control":{"mode":"manual","speed_percent":4}})",
       "manual fan speed_percent must be an integer from 5 to 100"},
      {R"({"fan_control":{"mode":"manual","speed_percent":50.5}})",
       "manual fan speed_percent must be an integer from 5 to 100"},
      {R"({"fan_control":{"mode":"manual","speed_percent":5}})", nullptr},
      {R"({"fan_control":{"mode":"automatic","speed_percent":500}})", nullptr},
      // The first failing rule wins.
      {R"({"heartbeat_interval_seconds":1,"fan_control":{"mode":"off"}})",
       "heartbeat_interval_seconds must be between 15 and 300"},
  };
  // Each case takes the next revision, so an accepted case never collides with the revision it
  // stored.
  std::uint64_t revision = 0;
  for (const auto& c : cases) {
    // Boundaries are inclusive: 300 and 15 pass while 301 and 14 fail; speed_percent is
    // range-checked only in manual mode.
    auto [result, failure] = Apply(++revision, c.patch);
    if (c.message == nullptr) {
      EXPECT_FALSE(failure) << c.patch << ": " << failure->Message;
      continue;
    }
    ASSERT_TRUE(failure) << c.patch;
    EXPECT_EQ(failure->Code, "INVALID_CONFIGURATION") << c.patch;
    EXPECT_EQ(failure->Message, c.message) << c.patch;
    // The refused patch is not kept: the next revision starts from the last accepted one.
    std::filesystem::remove(Path());
  }
}

TEST_F(ManagerTest, IntervalsOutsideTheRangeAreCheckedOnlyWhenSupplied) {
  // An agent configured with a 10 s heartbeat.
  manager_->Initial["heartbeat_interval_seconds"] = 10;
  Accept(1, R"({"brightness":{"mode":"automatic"}})");
  // It is handed over unchecked, because no command supplied it.
  EXPECT_EQ(intervals_->calls, (IntervalCalls{{10, 300}}));
  // Supplying the same value in a command is refused by the range check.
  auto f = Refuse(2, R"({"heartbeat_interval_seconds":10})");
  EXPECT_EQ(f.Message, "heartbeat_interval_seconds must be between 15 and 300");
  Accept(2, R"({"telemetry_interval_seconds":600})");
  // The untouched heartbeat keeps its configured 10 s alongside the new telemetry interval.
  EXPECT_EQ(intervals_->calls, (IntervalCalls{{10, 300}, {10, 600}}));
}

TEST_F(ManagerTest, IntervalsAreHandedOverWhenTheyChange) {
  // The first command of the run hands over 60 and 300.
  Accept(1, R"({"brightness":{"mode":"automatic"}})");
  Accept(2, R"({"note":"unrelated"})");
  // Revision 2 left the intervals alone and revision 3 sets the heartbeat to its current value, so
  // neither calls the updater.
  Accept(3, R"({"heartbeat_interval_seconds":60})");
  EXPECT_EQ(intervals_->calls, (IntervalCalls{{60, 300}}));
  Accept(4, R"({"heartbeat_interval_seconds":120})");
  // Null drops the key, and the heartbeat falls back to the configured 60.
  Accept(5, R"({"heartbeat_interval_seconds":null})");
  EXPECT_EQ(intervals_->calls, (IntervalCalls{{60, 300}, {120, 300}, {60, 300}}));

  // A new run hands them over once more, on its first command.
  manager_ = NewManager();
  // The first command of a new run hands over even with unchanged intervals; the second does not.
  Accept(6, R"({"note":"again"})");
  Accept(7, R"({"note":"and again"})");
  EXPECT_EQ(intervals_->calls.size(), 4u);
  EXPECT_EQ(intervals_->calls.back(), (IntervalCalls::value_type{60, 300}));
}

// Both intervals null: the configured ones run again, or 60 s where none
// is configured, as the applied configuration says.
TEST_F(ManagerTest, BothIntervalsNullHandTheDefaultsOver) {
  struct Case {
    const char* name;
    Config initial;
    IntervalCalls calls;
  };
  const Case cases[] = {
      {"configured", Config{{"heartbeat_interval_seconds", 60}, {"telemetry_interval_seconds", 300}},
       {{120, 600}, {60, 300}}},
      {"none configured", Config::object(), {{120, 600}, {60, 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a state file so that revision 1 is accepted again.
    std::filesystem::remove(Path());
    Restart();
    // Set after Restart, which rebuilds the manager with the fixture's Initial.
    manager_->Initial = c.initial;
    // With no configured intervals and both set to null, both fall back to 60, giving the {60, 60}
    // call.
    Accept(1, R"({"heartbeat_interval_seconds":120,"telemetry_interval_seconds":600})");
    Accept(2, R"({"heartbeat_interval_seconds":null,"telemetry_interval_seconds":null})");
    EXPECT_EQ(intervals_->calls, c.calls);
  }
}

TEST_F(ManagerTest, FailedIntervalHandOverUndoesFansAndBrightness) {
  Accept(1, R"({"fan_control":{"mode":"manual","speed_percent":30}})");
  // The fake updater fails with a context deadline error.
  intervals_->fail = true;
  auto f = Refuse(2, R"({"heartbeat_interval_seconds":30,"fan_control":{"speed_percent":60},)"
                     R"("brightness":{"mode":"manual","percent":{"A":50,"B":50}}})");
  EXPECT_EQ(f.Code, "APPLY_FAILED");
  EXPECT_EQ(f.Message, "update reporting intervals: context deadline exceeded");
  // The fans go back to the stored 30 %, and both cards to their starting levels.
  EXPECT_EQ(mc_->fan_calls.back(), std::make_pair(0, 30));
  EXPECT_EQ(a_->level(), 200);
  EXPECT_EQ(b_->level(), 100);
  EXPECT_EQ(Stored().Revision, 1u);

  // Not handed over, so the next try hands them over again.
  intervals_->fail = false;
  // Fans are not in this patch, so the merged fan_control stays at the stored 30 %.
  Accept(2, R"({"heartbeat_interval_seconds":30})");
  EXPECT_EQ(intervals_->calls.back(), (IntervalCalls::value_type{30, 300}));
}

TEST_F(ManagerTest, UnreadableStateFileFailsTheCommand) {
  // A directory where the state file should be: unlike a FIFO or a link, it is not moved aside but
  // fails the load.
  std::filesystem::create_directories(Path());
  auto f = Refuse(1, R"({})");
  EXPECT_EQ(f.Code, "APPLY_FAILED");
  EXPECT_EQ(f.Message, "read configuration state: read " + Path() + ": is a directory");
  // Restore reports the same load failure.
  auto restore = manager_->Restore(base::Context::Background());
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->Message, f.Message);
}

TEST_F(ManagerTest, SaveErrorsComeWithoutPrefix) {
  manager_->Path = dir_.Join("file/configuration-state.json");
  // A regular file where the state directory should be, so creating the directory fails.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("file"), "x"));
  auto saved = manager_->Save(State{});
  ASSERT_FALSE(saved);
  // Save's own errors carry no "read configuration state" prefix.
  EXPECT_EQ(saved.error().Message(), "mkdir " + dir_.Join("file") + ": not a directory");
}

TEST_F(ManagerTest, RenameFailureAtSaveRollsBack) {
  Accept(1, R"({"fan_control":{"mode":"manual","speed_percent":30}})");
  // The temporary name is taken by a directory: the write fails after the
  // hardware was changed.
  std::filesystem::create_directory(Path() + ".tmp");
  auto f = Refuse(2, R"({"fan_control":{"mode":"manual","speed_percent":60},)"
                     R"("brightness":{"mode":"manual","percent":{"A":50,"B":50}}})");
  EXPECT_EQ(f.Code, "APPLY_FAILED");
  // rfind at position 0 checks that the message starts with the open error of the temporary.
  EXPECT_EQ(f.Message.rfind("open " + Path() + ".tmp: ", 0), 0u) << f.Message;
  EXPECT_EQ(mc_->fan_calls.back(), std::make_pair(0, 30));
  EXPECT_EQ(a_->level(), 200);
  EXPECT_EQ(b_->level(), 100);
  EXPECT_EQ(Stored().Revision, 1u);
}

TEST_F(ManagerTest, RestoreReappliesTheStoredConfiguration) {
  // Nothing stored: nothing to do.
  EXPECT_FALSE(manager_->Restore(base::Context::Background()));
  EXPECT_TRUE(intervals_->calls.empty());

  Accept(3, R"({"brightness":{"mode":"manual","percent":{"A":20,"B":30}},)"
            R"("fan_control":{"mode":"manual","speed_percent":50}})");
  const State before = Stored();
  std::filesystem::remove(Path());
  // The state file is rewritten from its decoded form, atomically and with mode 0600.
  ASSERT_TRUE(base::WriteFileAtomic(Path(), EncodeState(before), {.mode = 0600}));

  Restart();
  EXPECT_FALSE(manager_->Restore(base::Context::Background()));
  // A restart put the cards at 200 and 100; the restore writes 51 and 77 again.
  EXPECT_EQ(a_->level(), 51);
  EXPECT_EQ(b_->level(), 77);
  EXPECT_EQ(mc_->fan_calls, (FanCalls{{0, 50}}));
  EXPECT_EQ(intervals_->calls, (IntervalCalls{{60, 300}}));
  // Restore saves at the same revision, so the file is unchanged.
  EXPECT_EQ(Stored(), before);

  // A restore failure is reported, and the state stays.
  mc_->fail_fan = 1;
  auto f = manager_->Restore(base::Context::Background());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Code, "APPLY_FAILED");
  EXPECT_EQ(Stored(), before);
}

// A repeat of the stored revision after a restore that failed is applied
// again and reports its own outcome, until the stored configuration is in
// effect; only then is it answered from the file.
TEST_F(ManagerTest, RepeatAfterAFailedRestoreIsAppliedAgain) {
  const std::string patch = R"({"brightness":{"mode":"manual","percent":{"A":20,"B":30}},)"
                            R"("fan_control":{"mode":"manual","speed_percent":50}})";
  const std::string first = Accept(3, patch);
  const State before = Stored();
  Restart();
  // An MC300 that is not ready yet refuses the fan command and its return.
  mc_->fail_fan = 2;
  auto restore = manager_->Restore(base::Context::Background());
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->Code, "APPLY_FAILED");
  // Brightness was rolled back and the intervals, applied after the fans, were never handed over.
  EXPECT_EQ(a_->level(), 200);
  EXPECT_TRUE(intervals_->calls.empty());

  // The platform repeats the command: its lease ran out over the restart.
  mc_->fail_fan = 1;
  auto f = Refuse(3, patch);
  EXPECT_EQ(f.Code, "APPLY_FAILED");
  EXPECT_EQ(f.Message, "MC300 fan control: MC300 rejected fan debug-speed command");
  EXPECT_EQ(a_->level(), 200);
  EXPECT_EQ(b_->level(), 100);

  // The third try succeeds and reports the same result as the first acceptance.
  EXPECT_EQ(Accept(3, patch), first);
  EXPECT_EQ(a_->level(), 51);
  EXPECT_EQ(b_->level(), 77);
  EXPECT_EQ(mc_->fan_calls.back(), std::make_pair(0, 50));
  EXPECT_EQ(intervals_->calls, (IntervalCalls{{60, 300}}));
  EXPECT_EQ(Stored(), before);

  const auto writes = a_->writes.size();
  const auto fans = mc_->fan_calls.size();
  // Now the stored configuration runs, so the repeat is answered from the file with no writes or
  // fan calls.
  EXPECT_EQ(Accept(3, patch), first);
  EXPECT_EQ(a_->writes.size(), writes);
  EXPECT_EQ(mc_->fan_calls.size(), fans);
}

// A flash remounted read-only at boot: the restore finds the revision and
// the desired configuration as stored, so it keeps what it applied and logs
// the write it could not make, whatever it measured. Where a measured value
// differs from the file (a card that missed its read, a fan reading back one
// point off), the file does not say what runs: a repeat of the revision is
// applied again until what runs is what a file says.
TEST_F(ManagerTest, RestoreOnAReadOnlyStateDirectory) {
  // The stored state: cards at 20 % and 30 %, fans at 50 %, revision 3.
  const State before = AcceptBrightnessAndFans(3);
  struct Case {
    const char* name;
    int unreadable_b;
    int fan_percent;  // what the fans read back for the 50 % commanded
  };
  const Case cases[] = {
      {"as stored", 0, 50},
      {"fan read-back inside the tolerance", 0, 51},
      {"card missing its first read", 1, 50},
      {"both", 1, 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path());
    // Each case restarts from the same stored file, because the case's last step saves the
    // measured state.
    ASSERT_TRUE(base::WriteFileAtomic(Path(), EncodeState(before), {.mode = 0600}));
    Restart();
    const float fan = static_cast<float>(c.fan_percent) / 100.0f;
    // The commanded 50 % reads back as the case's value; every other speed reads as commanded,
    // never below 13 %.
    mc_->pwm = [fan](std::int32_t speed) {
      const float f = speed == 50 ? fan : static_cast<float>(std::max(speed, 13)) / 100.0f;
      return std::vector<float>{f, f};
    };
    testutil::FailingFileSystem fs;
    // After Restart, which builds a manager with Fs null.
    MakeStateDirectoryReadOnly(fs);
    b_->fail_reads = c.unreadable_b;
    // Whether the restore measures anything other than the file: B unread, or the fans at 51.
    const bool measured_differs = c.unreadable_b > 0 || c.fan_percent != 50;

    auto restore = manager_->Restore(base::Context::Background());
    // The failed rewrite alone does not fail the restore.
    EXPECT_FALSE(restore) << restore.value_or(Failure{}).Code << " " << restore.value_or(Failure{}).Message;
    EXPECT_EQ(a_->level(), 51);
    // A card that could not be read is left alone.
    EXPECT_EQ(b_->level(), c.unreadable_b > 0 ? 100 : 77);
    EXPECT_EQ(mc_->fan_calls, (FanCalls{{0, 50}}));
    EXPECT_EQ(intervals_->calls, (IntervalCalls{{60, 300}}));
    // The failed rewrite is logged with the path and the open error.
    EXPECT_NE(logs_->Text().find("level=WARN msg=\"configuration state not rewritten\" path=" +
                                 Path() + " err=\"open " + Path() +
                                 ".tmp: read-only file system\""),
              std::string::npos)
        << logs_->Text();
    EXPECT_EQ(Stored(), before);

    // The platform repeats the command; B reads again.
    State measured = before;
    // What the repeat reports: the stored state with the fans' read-back as the effective percent.
    measured.Applied["fan_control"]["effective_percent"] = c.fan_percent;
    auto writes = a_->writes.size();
    auto fans = mc_->fan_calls.size();
    // B can be read now, so the repeat applies both cards and reports the measured state.
    EXPECT_EQ(Accept(3, R"({})"), base::json::Compact(StateDocument(measured)));
    // Where the measured values differed, the repeat applies everything again (one more write on
    // A, one more fan call); otherwise it is answered from the file.
    EXPECT_EQ(a_->writes.size(), writes + (measured_differs ? 1 : 0));
    EXPECT_EQ(mc_->fan_calls.size(), fans + (measured_differs ? 1 : 0));
    EXPECT_EQ(a_->level(), 51);
    EXPECT_EQ(b_->level(), 77);
    // The directory is still read-only, so the file keeps the stored state even though the repeat
    // succeeded.
    EXPECT_EQ(Stored(), before);

    // The directory is writable again: a repeat that still measures
    // otherwise is applied and written; then the file answers.
    fs.Clear();
    writes = a_->writes.size();
    fans = mc_->fan_calls.size();
    EXPECT_EQ(Accept(3, R"({})"), base::json::Compact(StateDocument(measured)));
    // Only the fan read-back of 51 still differs from the file, so only then is the repeat applied
    // again; in the card case the previous repeat already ran what the file says.
    EXPECT_EQ(a_->writes.size(), writes + (c.fan_percent != 50 ? 1 : 0));
    EXPECT_EQ(mc_->fan_calls.size(), fans + (c.fan_percent != 50 ? 1 : 0));
    // That repeat's save went through, so the file now holds the measured state.
    EXPECT_EQ(Stored(), measured);
    writes = a_->writes.size();
    fans = mc_->fan_calls.size();
    // A file that matches what runs answers the repeat with no writes.
    EXPECT_EQ(Accept(3, R"({})"), base::json::Compact(StateDocument(measured)));
    EXPECT_EQ(a_->writes.size(), writes);
    EXPECT_EQ(mc_->fan_calls.size(), fans);
  }
}

// On a read-only state directory, a command whose desired configuration
// differs from the stored one cannot be kept: it is undone back to what
// the restore set, and the file still holds the stored revision.
TEST_F(ManagerTest, NewRevisionOnAReadOnlyStateDirectoryIsUndone) {
  const State before = AcceptBrightnessAndFans(3);
  Restart();
  testutil::FailingFileSystem fs;
  MakeStateDirectoryReadOnly(fs);
  // B misses its first read, so the restore leaves it at 100 while A goes to 51.
  b_->fail_reads = 1;
  EXPECT_FALSE(manager_->Restore(base::Context::Background()));
  EXPECT_EQ(a_->level(), 51);
  EXPECT_EQ(b_->level(), 100);

  // Revision 4 changes the desired configuration, so its rewrite is required and its failure fails
  // the command.
  auto f = Refuse(4, R"({"brightness":{"percent":{"A":80,"B":80}},)"
                     R"("fan_control":{"speed_percent":70}})");
  EXPECT_EQ(f.Code, "APPLY_FAILED");
  EXPECT_EQ(f.Message, "open " + Path() + ".tmp: read-only file system");
  EXPECT_EQ(a_->level(), 51);
  EXPECT_EQ(b_->level(), 100);
  // Everything returns to what the restore set: A 51, B still 100, fans at 50 %.
  EXPECT_EQ(mc_->fan_calls.back(), std::make_pair(0, 50));
  EXPECT_EQ(Stored(), before);

  // The stored revision still does not run whole: its repeat is applied.
  EXPECT_EQ(Accept(3, R"({})"), base::json::Compact(StateDocument(before)));
  // The repeat of revision 3 writes B now that it can be read.
  EXPECT_EQ(b_->level(), 77);
}
// Once the new state has been renamed into place the file says it,
// whatever the directory sync says after: the command is in effect and
// reported so, and its retry is answered from the file.
TEST_F(ManagerTest, DirectorySyncFailureAfterTheRenameKeepsTheCommand) {
  Accept(1, R"({"brightness":{"mode":"manual","percent":{"A":50,"B":50}}})");
  testutil::FailingFileSystem fs;
  // Every directory sync fails; the rename itself succeeds.
  fs.Fail(testutil::FsCall::kSyncDir, EIO);
  manager_->Fs = &fs;
  const std::string patch = R"({"brightness":{"mode":"manual","percent":{"A":80,"B":50}}})";
  const std::string result = Accept(2, patch);
  // 80 % of 255 is 204, and 50 % gives 127.5, written as 128.
  EXPECT_EQ(a_->level(), 204);
  EXPECT_EQ(b_->level(), 128);
  // The reported result is exactly what the file now holds.
  EXPECT_EQ(base::json::Compact(StateDocument(Stored())), result);
  EXPECT_EQ(Stored().Revision, 2u);
  EXPECT_NE(logs_->Text().find("level=WARN msg=\"sync of directory after rename failed\" path=" +
                               Path() + " err=\"sync " + dir_.Join("ops") +
                               ": input/output error\""),
            std::string::npos)
      << logs_->Text();

  const auto writes = a_->writes.size();
  // The retry is answered from the file without writing the cards.
  EXPECT_EQ(Accept(2, patch), result);
  EXPECT_EQ(a_->writes.size(), writes);
  EXPECT_EQ(a_->level(), 204);
}

// Every state file that can never be read is moved aside and the command
// starts from the initial configuration; none is waited on or read whole.
TEST_F(ManagerTest, UndecodableStateFileIsMovedAside) {
  // Each case plants its file through an atomic write of the given text.
  const auto write = [this](std::string text) {
    return [this, text] { ASSERT_TRUE(base::WriteFileAtomic(Path(), text)); };
  };
  // A valid state with revision 9, used to build a file one byte over the read limit.
  const std::string good = EncodeState(State{.Revision = 9});
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string err;  // in the log line
    // The type the moved-aside entry must keep; a link is moved itself, not its target.
    std::filesystem::file_type type = std::filesystem::file_type::regular;
  };
  const Case cases[] = {
      {"empty", write(""), "decode configuration state: invalid JSON at byte 1"},
      {"cut short", write("{"), "decode configuration state: invalid JSON at byte 2"},
      {"array", write("[]"), "decode configuration state: state is array, not an object"},
      {"null", write("null"), "configuration state is incomplete"},
      {"revision text", write(R"({"config_revision":"3"})"),
       "decode configuration state: member \"config_revision\" is string, not an unsigned integer"},
      {"negative revision", write(R"({"config_revision":-1,"desired_config":{},"applied_config":{}})"),
       "decode configuration state: member \"config_revision\" is -1, not an unsigned integer"},
      {"no applied", write(R"({"config_revision":4,"desired_config":{}})"),
       "configuration state is incomplete"},
      {"applied array", write(R"({"config_revision":4,"desired_config":{},"applied_config":[]})"),
       "decode configuration state: member \"applied_config\" is array, not an object"},
      {"100,000 levels", write(R"({"config_revision":4,"desired_config":)" + std::string(100000, '[')),
       "decode configuration state: JSON nests deeper than 64 levels"},
      {"over 1 MiB", write(good + std::string(kMaxStateBytes - good.size() + 1, ' ')),
       "read configuration state: larger than 1 MiB"},
      {"FIFO", [this] { ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0); },
       "read configuration state: not a regular file", std::filesystem::file_type::fifo},
      {"link to /dev/zero", [this] { std::filesystem::create_symlink("/dev/zero", Path()); },
       "read configuration state: not a regular file", std::filesystem::file_type::symlink},
  };
  std::uint64_t revision = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so the one extra entry is this case's moved-aside file.
    std::filesystem::remove_all(dir_.Join("ops"));
    std::filesystem::create_directories(dir_.Join("ops"));
    c.plant();
    std::string planted;
    // Content of a planted regular file, to check that the move kept it byte for byte.
    if (c.type == std::filesystem::file_type::regular) planted = *base::ReadFile(Path());
    // The moved-aside file reads as missing, so the command starts from revision 0 and Initial.
    Accept(++revision, R"({"note":"after"})");
    EXPECT_EQ(Stored().Revision, revision);
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("ops"))) {
      if (e.path().filename() != "configuration-state.json") aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].filename().string().starts_with("configuration-state.json.corrupt-")) << aside[0];
    // symlink_status does not follow links, so a moved link is seen as a link.
    EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), c.type);
    if (c.type == std::filesystem::file_type::regular) {
      EXPECT_EQ(*base::ReadFile(aside[0]), planted);
    }
    std::string quoted;  // as the log line quotes it
    // The log line escapes each double quote with a backslash.
    for (char ch : c.err) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    const std::string logs = logs_->Text();
    EXPECT_NE(logs.find("level=ERROR msg=\"configuration state file cannot be decoded; moved aside\" "
                        "path=" + Path() + " moved_to=" + aside[0].string() + " err=\"" + quoted + "\""),
              std::string::npos)
        << logs;
  }
}

// The desired configuration, merged, may hold 64 KiB as compact JSON; a
// larger one leaves the state as it was.
TEST_F(ManagerTest, DesiredConfigurationOver64KiBIsRefused) {
  // {"heartbeat_interval_seconds":60,"note":"","telemetry_interval_seconds":300}
  const std::size_t frame = base::json::Compact(
      Config{{"heartbeat_interval_seconds", 60}, {"note", ""}, {"telemetry_interval_seconds", 300}}).size();
  // A patch setting one key to a string of n 'n' characters.
  const auto note = [](std::string_view key, std::size_t n) {
    return R"({")" + std::string(key) + R"(":")" + std::string(n, 'n') + R"("})";
  };
  // The merged compact desired configuration is the frame plus the note's length, so this fits
  // exactly at kMaxDesiredBytes and the next is one byte over.
  const std::string fits = note("note", kMaxDesiredBytes - frame);
  const std::string over = note("note", kMaxDesiredBytes - frame + 1);
  Failure f = Refuse(1, over);
  EXPECT_EQ(f.Code, "INVALID_CONFIGURATION");
  EXPECT_EQ(f.Message, "desired configuration is larger than 64 KiB");
  // The refusal saved nothing.
  EXPECT_FALSE(std::filesystem::exists(Path()));

  Accept(1, fits);
  const State stored = Stored();
  // The limit holds for the merge, not the patch: a small patch over a
  // large configuration is refused too.
  f = Refuse(2, note("more", 1));
  EXPECT_EQ(f.Message, "desired configuration is larger than 64 KiB");
  EXPECT_EQ(Stored(), stored);
  // Removing the note brings the merged configuration back under the limit.
  Accept(3, R"({"note":null})");
}

// The deepest patch a command can carry (62 levels under a 64-level
// command) is saved in a state file that reads back.
TEST_F(ManagerTest, DeepestPatchIsSavedAndReadBack) {
  // One object around 61 nested arrays: 62 levels in the patch.
  const std::string patch =
      R"({"x":)" + std::string(61, '[') + "1" + std::string(61, ']') + "}";
  const std::string first = Accept(1, patch);
  // Wrapped in the state document and indented, the saved file stays within the depth the state
  // decoder accepts.
  EXPECT_FALSE(base::json::NestsDeeperThan(*base::ReadFile(Path())));
  manager_ = NewManager();
  // A new manager loads the file and answers the repeat from it with the same result.
  EXPECT_EQ(Accept(1, patch), first);
  EXPECT_EQ(Stored().Desired["x"], Config::parse(patch)["x"]);
  // No log lines: the deep file was decoded, not moved aside.
  EXPECT_EQ(logs_->Text(), "");
}

TEST_F(ManagerTest, StateLargerThanItsReadLimitIsNeverSaved) {
  State big{.Revision = 1};
  // The desired and applied configurations each hold half the limit, so together with the JSON
  // around them the file would exceed 1 MiB.
  big.Desired["note"] = std::string(kMaxStateBytes / 2, 'n');
  big.Applied = big.Desired;
  auto saved = manager_->Save(big);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "configuration state is larger than 1 MiB");
  // The refused state leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(ManagerTest, SavedStateSurvivesAPowerCut) {
  // A file system over the test directory that can simulate a power cut.
  testutil::PowerCutFileSystem disk(dir_.path());
  manager_->Fs = &disk;
  const std::string first =
      Accept(1, R"({"brightness":{"mode":"manual","percent":{"A":50,"B":100}}})");
  disk.PowerCut();

  // After the power cut a new manager finds revision 1 and answers the repeat from the file.
  manager_ = NewManager();
  EXPECT_EQ(Stored().Revision, 1u);
  EXPECT_EQ(Accept(1, R"({"brightness":{"mode":"manual","percent":{"A":50,"B":100}}})"),
            first);
  // Empty logs show the file survived intact and was not moved aside.
  EXPECT_EQ(logs_->Text(), "");
}

}  // namespace
}  // namespace pylar::remoteconfig
