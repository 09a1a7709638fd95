/*
 * Tests the host probe against a proc and sys tree built in a temporary directory, with every
 * function of ProbeOptions reading fixture fields that a test changes between collections. Each
 * test builds a probe from Options(), collects one or more samples, and checks the system, disk,
 * agent and process blocks together with Problems() and MetricErrors. Percentage tests reuse one
 * probe, because the probe compares each collection with its previous one; CollectOnce builds a
 * fresh probe, so its samples are always first ones. Table tests rebuild the tree per case by
 * calling TearDown then SetUp. A last test runs on the real machine.
 */
#include "internal/host/probe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/duration.h"

namespace pylar::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used memory comes from MemAvailable, not MemFree: (2000 − 500) / 2000 gives 75 %, where MemFree
// would give 95 %. Swap used is (1000 − 750) / 1000, or 25 %.
constexpr std::string_view kMeminfo =
    "MemTotal:        2000 kB\n"
    "MemFree:          100 kB\n"
    "MemAvailable:     500 kB\n"
    "SwapTotal:       1000 kB\n"
    "SwapFree:         750 kB\n";

// A small proc and sys tree in a temporary directory, and fakes for the
// clock, statfs, the process's CPU time and memory.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "host_probe_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in templ's own buffer, so templ holds the created directory's
    // path afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    proc_ = root_ + "/proc";
    sys_ = root_ + "/sys";
    // 3600.50 seconds becomes an uptime of 3600500 ms; the second number is ignored.
    Write("proc/uptime", "3600.50 7000.00\n");
    // The aggregate line sums to 100 with 80 idle; these are the base the percentage tests measure
    // from.
    Write("proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 10 0 10 80 0 0 0 0 0 0\n");
    Write("proc/loadavg", "0.50 0.75 1.25 1/123 4567\n");
    Write("proc/meminfo", kMeminfo);
    // Zone 0 is hot but not of type cpu-thermal, so a reading of 99 °C shows that the wrong zone
    // was chosen.
    Write("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
    Write("sys/class/thermal/thermal_zone0/temp", "99000\n");
    Write("sys/class/thermal/thermal_zone1/type", "cpu-thermal\n");
    Write("sys/class/thermal/thermal_zone1/temp", "48312\n");
  }

  void TearDown() override {
    std::error_code ec;
    // Errors are swallowed through the error_code, so a tree already removed or half built does
    // not throw; table tests call this themselves before SetUp.
    fs::remove_all(root_, ec);
  }

  // Truncating replaces a file's whole content, so a test can rewrite a file between two
  // collections; binary mode keeps the NUL separators of cmdline contents.
  void Write(const std::string& rel, std::string_view content) {
    fs::path path = fs::path(root_) / rel;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void Remove(const std::string& rel) { fs::remove_all(fs::path(root_) / rel); }

  // comm and cmdline are written exactly as given, so callers supply the trailing newline or the
  // NUL bytes the kernel would.
  void AddProcess(int pid, std::string_view comm, std::string_view cmdline) {
    Write("proc/" + std::to_string(pid) + "/comm", comm);
    Write("proc/" + std::to_string(pid) + "/cmdline", cmdline);
  }

  ProbeOptions Options() {
    ProbeOptions o;
    o.proc_root = proc_;
    o.sys_root = sys_;
    // Both clocks derive from now_, but only the wall clock adds wall_step_, so a test can step
    // the wall clock alone.
    o.now = [this] { return now_ + wall_step_; };
    o.steady_now = [this] {
      // The steady time is now_'s distance from the epoch laid onto the steady clock, so advancing
      // now_ advances both clocks equally.
      return std::chrono::steady_clock::time_point{} + (now_ - TimePoint{});
    };
    // Records each call and its path, and fails with the errno text when statfs_errno_ is set;
    // otherwise it reports 4096 × 1000 bytes total and 4096 × 250 available.
    o.statfs = [this](const std::string& path) -> base::Result<DiskStats> {
      ++statfs_calls_;
      statfs_path_ = path;
      if (statfs_errno_ != 0) return base::Fail(base::FromErrno(statfs_errno_));
      return DiskStats{.BlockSize = 4096, .Blocks = 1000, .BlocksAvailable = 250};
    };
    o.process_cpu_time = [this]() -> base::Result<base::Duration> {
      ++cpu_calls_;
      // The hook runs before the result is returned, so a test can act at the moment the agent
      // block is gathered.
      if (on_cpu_time_) on_cpu_time_();
      if (cpu_errno_ != 0) return base::Fail(base::FromErrno(cpu_errno_));
      return cpu_time_;
    };
    o.agent_memory = [this] { return memory_; };
    // With two processors, the agent's share is processor time divided by twice the elapsed time.
    o.cpu_count = 2;
    return o;
  }

  Request Req(std::vector<std::string> names = {}) {
    // started_ is read when Req is called, so a test that changes started_ must do so before
    // collecting.
    return Request{.DiskPath = "/var/spool/pylar", .ProcessNames = std::move(names),
                   .AgentStartedAt = started_};
  }

  Sample CollectOnce(std::vector<std::string> names = {}) {
    return NewProbe(Options())->Collect(base::Context::Background(), Req(std::move(names)));
  }

  std::string root_, proc_, sys_;
  // Far from the epoch, because a start of TimePoint{} is treated as unknown; now_ is 90 s later,
  // which is the expected agent uptime.
  TimePoint started_ = TimePoint{} + 1000000h;
  // Time passing; the wall clock also jumps by wall_step_.
  TimePoint now_ = started_ + 90s;
  base::Duration wall_step_{0};
  int statfs_calls_ = 0;
  int statfs_errno_ = 0;
  std::string statfs_path_;
  int cpu_calls_ = 0;
  int cpu_errno_ = 0;
  base::Duration cpu_time_ = 2s;
  std::function<void()> on_cpu_time_;
  AgentMemory memory_{.HeapAllocBytes = 1 << 20, .MemorySysBytes = 4 << 20, .TaskCount = 5};
};

