/*
 * Tests the three pollers by running each against fakes and a fresh store, waiting until enough
 * polls have happened, stopping it, then checking the snapshot and the captured log lines.
 * LogFixture gives each test a debug-level text logger that writes into memory, so lines can be
 * searched by message. The fakes count calls and script answers: a board that blocks until its
 * deadline, a board that answers and checks the store's lock, a probe that replays samples, and a
 * spool with a fixed length. The camera test uses a temporary directory and a link whose target is
 * created and removed.
 */
#include "internal/core/pollers.h"
#include "internal/testutil/running.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pylar::core {
namespace {

using testutil::Eventually;
using testutil::Running;

using namespace std::chrono_literals;

class LogFixture : public ::testing::Test {
 protected:
  base::Logger Logger(std::string_view component) const {
    // Debug level so the relay board's debug failure lines are captured; text format gives the
    // key=value lines the tests search.
    return base::Logger(writer_, {.level = base::LogLevel::kDebug, .format = base::LogFormat::kText, .now = {}}).Component(component);
  }
  std::vector<std::string> LinesWith(std::string_view needle) const {
    // Plain substring match, so a needle may be a whole msg="..." field or a bare message.
    std::vector<std::string> out;
    for (const auto& line : writer_->Lines()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<Store> store_ = NewStore("pylar-1");
  std::shared_ptr<base::MemoryLogWriter> writer_ = std::make_shared<base::MemoryLogWriter>();
};

// --- relay board ---

// A board that never answers: every read lasts until its context ends.
class SilentBoard : public RelayBoardStatusClient {
 public:
  base::Result<std::array<bool, 4>> Status(const base::Context& ctx) override {
    calls_.fetch_add(1);
    // Blocks until the poller's per-read deadline ends, then fails with the context's error,
    // expected as "context deadline exceeded".
    ctx.Wait();
    return base::Fail(*ctx.Err());
  }
  int Calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
};

// A board that answers on another address than the configured one.
class MovedBoard : public RelayBoardStatusClient, public RelayBoardAddressReporter {
 public:
  explicit MovedBoard(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  base::Result<std::array<bool, 4>> Status(const base::Context&) override {
    return std::array<bool, 4>{true, false, true, false};
  }
  std::uint8_t Address() override {
    // A reader gets through at once unless the store's write lock is held.
    auto read = std::async(std::launch::async, [this] { return store_->Snapshot(); });
    // A read still blocked after 1s means Address was called from inside Store::Update.
    if (read.wait_for(1s) != std::future_status::ready) locked_while_asked_ = true;
    // Differs from the configured 5 set in SetUp, so a stored 7 shows the answering address
    // replaced it.
    return 7;
  }
  bool LockedWhileAsked() const { return locked_while_asked_.load(); }

 private:
  std::shared_ptr<Store> store_;
  std::atomic<bool> locked_while_asked_{false};
};

class RelayBoardPollerTest : public LogFixture {
 protected:
  // Seeds the configured address 5 so tests can tell whether a poll overwrote it.
  void SetUp() override {
    store_->Update([](Snapshot& s) {
      s.RelayBoard.Enabled = true;
      s.RelayBoard.Port = "/dev/ttyUSB1";
      s.RelayBoard.Address = 5;
    });
  }
  // 5ms for both Interval and Timeout makes the silent board's reads and ticks short, so failures
  // pile up quickly.
  RelayBoardPoller Make(std::shared_ptr<RelayBoardStatusClient> client) {
    return RelayBoardPoller{
        .Client = std::move(client),
        .Store = store_,
        .Log = Logger("relay-board"),
        .Interval = 5ms,
        .Timeout = 5ms,
    };
  }
};

TEST_F(RelayBoardPollerTest, SilentBoardCountsEveryFailureAndLogsEachAtDebug) {
  auto board = std::make_shared<SilentBoard>();
  RelayBoardPoller poller = Make(board);
  Running run(poller);
  // At least four reads, so counts and log lines are compared over several failures, not one.
  ASSERT_TRUE(Eventually([&] { return board->Calls() >= 4; }));
  run.Stop();

  RelayBoardState r = store_->Snapshot().RelayBoard;
  // One failure per read: Consecutive must equal the number of Status calls.
  EXPECT_EQ(r.Consecutive, board->Calls());
  EXPECT_FALSE(r.EverSucceeded);
  // A failed read never touches Address, so the seeded 5 remains.
  EXPECT_EQ(r.Address, 5);
  EXPECT_FALSE(r.LastError.empty());
  EXPECT_NE(r.LastAttempt, base::Time{});
  EXPECT_EQ(r.LastOK, base::Time{});
  // ReadAt is set only on a successful read.
  EXPECT_EQ(r.ReadAt, base::Time{});
  EXPECT_FALSE(r.Healthy(std::chrono::system_clock::now()));

  auto lines = LinesWith("msg=\"relay board poll failed\"");
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(board->Calls()));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("level=DEBUG"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("component=relay-board err=\"context deadline exceeded\""),
            std::string::npos)
      << lines[0];
  // Only the debug failure lines were written: no warning, recovery or stopping line.
  EXPECT_EQ(lines.size(), writer_->Lines().size()) << "no other line, no recovery line";
}

TEST_F(RelayBoardPollerTest, SuccessRecordsCoilsAndTheAnsweringAddress) {
  auto board = std::make_shared<MovedBoard>(store_);
  RelayBoardPoller poller = Make(board);
  Running run(poller);
  ASSERT_TRUE(Eventually([&] { return store_->Snapshot().RelayBoard.EverSucceeded; }));
  run.Stop();

  RelayBoardState r = store_->Snapshot().RelayBoard;
  EXPECT_EQ(r.Address, 7);
  EXPECT_EQ(r.Relays, (std::array<bool, 4>{true, false, true, false}));
  EXPECT_EQ(r.Consecutive, 0);
  EXPECT_EQ(r.LastError, "");
  // One successful poll takes ReadAt, LastOK and LastAttempt from the same now, so all three are
  // equal.
  EXPECT_EQ(r.ReadAt, r.LastOK);
  EXPECT_EQ(r.LastOK, r.LastAttempt);
  // False means Address was asked before Update took the write lock.
  EXPECT_FALSE(board->LockedWhileAsked());
  EXPECT_TRUE(writer_->Lines().empty()) << writer_->Text();
}

// --- camera ---

class CameraPollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created directory's path.
    char tmpl[] = "/tmp/pylar-camera-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  CameraState Camera() const { return store_->Snapshot().Camera; }

  std::filesystem::path dir_;
  std::shared_ptr<Store> store_ = NewStore("pylar-1");
};

TEST_F(CameraPollerTest, DeviceAppearsAndDisappearsThroughItsLink) {
  const auto target = dir_ / "video-target";
  const auto device = dir_ / "video0";
  // The link is made before its target exists, so it starts out dangling.
  std::filesystem::create_symlink(target, device);
  CameraPoller poller{.Store = store_, .Device = device.string(), .Interval = 5ms};
  Running run(poller);

  // A dangling link counts as missing: the lookup follows links.
  ASSERT_TRUE(Eventually([&] { return Camera().LastChecked != base::Time{}; }));
  CameraState c = Camera();
  EXPECT_FALSE(c.Present);
  EXPECT_EQ(c.LastError, "stat " + device.string() + ": no such file or directory");

  // Creating the target makes the link resolve; a later poll must see the camera present with no
  // error.
  std::ofstream(target) << "";
  ASSERT_TRUE(Eventually([&] { return Camera().Present; }));
  EXPECT_EQ(Camera().LastError, "");

  // Removing the target leaves the link dangling again, and the old error text returns.
  std::filesystem::remove(target);
  ASSERT_TRUE(Eventually([&] { return !Camera().Present; }));
  EXPECT_EQ(Camera().LastError, "stat " + device.string() + ": no such file or directory");
}

// --- host ---

host::Sample CleanSample() {
  // Every block valid, so with a readable spool a poll records success.
  host::Sample s;
  s.CollectedAt = std::chrono::system_clock::now();
  s.System.Valid = true;
  s.Disk.Valid = true;
  s.Disk.Path = "/var/lib/pylar";
  s.Processes.Valid = true;
  s.Agent.TaskCount = 3;
  // A missing temperature is no problem.
  s.MetricErrors["cpu_temperature"] = "no thermal zone";
  return s;
}

host::Sample DiskFailed() {
  // Only the disk block fails, so the problem text is the single "disk: ..." entry.
  host::Sample s = CleanSample();
  s.Disk.Valid = false;
  s.Disk.Error = "statfs /var/lib/pylar: no such file or directory";
  return s;
}

class FakeProbe : public host::Probe {
 public:
  explicit FakeProbe(std::vector<host::Sample> samples) : samples_(std::move(samples)) {}
  host::Sample Collect(const base::Context&, const host::Request& request) override {
    std::lock_guard lock(mu_);
    // The request is recorded first, so Calls counts every collection.
    requests_.push_back(request);
    // Replays samples in order and repeats the last once they run out: with {A, A, B}, calls 1 and
    // 2 give A, calls 3, 4 and 5 give B; samples must hold at least one entry.
    return samples_[std::min(requests_.size() - 1, samples_.size() - 1)];
  }
  std::vector<host::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Calls() const { return static_cast<int>(Requests().size()); }

