/*
 * Checks Poller against fakes whose every client call returns the next step of a Script. Each test
 * builds a poller on a fresh store and an in-memory log writer, runs it in the background with
 * Running, and waits with Eventually until enough calls have happened. It then stops the poller
 * and checks the stored MC300 state and the captured log lines. Short intervals make the polls
 * repeat quickly, so the last scripted step is what the later polls see.
 */
#include "internal/core/mc300_poller.h"

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/mc300/mock.h"
#include "internal/testutil/running.h"

namespace pylar::core {
namespace {

using testutil::Eventually;
using testutil::Running;

using namespace std::chrono_literals;

// Scripted results of one operation; the last one repeats.
template <class T>
class Script {
 public:
  // Each Next counts a call and returns the steps in order, then the last one from then on: steps
  // {A, B} give A, B, B, B. With no steps every call fails with a not-scripted error.
  explicit Script(std::vector<base::Result<T>> steps = {}) : steps_(std::move(steps)) {}
  // Set keeps next_ and calls_, so a script changed mid-run would resume at its old position; the
  // tests set scripts before the poller runs.
  void Set(std::vector<base::Result<T>> steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
  }
  base::Result<T> Next() {
    std::lock_guard lock(mu_);
    ++calls_;
    if (steps_.empty()) return base::Fail(base::Error::New("not scripted"));
    return steps_[std::min(next_++, steps_.size() - 1)];
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Guards all three fields, because the poller's thread calls Next while the test thread reads
  // Calls.
  mutable std::mutex mu_;
  std::vector<base::Result<T>> steps_;
  std::size_t next_ = 0;
  int calls_ = 0;
};

std::unexpected<base::Error> Err(std::string_view text) {
  return std::unexpected(base::Error::New(std::string(text)));
}

mc300::Status StatusWithTemp(float celsius) {
  mc300::Status s;
  s.Temperature = {{celsius, true}};
  return s;
}

mc300::SystemInfo Named(std::string name) {
  mc300::SystemInfo info;
  info.DeviceName = std::move(name);
  return info;
}

class FakeClient : public mc300::Client {
 public:
  // Every default script succeeds, so a test scripts only the reads it checks. FakeClient
  // implements neither reader interface, so the poller asks it for no smoke or rain.
  Script<mc300::Status> status{{StatusWithTemp(20)}};
  Script<mc300::UserParameters> params{{mc300::UserParameters{}}};
  Script<mc300::PowerSupply> power{{mc300::PowerSupply{}}};
  Script<mc300::SystemInfo> info{{Named("MC300")}};