// One collection over the untouched tree fills every block and reports no problem.
TEST_F(ProbeTest, HealthyTree) {
  Sample s = CollectOnce();
  EXPECT_EQ(s.CollectedAt, now_);

  const SystemMetrics& sys = s.System;
  EXPECT_TRUE(sys.Valid);
  EXPECT_EQ(sys.Error, "");
  EXPECT_EQ(sys.Uptime, 3600500ms);
  EXPECT_TRUE(sys.LoadValid);
  EXPECT_DOUBLE_EQ(sys.Load1, 0.50);
  EXPECT_DOUBLE_EQ(sys.Load5, 0.75);
  EXPECT_DOUBLE_EQ(sys.Load15, 1.25);
  EXPECT_TRUE(sys.MemoryValid);
  // meminfo values are in kB and become bytes by multiplying by 1024.
  EXPECT_EQ(sys.MemoryTotalBytes, 2000u * 1024);
  EXPECT_EQ(sys.MemoryAvailableBytes, 500u * 1024);
  EXPECT_DOUBLE_EQ(sys.MemoryUsedPercent, 75.0);
  EXPECT_TRUE(sys.SwapValid);
  EXPECT_DOUBLE_EQ(sys.SwapUsedPercent, 25.0);
  // The first zone is not the processor's; the second is.
  EXPECT_TRUE(sys.CPUTemperatureValid);
  // The temp file holds millidegrees: 48312 / 1000 is 48.312 °C.
  EXPECT_DOUBLE_EQ(sys.CPUTemperatureC, 48.312);
  EXPECT_TRUE(s.MetricErrors.empty());

  EXPECT_TRUE(s.Disk.Valid);
  EXPECT_EQ(s.Disk.Path, "/var/spool/pylar");
  EXPECT_EQ(s.Disk.TotalBytes, 4096u * 1000);
  EXPECT_EQ(s.Disk.FreeBytes, 4096u * 250);
  // 250 of 1000 blocks free gives 25 %.
  EXPECT_DOUBLE_EQ(s.Disk.FreePercent(), 25.0);

  // Measured on the steady clock from AgentStartedAt: 90 s.
  EXPECT_EQ(s.Agent.Uptime, 90s);
  EXPECT_EQ(s.Agent.HeapAllocBytes, 1u << 20);
  EXPECT_EQ(s.Agent.MemorySysBytes, 4u << 20);
  EXPECT_EQ(s.Agent.TaskCount, 5);
  EXPECT_TRUE(s.Agent.CPUTimeValid);
  EXPECT_EQ(s.Agent.CPUTime, 2s);
  EXPECT_EQ(s.Agent.Error, "");

  EXPECT_TRUE(s.Processes.Valid);
  // Without names the process block is valid and empty.
  EXPECT_TRUE(s.Processes.Items.empty());
  EXPECT_TRUE(s.Problems().empty());
}