 private:
  mutable std::mutex mu_;
  std::vector<host::Sample> samples_;
  std::vector<host::Request> requests_;
};

class FakeSpool : public SpoolMeter {
 public:
  explicit FakeSpool(base::Result<std::int64_t> len) : len_(std::move(len)) {}
  // Returns the same length or error on every call.
  base::Result<std::int64_t> Len() override { return len_; }

 private:
  base::Result<std::int64_t> len_;
};

class HostPollerTest : public LogFixture {
 protected:
  HostPoller Make(std::shared_ptr<host::Probe> probe, std::shared_ptr<SpoolMeter> spool) {
    return HostPoller{
        .Probe = std::move(probe),
        .Spool = std::move(spool),
        .Store = store_,
        .Log = Logger("host"),
        .Interval = 5ms,
        .DiskPath = "/var/lib/pylar",
        .ProcessNames = {"mpv", "pylar-modes"},
        .AgentStartedAt = started_,
        .SpoolMax = 5000,
    };
  }
  HostState Host() const { return store_->Snapshot().Host; }

  // An hour back, so the exact start time can be checked in the probe's request.
  const base::Time started_ = std::chrono::system_clock::now() - 1h;
};

TEST_F(HostPollerTest, ProblemTextJoinsBlocksAndSpoolAndTheSampleIsStillStored) {
  host::Sample bad = DiskFailed();
  bad.Processes.Valid = false;
  bad.Processes.Error = "open /proc: permission denied";
  auto probe = std::make_shared<FakeProbe>(std::vector{bad});
  auto spool = std::make_shared<FakeSpool>(base::Fail(base::Error::New("index unreadable")));
  HostPoller poller = Make(probe, spool);
  Running run(poller);
  ASSERT_TRUE(Eventually([&] { return Host().Sample != nullptr; }));
  run.Stop();

  HostState h = Host();
  // Disk before processes as Problems() gives them, and the spool last as ProblemText adds it.
  EXPECT_EQ(h.LastError,
            "disk: statfs /var/lib/pylar: no such file or directory; "
            "processes: open /proc: permission denied; spool: index unreadable");
  // Every collection had problems, so each one was counted.
  EXPECT_EQ(h.Consecutive, probe->Calls());
  EXPECT_EQ(h.LastOK, base::Time{});
  EXPECT_NE(h.LastAttempt, base::Time{});
  ASSERT_NE(h.Sample, nullptr);
  // A matching CollectedAt shows the stored sample is the probe's own.
  EXPECT_EQ(h.Sample->CollectedAt, bad.CollectedAt);
  EXPECT_EQ(h.Sample->Agent.TaskCount, 3);
  EXPECT_FALSE(h.Spool.Valid);
  EXPECT_EQ(h.Spool.Error, "index unreadable");
  // Pending stays 0 when the length could not be read.
  EXPECT_EQ(h.Spool.Pending, 0);
  EXPECT_EQ(h.Spool.Max, 5000);

  auto req = probe->Requests().at(0);
  EXPECT_EQ(req.DiskPath, "/var/lib/pylar");
  EXPECT_EQ(req.ProcessNames, (std::vector<std::string>{"mpv", "pylar-modes"}));
  EXPECT_EQ(req.AgentStartedAt, started_);
}

TEST_F(HostPollerTest, PartialFailureIsWarnedOnceAndRecoveryLoggedWithoutAttributes) {
  // Two failing samples, then clean ones: the first failure warns, the second is silent, the third
  // call recovers.
  auto probe = std::make_shared<FakeProbe>(std::vector{DiskFailed(), DiskFailed(), CleanSample()});
  HostPoller poller = Make(probe, std::make_shared<FakeSpool>(12));
  Running run(poller);
  // Five calls cover the recovery plus two more clean polls, showing neither line repeats.
  ASSERT_TRUE(Eventually([&] { return probe->Calls() >= 5; }));
  run.Stop();

  auto warned = LinesWith("msg=\"host monitoring partially failed\"");
  ASSERT_EQ(warned.size(), 1u) << writer_->Text();
  EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
  // The trailing newline shows err is the last field and holds only the disk problem.
  EXPECT_NE(warned[0].find(
                "component=host err=\"disk: statfs /var/lib/pylar: no such file or directory\"\n"),
            std::string::npos)
      << warned[0];
  auto recovered = LinesWith("msg=\"host monitoring recovered\"");
  ASSERT_EQ(recovered.size(), 1u) << writer_->Text();
  EXPECT_NE(recovered[0].find("level=INFO"), std::string::npos);
  // ends_with shows the recovery line carries no attribute but component.
  EXPECT_TRUE(recovered[0].ends_with("msg=\"host monitoring recovered\" component=host\n"))
      << recovered[0];
  auto stopping = LinesWith("msg=\"host poller stopping\"");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_NE(stopping[0].find("level=INFO"), std::string::npos);
  // Run writes the stopping line after its loop ends, so it is the last line.
  EXPECT_EQ(writer_->Lines().back(), stopping[0]);

  HostState h = Host();
  EXPECT_EQ(h.Consecutive, 0);
  EXPECT_EQ(h.LastError, "");
  EXPECT_EQ(h.LastOK, h.LastAttempt);
  EXPECT_TRUE(h.Spool.Valid);
  EXPECT_EQ(h.Spool.Pending, 12);
  EXPECT_EQ(h.Spool.Error, "");
}

TEST_F(HostPollerTest, MissingSpoolCountsAsNotAvailable) {
  auto probe = std::make_shared<FakeProbe>(std::vector{CleanSample()});
  // A null spool alone makes every poll a partial failure, yet only the first one warns.
  HostPoller poller = Make(probe, nullptr);
  Running run(poller);
  ASSERT_TRUE(Eventually([&] { return probe->Calls() >= 2; }));
  run.Stop();

  HostState h = Host();
  EXPECT_FALSE(h.Spool.Valid);
  EXPECT_EQ(h.Spool.Error, "spool is not available");
  EXPECT_EQ(h.LastError, "spool: spool is not available");
  EXPECT_EQ(LinesWith("host monitoring partially failed").size(), 1u);
}

TEST_F(HostPollerTest, CancelledContextCollectsNothing) {
  auto probe = std::make_shared<FakeProbe>(std::vector{CleanSample()});
  HostPoller poller = Make(probe, std::make_shared<FakeSpool>(0));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is already cancelled, so Run returns on this thread without Running.
  poller.Run(ctx);

  EXPECT_EQ(probe->Calls(), 0);
  // Sample stays null because PollHost returns before Collect.
  EXPECT_EQ(Host().Sample, nullptr);
  EXPECT_EQ(LinesWith("msg=\"host poller stopping\"").size(), 1u);
}

}  // namespace
}  // namespace pylar::core