  base::Status Close() override { return {}; }
  base::Result<mc300::PowerSupply> PowerSupply(const base::Context&) override {
    return power.Next();
  }
  base::Result<mc300::Status> Status(const base::Context&) override { return status.Next(); }
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context&) override {
    return info.Next();
  }
  base::Result<mc300::UserParameters> UserParameters(const base::Context&) override {
    return params.Next();
  }
};

class FakeAuxClient : public FakeClient, public mc300::AuxiliarySensorsReader {
 public:
  // Left empty, so unless a test sets it every auxiliary read fails as not scripted.
  Script<mc300::AuxiliarySensorReadings> aux;
  base::Result<mc300::AuxiliarySensorReadings> AuxiliarySensors(const base::Context&) override {
    return aux.Next();
  }
};

class FakeSmokeClient : public FakeClient, public mc300::SmokeReader {
 public:
  Script<std::vector<mc300::Reading>> smoke;
  base::Result<std::vector<mc300::Reading>> Smoke(const base::Context&) override {
    return smoke.Next();
  }
};

class PollerTest : public ::testing::Test {
 protected:
  // Debug level lets the poller's debug lines reach writer_, and 5 ms intervals make polls repeat
  // within a test's wait. The power supply stays off unless a test turns it on.
  Poller Make(std::shared_ptr<mc300::Client> client) {
    return Poller{
        .Client = std::move(client),
        .Store = store_,
        .Log = base::Logger(writer_, {.level = base::LogLevel::kDebug, .format = base::LogFormat::kText, .now = {}}).Component("poller"),
        .StatusInterval = 5ms,
        .SlowInterval = 5ms,
        .PollPowerSupply = false,
        .Mode = "serial",
    };
  }
  // Substring match over every captured line, so a needle may be a quoted msg field or any
  // fragment.
  std::vector<std::string> LinesWith(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& line : writer_->Lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  DeviceState MC300() const { return store_->Snapshot().MC300; }

  // Make reads store_ each time, so a test that replaces it gets a poller on the new store.
  std::shared_ptr<Store> store_ = NewStore("pylar-1");
  std::shared_ptr<base::MemoryLogWriter> writer_ = std::make_shared<base::MemoryLogWriter>();
};

TEST_F(PollerTest, FailureRunIsLoggedOnceAndRecoveryCountsTheFailures) {
  auto client = std::make_shared<FakeClient>();
  // Calls 1 to 3 time out and every call from 4 on succeeds. Waiting for 6 calls makes sure the
  // success was reached and repeated, so the run ends on a success.
  client->status.Set(
      {Err("read: timeout"), Err("read: timeout"), Err("read: timeout"), StatusWithTemp(21)});
  Poller poller = Make(client);
  Running run(poller);
  ASSERT_TRUE(Eventually([&] { return client->status.Calls() >= 6; }));
  run.Stop();

  DeviceState d = MC300();
  EXPECT_EQ(d.Mode, "serial");
  EXPECT_TRUE(d.Present);
  EXPECT_TRUE(d.EverSucceeded);
  EXPECT_EQ(d.Consecutive, 0);
  EXPECT_EQ(d.LastError, "");
  EXPECT_EQ(d.LastOK, d.LastAttempt);

  // Three failures in a row give one warning, from the first, and one recovery line counting all
  // three.
  auto failed = LinesWith("msg=\"mc300 poll failed\"");
  ASSERT_EQ(failed.size(), 1u) << writer_->Text();
  EXPECT_NE(failed[0].find("level=WARN"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("component=poller err=\"read: timeout\""), std::string::npos)
      << failed[0];
  auto recovered = LinesWith("msg=\"mc300 recovered\"");
  ASSERT_EQ(recovered.size(), 1u) << writer_->Text();
  EXPECT_NE(recovered[0].find("level=INFO"), std::string::npos) << recovered[0];
  EXPECT_NE(recovered[0].find("after_failures=3"), std::string::npos) << recovered[0];

  auto stopping = LinesWith("msg=\"poller stopping\"");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_NE(stopping[0].find("level=INFO"), std::string::npos);
  // The stopping line comes after every poll's log line, since Run logs it only once its loop has
  // ended.
  EXPECT_EQ(writer_->Lines().back(), stopping[0]);
}

TEST_F(PollerTest, FailingStatusKeepsTheOlderStatusAndLastOK) {
  auto client = std::make_shared<FakeClient>();
  // Only the first call succeeds, so every later poll counts as a failure and the stored
  // temperature stays 19.5.
  client->status.Set({StatusWithTemp(19.5), Err("no reply")});
  Poller poller = Make(client);
  Running run(poller);
  ASSERT_TRUE(Eventually([&] { return client->status.Calls() >= 4; }));
  run.Stop();

  DeviceState d = MC300();
  ASSERT_NE(d.Status, nullptr);
  EXPECT_EQ(d.Status->Temperature, (std::vector<mc300::Reading>{{19.5f, true}}));
  EXPECT_TRUE(d.EverSucceeded);
  EXPECT_EQ(d.Consecutive, client->status.Calls() - 1);
  EXPECT_EQ(d.LastError, "no reply");
  EXPECT_LT(d.LastOK, d.LastAttempt);
  EXPECT_FALSE(d.Healthy(kStaleAfter, std::chrono::system_clock::now()));
  EXPECT_EQ(LinesWith("mc300 poll failed").size(), 1u);
}

TEST_F(PollerTest, FailedAuxiliaryReadKeepsTheCountsAsNotValidReadings) {
  auto client = std::make_shared<FakeAuxClient>();
  // The first auxiliary read gives 2 smoke and 1 rain readings and every later one fails. Each
  // later poll therefore turns the stored lists into that many not-valid readings: two {0, false}
  // smoke readings and one default rain reading.
  client->aux.Set({
      mc300::AuxiliarySensorReadings{.Smoke = {{3, true}, {0, true}}, .Rain = {{1, true}}},
      Err("aux: bad crc"),
  });
  Poller poller = Make(client);
  Running run(poller);
  ASSERT_TRUE(Eventually([&] { return client->status.Calls() >= 4; }));
  run.Stop();

  DeviceState d = MC300();
  ASSERT_NE(d.Status, nullptr);
  // The status read itself counts as a success.
  EXPECT_EQ(d.Consecutive, 0);
  EXPECT_EQ(d.LastError, "");
  const std::vector<mc300::Reading> not_valid(1);
  EXPECT_EQ(d.Status->Smoke, (std::vector<mc300::Reading>{{0, false}, {0, false}}));
  EXPECT_EQ(d.Status->Rain, not_valid);
  auto aux_lines = LinesWith("msg=\"auxiliary sensor poll failed\"");
  // Each failed auxiliary read logs one debug line, and only the first call succeeded, so the
  // lines number the calls minus one.
  EXPECT_EQ(aux_lines.size(), static_cast<std::size_t>(client->aux.Calls() - 1));
  ASSERT_FALSE(aux_lines.empty());
  EXPECT_NE(aux_lines[0].find("level=DEBUG"), std::string::npos);
  EXPECT_NE(aux_lines[0].find("err=\"aux: bad crc\""), std::string::npos);
  // The status read succeeded every time, so no poll-failure warning appears.
  EXPECT_TRUE(LinesWith("mc300 poll failed").empty());
}

TEST_F(PollerTest, AuxiliaryFailureWithoutOlderStatusLeavesSmokeAndRainAbsent) {
  auto client = std::make_shared<FakeAuxClient>();
  client->aux.Set({Err("aux: timeout")});
  Poller poller = Make(client);
  Running run(poller);
  ASSERT_TRUE(Eventually([&] { return MC300().Status != nullptr; }));
  run.Stop();

  // Only the first poll had no older status; later ones copy its absence.
  DeviceState d = MC300();
  EXPECT_FALSE(d.Status->Smoke.has_value());
  EXPECT_FALSE(d.Status->Rain.has_value());
  EXPECT_TRUE(d.EverSucceeded);
}

TEST_F(PollerTest, SmokeReaderFillsSmokeOnly) {
  auto client = std::make_shared<FakeSmokeClient>();
  // A SmokeReader client is asked only for smoke, so the published Rain is always absent.
  client->smoke.Set({std::vector<mc300::Reading>{{7, true}}});
  Poller poller = Make(client);
  Running run(poller);
  ASSERT_TRUE(Eventually([&] { return MC300().Status != nullptr; }));
  run.Stop();

  DeviceState d = MC300();
  EXPECT_EQ(d.Status->Smoke, (std::vector<mc300::Reading>{{7, true}}));
  EXPECT_FALSE(d.Status->Rain.has_value());
}

TEST_F(PollerTest, MockGivesNoSmokeOrRainAndNoAuxiliaryLog) {
  // The library mock, not a fake; with Make's defaults the power supply is never read, so Power
  // stays null.
  std::shared_ptr<mc300::Client> mock = mc300::NewMock();
  Poller poller = Make(mock);
  poller.Mode = "mock";
  Running run(poller);
  // Waiting for Info and Parameters as well makes sure a slow poll has completed, not only the
  // first status poll.
  ASSERT_TRUE(Eventually([&] {
    DeviceState d = MC300();
    return d.Status != nullptr && d.Info != nullptr && d.Parameters != nullptr;
  }));
  run.Stop();

  DeviceState d = MC300();
  EXPECT_EQ(d.Mode, "mock");
  EXPECT_FALSE(d.Status->Smoke.has_value());
  EXPECT_FALSE(d.Status->Rain.has_value());
  EXPECT_EQ(d.Power, nullptr);
  EXPECT_TRUE(LinesWith("auxiliary").empty()) << writer_->Text();
}

TEST_F(PollerTest, PowerSupplyIsReadOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    store_ = NewStore("pylar-1");
    auto client = std::make_shared<FakeClient>();
    mc300::PowerSupply supply;
    supply.MainVoltage = 230;
    client->power.Set({supply});
    Poller poller = Make(client);
    poller.PollPowerSupply = enabled;
    Running run(poller);
    ASSERT_TRUE(Eventually([&] { return client->info.Calls() >= 3; }));
    run.Stop();

    DeviceState d = MC300();
    if (enabled) {
      // PollSlow reads the power supply just before the system information, and a poll running at
      // Stop finishes, so the two counts match when enabled.
      EXPECT_EQ(client->power.Calls(), client->info.Calls());
      ASSERT_NE(d.Power, nullptr);
      EXPECT_EQ(d.Power->MainVoltage, 230);
    } else {
      EXPECT_EQ(client->power.Calls(), 0);
      EXPECT_EQ(d.Power, nullptr);
    }
  }
}

TEST_F(PollerTest, SlowReadFailuresKeepOlderValuesAndLogAtDebug) {
  auto client = std::make_shared<FakeClient>();
  mc300::UserParameters params;
  params.FanStartTemperature = 35;
  // Parameters succeed once then fail, the power supply never succeeds, and the system information
  // succeeds once as A then fails.
  client->params.Set({params, Err("params: nak")});
  client->power.Set({Err("power: nak")});
  client->info.Set({Named("A"), Err("info: nak")});
  Poller poller = Make(client);
  poller.PollPowerSupply = true;
  Running run(poller);
  ASSERT_TRUE(Eventually([&] { return client->info.Calls() >= 3; }));
  run.Stop();

  DeviceState d = MC300();
  ASSERT_NE(d.Parameters, nullptr);
  EXPECT_EQ(d.Parameters->FanStartTemperature, 35);
  ASSERT_NE(d.Info, nullptr);
  EXPECT_EQ(d.Info->DeviceName, "A");
  // A power supply that was never read stays null, and the slow failures leave the status
  // bookkeeping untouched.
  EXPECT_EQ(d.Power, nullptr);
  EXPECT_EQ(d.Consecutive, 0);
  EXPECT_EQ(d.LastError, "");
  for (auto [msg, err] : {std::pair{"user parameters poll failed", "params: nak"},
                          std::pair{"power supply poll failed", "power: nak"},
                          std::pair{"system info poll failed", "info: nak"}}) {
    auto lines = LinesWith(fmt::format("msg=\"{}\"", msg));
    ASSERT_FALSE(lines.empty()) << msg;
    EXPECT_NE(lines[0].find("level=DEBUG"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(fmt::format("err=\"{}\"", err)), std::string::npos) << lines[0];
  }
}

TEST_F(PollerTest, IdentityChangeIsWarnedOncePerChange) {
  auto client = std::make_shared<FakeClient>();
  // The changes A to B and B to A give two warnings; the repeats of A and B, and the first A with
  // no older record, give none. The last step then repeats A.
  const std::vector<std::string> names = {"A", "A", "B", "B", "A"};
  std::vector<base::Result<mc300::SystemInfo>> steps;
  for (const auto& n : names) steps.push_back(Named(n));
  client->info.Set(std::move(steps));
  Poller poller = Make(client);
  Running run(poller);
  // The next call starts only after the previous slow poll's Update.
  ASSERT_TRUE(Eventually([&] { return client->info.Calls() > static_cast<int>(names.size()); }));
  run.Stop();

  auto lines = LinesWith("msg=\"mc300 identity changed - controller replaced?\"");
  ASSERT_EQ(lines.size(), 2u) << writer_->Text();
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(lines[0].find("was=A now=B"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("was=B now=A"), std::string::npos) << lines[1];
  EXPECT_EQ(MC300().Info->DeviceName, "A");
}

}  // namespace
}  // namespace pylar::core