TEST_F(ProbeTest, FirstSampleHasNoPercentagesSecondHas) {
  auto probe = NewProbe(Options());
  Sample first = probe->Collect(base::Context::Background(), Req());
  // The first collection only records the counters; missing percentages are not an error and add
  // no problem.
  EXPECT_FALSE(first.System.CPUPercentValid);
  EXPECT_FALSE(first.Agent.CPUPercentValid);
  EXPECT_TRUE(first.System.Valid);
  EXPECT_EQ(first.System.Error, "");
  EXPECT_TRUE(first.Problems().empty());

  // total 100 -> 200, idle 80 -> 160: 20 busy of 100.
  Write("proc/stat", "cpu  20 0 20 150 10 0 0 0 0 0\n");
  // 1 s of processor time over 4 s on 2 processors: 12.5 %.
  now_ += 4s;
  cpu_time_ += 1s;
  Sample second = probe->Collect(base::Context::Background(), Req());
  EXPECT_TRUE(second.System.CPUPercentValid);
  // Idle rises to 160 only because the fifth column, 10, is added to 150, so that column counts as
  // idle; 100 − 80 busy of 100 gives 20 %.
  EXPECT_DOUBLE_EQ(second.System.CPUPercent, 20.0);
  EXPECT_TRUE(second.Agent.CPUPercentValid);
  EXPECT_DOUBLE_EQ(second.Agent.CPUPercent, 12.5);
}

// b has never collected, so it has no base even though a has already seen the earlier stat file;
// history belongs to each probe object. A line with five counters is enough, unlike the three of
// the "stat short" case.
TEST_F(ProbeTest, EachProbeKeepsItsOwnHistory) {
  auto a = NewProbe(Options());
  auto b = NewProbe(Options());
  a->Collect(base::Context::Background(), Req());
  Write("proc/stat", "cpu  20 0 20 150 10\n");
  now_ += 1s;
  EXPECT_FALSE(b->Collect(base::Context::Background(), Req()).System.CPUPercentValid);
  EXPECT_TRUE(a->Collect(base::Context::Background(), Req()).System.CPUPercentValid);
}

TEST_F(ProbeTest, CountersThatGoBackwardsBecomeTheNewBase) {
  auto probe = NewProbe(Options());
  // Totals 1000, the base for the reset that follows.
  Write("proc/stat", "cpu 100 0 100 800 0\n");
  probe->Collect(base::Context::Background(), Req());

  // After a reset: lower total.
  Write("proc/stat", "cpu 10 0 10 80 0\n");
  // A total that drops from 1000 to 100 gives no percentage, but the system block stays valid.
  Sample reset = probe->Collect(base::Context::Background(), Req());
  EXPECT_FALSE(reset.System.CPUPercentValid);
  EXPECT_TRUE(reset.System.Valid);

  // Measured from the new base: total +100, idle +50.
  Write("proc/stat", "cpu 35 0 35 130 0\n");
  Sample next = probe->Collect(base::Context::Background(), Req());
  EXPECT_TRUE(next.System.CPUPercentValid);
  // 50 idle of 100 gives 50 % busy.
  EXPECT_DOUBLE_EQ(next.System.CPUPercent, 50.0);

  // Unchanged counters: no time passed, no percentage.
  Sample same = probe->Collect(base::Context::Background(), Req());
  // A total delta of zero gives no percentage rather than a division by zero.
  EXPECT_FALSE(same.System.CPUPercentValid);

  // Idle went back while the total grew.
  Write("proc/stat", "cpu 100 0 100 100 0\n");
  // Total 300 is above the base of 200, but idle 100 is below 130, so no percentage.
  EXPECT_FALSE(probe->Collect(base::Context::Background(), Req()).System.CPUPercentValid);
}

TEST_F(ProbeTest, AgentPercentageNeedsTimeToPass) {
  auto probe = NewProbe(Options());
  probe->Collect(base::Context::Background(), Req());

  // Same instant: no percentage.
  cpu_time_ += 1s;
  // Elapsed steady time is zero here, so the share is not computed, whatever the processor time
  // did.
  EXPECT_FALSE(probe->Collect(base::Context::Background(), Req()).Agent.CPUPercentValid);

  // Processor time that went backwards: none either, and it becomes the base.
  now_ += 1s;
  // Drops from 3 s to 1 s; no percentage, and 1 s becomes the base.
  cpu_time_ = 1s;
  EXPECT_FALSE(probe->Collect(base::Context::Background(), Req()).Agent.CPUPercentValid);

  // More processor time than two processors can give is clamped to 100.
  now_ += 1s;
  cpu_time_ += 10s;
  Sample s = probe->Collect(base::Context::Background(), Req());
  EXPECT_TRUE(s.Agent.CPUPercentValid);
  // 10 s over 1 s × 2 processors would be 500 %.
  EXPECT_DOUBLE_EQ(s.Agent.CPUPercent, 100.0);
}

// The wall clock of a cabinet without a clock battery steps at boot; the
// agent's uptime and processor share are measured past the step.
TEST_F(ProbeTest, AWallClockStepChangesNeitherUptimeNorAgentShare) {
  // Each step gets fresh clocks and a new probe, so the two runs share no history.
  for (const base::Duration step : {base::Duration{-2h}, base::Duration{2h}}) {
    SCOPED_TRACE(base::FormatDuration(step));
    wall_step_ = 0s;
    now_ = started_ + 90s;
    auto probe = NewProbe(Options());
    probe->Collect(base::Context::Background(), Req());

    wall_step_ = step;
    now_ += 4s;
    cpu_time_ += 2s;
    Sample s = probe->Collect(base::Context::Background(), Req());
    EXPECT_EQ(s.CollectedAt, now_ + step) << "the stamp follows the wall clock";
    // 90 s plus the 4 s that passed on the steady clock, untouched by the two-hour step either
    // way.
    EXPECT_EQ(s.Agent.Uptime, 94s);
    ASSERT_TRUE(s.Agent.CPUPercentValid);
    EXPECT_DOUBLE_EQ(s.Agent.CPUPercent, 25.0);  // 2 s of 4 s on two processors
  }
}

// A start of TimePoint{} gives zero uptime, and a task count of 0 is reported as 1.
TEST_F(ProbeTest, AgentFigures) {
  // Unknown start, and a seam that reports no tasks.
  started_ = TimePoint{};
  memory_.TaskCount = 0;
  Sample s = CollectOnce();
  EXPECT_EQ(s.Agent.Uptime, 0s);
  EXPECT_EQ(s.Agent.TaskCount, 1);

  // A start in the future gives no uptime.
  started_ = now_ + 1s;
  // A start after now gives zero, never a negative uptime.
  EXPECT_EQ(CollectOnce().Agent.Uptime, 0s);
}

TEST_F(ProbeTest, ProcessCPUTimeFailure) {
  cpu_errno_ = EINVAL;
  Sample s = CollectOnce();
  EXPECT_FALSE(s.Agent.CPUTimeValid);
  EXPECT_FALSE(s.Agent.CPUPercentValid);
  // The message is a fixed prefix followed by the errno text.
  EXPECT_EQ(s.Agent.Error, "query process CPU time: invalid argument");
  // The rest of the agent block is still filled.
  EXPECT_EQ(s.Agent.TaskCount, 5);
  EXPECT_EQ(s.Agent.Uptime, 90s);
  ASSERT_EQ(s.Problems().size(), 1u);
  // The agent error is the sample's only problem, under the source "agent".
  EXPECT_EQ(s.Problems()[0], (Problem{"agent", "query process CPU time: invalid argument"}));
}

// Each case breaks one file of an otherwise healthy tree. Every failure of these files makes the
// system block invalid and shows as a single problem under the source "uptime", whichever file
// failed. The load messages name /proc/loadavg itself, not the configured root, so they have no
// ROOT to replace.
TEST_F(ProbeTest, BrokenSystemFiles) {
  struct Case {
    std::string name;
    std::string file;     // relative to the root
    std::string content;  // empty with remove = true: the file is deleted
    bool remove;
    std::string want;  // with "ROOT" for the proc root
  };
  const Case cases[] = {
      {"uptime missing", "proc/uptime", "", true,
       "uptime: open ROOT/uptime: no such file or directory"},
      {"uptime empty", "proc/uptime", "\n", false, "uptime: empty file"},
      {"uptime text", "proc/uptime", "soon 1.0\n", false, "uptime: invalid value \"soon\""},
      {"uptime negative", "proc/uptime", "-1.5 1.0\n", false, "uptime: invalid value \"-1.5\""},
      {"stat missing", "proc/stat", "", true, "cpu: open ROOT/stat: no such file or directory"},
      {"stat no cpu line", "proc/stat", "intr 1 2 3 4 5\n", false, "cpu: invalid aggregate CPU line"},
      {"stat short", "proc/stat", "cpu 1 2 3\n", false, "cpu: invalid aggregate CPU line"},
      {"stat bad counter", "proc/stat", "cpu 1 2 x 4 5\n", false, "cpu: invalid counter \"x\""},
      {"loadavg missing", "proc/loadavg", "", true, "load: invalid /proc/loadavg"},
      {"loadavg short", "proc/loadavg", "0.1 0.2\n", false, "load: invalid /proc/loadavg"},
      {"loadavg bad", "proc/loadavg", "0.1 high 0.3 1/2 3\n", false, "load: invalid /proc/loadavg"},
      {"meminfo missing", "proc/meminfo", "", true,
       "memory: open ROOT/meminfo: no such file or directory"},
      {"meminfo no available", "proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n", false,
       "memory: MemTotal/MemAvailable missing or invalid"},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case, so the previous case's damage does not carry over.
    TearDown();
    SetUp();
    if (c.remove) {
      Remove(c.file);
    } else {
      Write(c.file, c.content);
    }
    Sample s = CollectOnce();
    std::string want = c.want;
    // Only the first "ROOT" is replaced, with the proc root path.
    if (auto at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, proc_);
    EXPECT_FALSE(s.System.Valid) << c.name;
    EXPECT_EQ(s.System.Error, want) << c.name;
    auto problems = s.Problems();
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_EQ(problems[0], (Problem{"uptime", want})) << c.name;
    // The other blocks are not affected.
    EXPECT_TRUE(s.Disk.Valid) << c.name;
    EXPECT_TRUE(s.Processes.Valid) << c.name;
  }
}

// The load failure makes the whole system block invalid, yet the figures from the other sources
// are still filled and marked valid.
TEST_F(ProbeTest, OneBadSourceSpoilsOnlyItsFigures) {
  Write("proc/loadavg", "garbage\n");
  Sample s = CollectOnce();
  EXPECT_FALSE(s.System.Valid);
  EXPECT_FALSE(s.System.LoadValid);
  EXPECT_TRUE(s.System.MemoryValid);
  EXPECT_EQ(s.System.Uptime, 3600500ms);
  EXPECT_TRUE(s.System.CPUTemperatureValid);
}

TEST_F(ProbeTest, SystemErrorsJoinInOrder) {
  Remove("proc/uptime");
  Write("proc/stat", "cpu 1 2\n");
  Write("proc/loadavg", "1\n");
  Write("proc/meminfo", "MemTotal: 1 kB\n");
  Sample s = CollectOnce();
  // Messages join with "; " in the order uptime, cpu, load, memory, whatever order the files were
  // broken in.
  EXPECT_EQ(s.System.Error, "uptime: open " + proc_ +
                                "/uptime: no such file or directory; "
                                "cpu: invalid aggregate CPU line; "
                                "load: invalid /proc/loadavg; "
                                "memory: MemTotal/MemAvailable missing or invalid");
}

// Without swap lines, swap is simply marked invalid; used memory is (1000 − 400) / 1000, or 60 %.
TEST_F(ProbeTest, MissingSwapIsNoError) {
  Write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 400 kB\n");
  Sample s = CollectOnce();
  EXPECT_TRUE(s.System.Valid);
  EXPECT_TRUE(s.System.MemoryValid);
  EXPECT_FALSE(s.System.SwapValid);
  EXPECT_DOUBLE_EQ(s.System.MemoryUsedPercent, 60.0);
}

// A temperature failure goes into MetricErrors under "cpu_temperature" and leaves the system block
// valid and Problems empty. Only entries named thermal_zone are looked at; a zone whose type
// cannot be read is skipped, and the first cpu-thermal zone in name order wins.
TEST_F(ProbeTest, ProcessorTemperature) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // empty: valid
    double want_c = 0;
  };
  const Case cases[] = {
      {"no cpu-thermal zone",
       [&] { Write("sys/class/thermal/thermal_zone1/type", "acpitz\n"); },
       "cpu-thermal zone not found"},
      {"no thermal directory", [&] { Remove("sys/class"); }, "cpu-thermal zone not found"},
      {"bad value", [&] { Write("sys/class/thermal/thermal_zone1/temp", "n/a\n"); },
       "invalid thermal value"},
      {"temp missing", [&] { Remove("sys/class/thermal/thermal_zone1/temp"); },
       "open ZONES/thermal_zone1/temp: no such file or directory"},
      {"unreadable type is skipped",
       [&] {
         Remove("sys/class/thermal/thermal_zone0/type");
         Write("sys/class/thermal/thermal_zone2/type", "cpu-thermal");
         // Zone 2 would read 1.0 °C; the expected 48.312 shows that zone 1 is still chosen.
         Write("sys/class/thermal/thermal_zone2/temp", "1000");
       },
       "", 48.312},
      // Name order: thermal_zone1 comes before thermal_zone2.
      {"first in name order",
       [&] {
         Write("sys/class/thermal/thermal_zone2/type", "cpu-thermal");
         Write("sys/class/thermal/thermal_zone2/temp", "1000");
       },
       "", 48.312},
      {"only matching names",
       [&] {
         Remove("sys/class/thermal/thermal_zone1");
         // A cooling_device entry with a cpu-thermal type and a temp file is not a zone, so
         // nothing is found.
         Write("sys/class/thermal/cooling_device0/type", "cpu-thermal");
         Write("sys/class/thermal/cooling_device0/temp", "1000");
       },
       "cpu-thermal zone not found"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    c.arrange();
    std::string want = c.want;
    if (auto at = want.find("ZONES"); at != std::string::npos) {
      // ZONES stands for the thermal directory under the configured sys root.
      want.replace(at, 5, sys_ + "/class/thermal");
    }
    Sample s = CollectOnce();
    EXPECT_TRUE(s.System.Valid) << c.name;
    if (want.empty()) {
      EXPECT_TRUE(s.System.CPUTemperatureValid) << c.name;
      EXPECT_DOUBLE_EQ(s.System.CPUTemperatureC, c.want_c) << c.name;
      EXPECT_TRUE(s.MetricErrors.empty()) << c.name;
    } else {
      EXPECT_FALSE(s.System.CPUTemperatureValid) << c.name;
      EXPECT_EQ(s.MetricErrors, (std::map<std::string, std::string>{{"cpu_temperature", want}}))
          << c.name;
      EXPECT_TRUE(s.Problems().empty()) << c.name;
    }
  }
}

TEST_F(ProbeTest, DiskPaths) {
  auto probe = NewProbe(Options());
  Request req = Req();
  // The path is normalised lexically: the double slash, the "." and the trailing slash go, both in
  // the reported path and in the path handed to statfs.
  req.DiskPath = "/var//spool/./pylar/";
  EXPECT_EQ(probe->Collect(base::Context::Background(), req).Disk.Path, "/var/spool/pylar");
  EXPECT_EQ(statfs_path_, "/var/spool/pylar");

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative path is made absolute against the working directory before normalising.
  req.DiskPath = "spool";
  Sample s = probe->Collect(base::Context::Background(), req);
  EXPECT_EQ(s.Disk.Path, (fs::path(cwd) / "spool").lexically_normal().string());
  EXPECT_EQ(statfs_path_, s.Disk.Path);
}

// On a statfs failure the path is still reported, the byte counts stay zero, and the error becomes
// a "disk" problem.
TEST_F(ProbeTest, DiskFailure) {
  statfs_errno_ = ENOENT;
  Sample s = CollectOnce();
  EXPECT_FALSE(s.Disk.Valid);
  EXPECT_EQ(s.Disk.Path, "/var/spool/pylar");
  EXPECT_EQ(s.Disk.Error, "query disk space: no such file or directory");
  EXPECT_EQ(s.Disk.TotalBytes, 0u);
  EXPECT_EQ(s.Disk.FreePercent(), 0.0);
  EXPECT_EQ(s.Problems(), (std::vector<Problem>{{"disk", "query disk space: no such file or directory"}}));
}

// FreePercent is 0 for an invalid block or a zero total, which avoids dividing by zero; otherwise
// it is free over total: 50 / 200 gives 25 %.
TEST(DiskMetrics, FreePercent) {
  EXPECT_EQ((DiskMetrics{.TotalBytes = 100, .FreeBytes = 50, .Valid = false}).FreePercent(), 0.0);
  EXPECT_EQ((DiskMetrics{.TotalBytes = 0, .FreeBytes = 0, .Valid = true}).FreePercent(), 0.0);
  EXPECT_DOUBLE_EQ((DiskMetrics{.TotalBytes = 200, .FreeBytes = 50, .Valid = true}).FreePercent(), 25.0);
}

TEST_F(ProbeTest, ProcessMatching) {
  // Matching ignores case and looks at comm and at the command line. Items come back in the order
  // of the requested names, including names that match nothing.
  AddProcess(1, "systemd\n", std::string_view("/sbin/init\0splash\0", 18));
  // comm is cut to 15 characters by the kernel.
  AddProcess(200, "signage-player-\n", std::string_view("/opt/bin/signage-player-daemon\0--kiosk\0", 39));
  // Both processes show the same truncated comm and are matched to Signage-Player-Daemon through
  // their command line, giving a count of 2.
  AddProcess(201, "signage-player-\n", std::string_view("/opt/bin/signage-player-daemon\0", 31));
  // Matches "chromium" despite the case; an empty command line does not stop a match on comm.
  AddProcess(300, "Chromium\n", "");
  // comm names one watched process, the command line another: comm wins.
  AddProcess(400, "mpv\n", std::string_view("/usr/bin/chromium\0", 18));
  // A process that ended: its directory is empty.
  fs::create_directories(proc_ + "/500");
  // Not processes.
  Write("proc/600", "a file named like a pid");
  AddProcess(0, "", "");
  // self and 12a have a comm of chromium, yet the expected chromium count stays 1, so directories
  // whose names are not pids are not counted.
  fs::create_directories(proc_ + "/self");
  Write("proc/self/comm", "chromium\n");
  fs::create_directories(proc_ + "/12a");
  Write("proc/12a/comm", "chromium\n");

  // Requested names differ in case from the processes, and "absent" matches nothing.
  Sample s = CollectOnce({"Signage-Player-Daemon", "chromium", "MPV", "systemd", "absent"});
  ASSERT_TRUE(s.Processes.Valid) << s.Processes.Error;
  EXPECT_EQ(s.Processes.Error, "");
  ASSERT_EQ(s.Processes.Items.size(), 5u);
  struct Want {
    std::string name;
    bool running;
    int count;
  };
  const Want want[] = {
      {"Signage-Player-Daemon", true, 2},
      {"chromium", true, 1},
      {"MPV", true, 1},
      {"systemd", true, 1},
      {"absent", false, 0},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.Processes.Items[i].Name, want[i].name);
    EXPECT_EQ(s.Processes.Items[i].Running, want[i].running) << want[i].name;
    EXPECT_EQ(s.Processes.Items[i].Count, want[i].count) << want[i].name;
  }
}

// Both processes match either name when case is ignored, and both go to the later entry, which
// counts 2 while the earlier one counts 0.
TEST_F(ProbeTest, NamesEqualApartFromCaseGiveTheLaterEntryTheMatches) {
  AddProcess(10, "mpv\n", "mpv");
  AddProcess(11, "MPV\n", "MPV");
  Sample s = CollectOnce({"MPV", "mpv"});
  ASSERT_EQ(s.Processes.Items.size(), 2u);
  EXPECT_FALSE(s.Processes.Items[0].Running);
  EXPECT_EQ(s.Processes.Items[0].Count, 0);
  EXPECT_TRUE(s.Processes.Items[1].Running);
  EXPECT_EQ(s.Processes.Items[1].Count, 2);
}

// With no names the proc root is never listed, so its absence is no error; with names, the block
// is invalid but still holds one entry per name, not running.
TEST_F(ProbeTest, NoNamesMeansNoScan) {
  // A proc root that cannot be listed is never looked at without names.
  Remove("proc");
  Sample s = CollectOnce();
  EXPECT_TRUE(s.Processes.Valid);
  EXPECT_TRUE(s.Processes.Items.empty());

  Sample with_names = CollectOnce({"mpv"});
  EXPECT_FALSE(with_names.Processes.Valid);
  EXPECT_EQ(with_names.Processes.Error,
            "enumerate processes: open " + proc_ + ": no such file or directory");
  ASSERT_EQ(with_names.Processes.Items.size(), 1u);
  EXPECT_EQ(with_names.Processes.Items[0].Name, "mpv");
  EXPECT_FALSE(with_names.Processes.Items[0].Running);
  // The missing proc root also breaks the system files, so the process problem is checked as the
  // last entry.
  EXPECT_EQ(with_names.Problems().back(),
            (Problem{"processes", "enumerate processes: open " + proc_ + ": no such file or directory"}));
}

// A context cancelled before collection still gets the wall-clock stamp, but each block carries
// "context canceled" and neither statfs nor the processor time function is called. The temperature
// adds no metric error, and no history is stored.
TEST_F(ProbeTest, CancelledBeforeCollection) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto probe = NewProbe(Options());
  Sample s = probe->Collect(ctx, Req({"mpv"}));
  EXPECT_EQ(s.CollectedAt, now_);
  EXPECT_FALSE(s.System.Valid);
  EXPECT_EQ(s.System.Error, "context canceled");
  EXPECT_FALSE(s.Disk.Valid);
  EXPECT_EQ(s.Disk.Path, "/var/spool/pylar");
  EXPECT_EQ(s.Disk.Error, "context canceled");
  EXPECT_FALSE(s.Agent.CPUTimeValid);
  EXPECT_EQ(s.Agent.Error, "context canceled");
  EXPECT_FALSE(s.Processes.Valid);
  EXPECT_EQ(s.Processes.Error, "context canceled");
  EXPECT_TRUE(s.MetricErrors.empty());
  EXPECT_EQ(statfs_calls_, 0);
  EXPECT_EQ(cpu_calls_, 0);
  // Problems are listed in the order system, disk, agent, processes.
  EXPECT_EQ(s.Problems(), (std::vector<Problem>{{"uptime", "context canceled"},
                                                {"disk", "context canceled"},
                                                {"agent", "context canceled"},
                                                {"processes", "context canceled"}}));

  // Nothing was recorded: the next collection is still a first one.
  Sample next = probe->Collect(base::Context::Background(), Req());
  EXPECT_FALSE(next.System.CPUPercentValid);
}

// The cancel runs inside the processor time call, after the system and disk blocks. The agent
// block keeps the time already returned, and the process scan that follows sees the cancelled
// context, so mpv is listed with a count of 0.
TEST_F(ProbeTest, CancelledDuringProcessScan) {
  AddProcess(10, "mpv\n", "mpv");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The agent block runs just before the scan.
  on_cpu_time_ = cancel;
  Sample s = NewProbe(Options())->Collect(ctx, Req({"mpv"}));
  EXPECT_TRUE(s.System.Valid);
  EXPECT_TRUE(s.Disk.Valid);
  EXPECT_TRUE(s.Agent.CPUTimeValid);
  EXPECT_FALSE(s.Processes.Valid);
  EXPECT_EQ(s.Processes.Error, "context canceled");
  ASSERT_EQ(s.Processes.Items.size(), 1u);
  EXPECT_EQ(s.Processes.Items[0].Count, 0);
}

TEST_F(ProbeTest, TrailingSlashRootsGiveCleanPaths) {
  ProbeOptions o = Options();
  o.proc_root = proc_ + "/";
  Remove("proc/uptime");
  Sample s = NewProbe(std::move(o))->Collect(base::Context::Background(), Req());
  // The trailing slash on the root does not give a double slash in the file path of the error.
  EXPECT_EQ(s.System.Error, "uptime: open " + proc_ + "/uptime: no such file or directory");
}

// The real files of this machine: only validity and sane ranges.
TEST(ProbeSmoke, RealProc) {
  // Real roots, real statfs, the real processor time of this process and scheduler processor
  // count.
  auto probe = NewProbe();
  Request req{.DiskPath = "/", .ProcessNames = {"pylar_host_test", "no-such-process-here"},
              .AgentStartedAt = std::chrono::system_clock::now() - 1s};
  Sample first = probe->Collect(base::Context::Background(), req);
  // Two collections, so the second can carry percentages measured against the first.
  Sample s = probe->Collect(base::Context::Background(), req);

  EXPECT_TRUE(s.System.Valid) << s.System.Error;
  EXPECT_GT(s.System.Uptime, 0s);
  EXPECT_TRUE(s.System.LoadValid);
  EXPECT_GE(s.System.Load1, 0.0);
  EXPECT_TRUE(s.System.MemoryValid);
  EXPECT_GT(s.System.MemoryTotalBytes, 0u);
  EXPECT_LE(s.System.MemoryAvailableBytes, s.System.MemoryTotalBytes);
  EXPECT_GE(s.System.MemoryUsedPercent, 0.0);
  EXPECT_LE(s.System.MemoryUsedPercent, 100.0);
  // Checked only when present, because counters that did not move between the two close
  // collections give no percentage.
  if (s.System.CPUPercentValid) {
    EXPECT_GE(s.System.CPUPercent, 0.0);
    EXPECT_LE(s.System.CPUPercent, 100.0);
  }
  EXPECT_FALSE(first.System.CPUPercentValid);
  // A machine without a cpu-thermal zone is allowed, but then the failure must be recorded.
  if (!s.System.CPUTemperatureValid) {
    EXPECT_EQ(s.MetricErrors.count("cpu_temperature"), 1u);
  }

  EXPECT_TRUE(s.Disk.Valid) << s.Disk.Error;
  EXPECT_EQ(s.Disk.Path, "/");
  EXPECT_GT(s.Disk.TotalBytes, 0u);
  EXPECT_LE(s.Disk.FreeBytes, s.Disk.TotalBytes);

  EXPECT_EQ(s.Agent.Error, "");
  EXPECT_GE(s.Agent.Uptime, 1s);
  EXPECT_GE(s.Agent.TaskCount, 1);
  EXPECT_GT(s.Agent.HeapAllocBytes, 0u);
  EXPECT_GE(s.Agent.MemorySysBytes, s.Agent.HeapAllocBytes);
  EXPECT_TRUE(s.Agent.CPUTimeValid);
  EXPECT_GT(s.Agent.CPUTime, 0s);
  EXPECT_TRUE(s.Agent.CPUPercentValid);
  EXPECT_GE(s.Agent.CPUPercent, 0.0);
  EXPECT_LE(s.Agent.CPUPercent, 100.0);

  EXPECT_TRUE(s.Processes.Valid) << s.Processes.Error;
  ASSERT_EQ(s.Processes.Items.size(), 2u);
  EXPECT_TRUE(s.Processes.Items[0].Running);
  EXPECT_GE(s.Processes.Items[0].Count, 1);
  EXPECT_FALSE(s.Processes.Items[1].Running);
  EXPECT_TRUE(s.Problems().empty());
}

}  // namespace
}  // namespace pylar::host
