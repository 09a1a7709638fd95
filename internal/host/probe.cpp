/*
 * Implements the host probe: one Collect call reads uptime, CPU, load, memory and temperature from
 * the proc and sys trees. It also queries disk space, measures the agent's own memory and CPU use,
 * and counts running processes by name. File contents are decoded by the functions of parse.h. The
 * roots, the clocks, the disk query, the process CPU time, agent memory and the CPU count can all
 * be replaced through ProbeOptions. CPU percentages are deltas against the previous collection, so
 * systemProbe keeps a small history under a mutex that the first collection only seeds. Each
 * section fails on its own, leaving a message in its Error field.
 */
#include "internal/host/probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/base/atomic_file.h"
#include "internal/base/quote.h"
#include "internal/base/sanitizers.h"
#include "internal/host/parse.h"

namespace pylar::host {
namespace {

// Percentages computed from deltas are pinned into 0..100.
double Clamp(double x) { return std::clamp(x, 0.0, 100.0); }

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Cleaning removes the doubled slash when dir already ends in one, so "/proc/" and "uptime" give
// "/proc/uptime".
std::string Join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '/';
  path += name;
  return CleanPath(path);
}

// f_bavail counts the blocks available to unprivileged users, so the free figure leaves out
// reserved blocks.
base::Result<DiskStats> RealStatfs(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return base::Fail(base::FromErrno(errno));
  return DiskStats{
      .BlockSize = static_cast<std::uint64_t>(st.f_bsize),
      .Blocks = static_cast<std::uint64_t>(st.f_blocks),
      .BlocksAvailable = static_cast<std::uint64_t>(st.f_bavail),
  };
}

// User plus system time of the whole process, all threads included, at microsecond resolution.
base::Result<base::Duration> RealProcessCPUTime() {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return base::Fail(base::FromErrno(errno));
  auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return std::chrono::duration_cast<base::Duration>(tv(ru.ru_utime) + tv(ru.ru_stime));
}

// Each thread has an entry under /proc/self/task; names starting with a dot are "." and "..". The
// result is never below 1, even when the directory cannot be opened.
int CountThreads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 1;
  int n = 0;
  while (const dirent* ent = ::readdir(dir)) {
    if (ent->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return std::max(n, 1);
}

AgentMemory RealAgentMemory() {
#if defined(PYLAR_ASAN) || defined(PYLAR_TSAN)
  // The sanitizer's allocator replaces malloc; glibc's arenas stay empty.
  return AgentMemory{
      .HeapAllocBytes = __sanitizer_get_current_allocated_bytes(),
      .MemorySysBytes = __sanitizer_get_heap_size(),
      .TaskCount = CountThreads(),
  };
#else
  // mallinfo2 sums every malloc arena, so it sees all threads' allocations.
  struct mallinfo2 mi = ::mallinfo2();
  return AgentMemory{
      // Heap in use: bytes in allocated chunks plus blocks malloc mapped on their own.
      .HeapAllocBytes = mi.uordblks + mi.hblkhd,
      // Obtained from the system: every arena's brk/mmap memory plus the mapped blocks.
      .MemorySysBytes = mi.arena + mi.hblkhd,
      // Tasks: this process's threads, the C++ counterpart of live goroutines.
      .TaskCount = CountThreads(),
  };
#endif
}

// The affinity mask gives the CPUs this process may run on, which can be fewer than the machine
// has. The online count is the fallback, and 1 is the last resort.
int AvailableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Reads a whole file and decodes it; the read error or the decoder's.
template <class Parse>
auto ReadThen(const std::string& path, Parse parse) -> decltype(parse(std::string_view())) {
  auto text = base::ReadFile(path);
  // A read failure is returned as it is. The result type is the parser's, for example
  // Result<Duration> for ParseUptime.
  if (!text) return base::Fail(text.error());
  return parse(*text);
}

// A /proc entry is a process only when its name is non-empty and made entirely of decimal digits.
bool IsPidName(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

bool IsDirectory(int dir_fd, const dirent* ent) {
  // Some filesystems leave d_type unknown, and only then is a stat needed. A symlink is not
  // followed, so it does not count as a directory.
  if (ent->d_type != DT_UNKNOWN) return ent->d_type == DT_DIR;
  struct stat st {};
  if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Reads a small file relative to dir_fd into out, stopping at EOF, at `limit`
// bytes, or after the first NUL when stop_at_nul. Returns false when the file
// cannot be read; out is then empty.
bool ReadSmall(int dir_fd, const std::string& rel, std::string& out, std::size_t limit,
               bool stop_at_nul) {
  out.clear();
  int fd = ::openat(dir_fd, rel.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  bool ok = true;
  // Checked before each read, so out can end up as much as 511 bytes past limit.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Only the chunk just read is searched, which is enough because earlier chunks were checked
    // already. The NUL and whatever follows it in that chunk stay in out.
    if (stop_at_nul && std::string_view(buf, static_cast<std::size_t>(n)).find('\0') !=
                           std::string_view::npos) {
      break;
    }
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

// The first command-line argument is a path, so a page or two is plenty.
constexpr std::size_t kCmdlineLimit = 8192;
// The kernel keeps comm to 15 characters plus a newline, so 256 bytes is ample.
constexpr std::size_t kCommLimit = 256;

class systemProbe final : public Probe {
 public:
  using Steady = std::chrono::steady_clock::time_point;

  // All file paths are derived once from the two roots. Any option left empty, or a cpu_count that
  // is not positive, falls back to the real system call or clock.
  explicit systemProbe(ProbeOptions o)
      : procRoot_(std::move(o.proc_root)),
        sysRoot_(std::move(o.sys_root)),
        uptimePath_(Join(procRoot_, "uptime")),
        statPath_(Join(procRoot_, "stat")),
        loadavgPath_(Join(procRoot_, "loadavg")),
        meminfoPath_(Join(procRoot_, "meminfo")),
        thermalDir_(Join(sysRoot_, "class/thermal")),
        now_(o.now ? std::move(o.now) : [] { return std::chrono::system_clock::now(); }),
        steadyNow_(o.steady_now ? std::move(o.steady_now)
                                : [] { return std::chrono::steady_clock::now(); }),
        statfs_(o.statfs ? std::move(o.statfs) : RealStatfs),
        cpuTime_(o.process_cpu_time ? std::move(o.process_cpu_time) : RealProcessCPUTime),
        agentMemory_(o.agent_memory ? std::move(o.agent_memory) : RealAgentMemory),
        cpuCount_(o.cpu_count > 0 ? o.cpu_count : AvailableCPUs()) {}

  Sample Collect(const base::Context& ctx, const Request& request) override {
    Sample s;
    const TimePoint now = now_();
    s.CollectedAt = now;
    // When the context is already done, the sample holds only the time, the disk path and the
    // cancellation message in each section, and no file is read.
    if (ctx.Done()) {
      std::string err = ctx.Err().value_or(base::Canceled()).Message();
      s.System.Error = err;
      s.Disk.Path = request.DiskPath;
      s.Disk.Error = err;
      s.Agent.Error = err;
      s.Processes.Error = err;
      return s;
    }
    // The sections run in this order and do not depend on each other: a failure in one only fills
    // that section's Error.
    s.System = CollectSystem(s.MetricErrors);
    s.Disk = CollectDisk(request.DiskPath);
    s.Agent = CollectAgent(request.AgentStartedAt, now);
    s.Processes = CollectProcesses(ctx, request.ProcessNames);
    return s;
  }

 private:
  SystemMetrics CollectSystem(std::map<std::string, std::string>& metric_errors) {
    SystemMetrics m;
    std::vector<std::string> errors;

    auto uptime = ReadThen(uptimePath_, ParseUptime);
    if (uptime) {
      m.Uptime = *uptime;
    } else {
      errors.push_back("uptime: " + uptime.error().Message());
    }

    auto counters = ReadThen(statPath_, ParseCPUCounters);
    if (counters) {
      std::lock_guard lock(mu_);
      const std::uint64_t total = counters->Total;
      const std::uint64_t idle = counters->Idle;
      // A usable delta needs a previous reading, a total that grew, and an idle count that neither
      // shrank nor grew more than the total. Otherwise, as on the first call or after a counter
      // reset, only the baseline is stored. Example: previous 1000/800 and now 1200/850 give 100 *
      // (200 - 50) / 200 = 75 percent.
      if (haveCPU_ && total > lastCPUTotal_ && idle >= lastCPUIdle_ &&
          total - lastCPUTotal_ >= idle - lastCPUIdle_) {
        const double d_total = static_cast<double>(total - lastCPUTotal_);
        const double d_idle = static_cast<double>(idle - lastCPUIdle_);
        m.CPUPercent = Clamp(100.0 * (d_total - d_idle) / d_total);
        m.CPUPercentValid = true;
      }
      lastCPUTotal_ = total;
      lastCPUIdle_ = idle;
      haveCPU_ = true;
    } else {
      errors.push_back("cpu: " + counters.error().Message());
    }

    std::optional<LoadAverages> load;
    // A read failure and an unparsable file give the same message, because ParseLoadAvg returns no
    // error text.
    if (auto text = base::ReadFile(loadavgPath_)) load = ParseLoadAvg(*text);
    if (load) {
      m.Load1 = load->Load1;
      m.Load5 = load->Load5;
      m.Load15 = load->Load15;
      m.LoadValid = true;
    } else {
      errors.push_back("load: invalid /proc/loadavg");
    }

    auto memory = ReadThen(meminfoPath_, ParseMeminfo);
    if (memory) {
      m.MemoryTotalBytes = memory->TotalBytes;
      m.MemoryAvailableBytes = memory->AvailableBytes;
      m.MemoryUsedPercent = memory->UsedPercent;
      m.MemoryValid = true;
      if (memory->SwapValid) {
        m.SwapTotalBytes = memory->SwapTotalBytes;
        m.SwapFreeBytes = memory->SwapFreeBytes;
        m.SwapUsedPercent = memory->SwapUsedPercent;
        m.SwapValid = true;
      }
    } else {
      errors.push_back("memory: " + memory.error().Message());
    }

    if (auto temp = ReadCPUTemperature()) {
      m.CPUTemperatureC = *temp;
      m.CPUTemperatureValid = true;
    } else {
      // A temperature failure is kept apart from errors, so it never clears Valid or appears in
      // Error.
      metric_errors["cpu_temperature"] = temp.error().Message();
    }

    // Errors are joined with "; " in the order above, for example "uptime: empty file; load:
    // invalid /proc/loadavg".
    m.Valid = errors.empty();
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) m.Error += "; ";
      m.Error += errors[i];
    }
    return m;
  }

  base::Result<double> ReadCPUTemperature() {
    std::vector<std::string> zones;
    if (DIR* dir = ::opendir(thermalDir_.c_str())) {
      while (const dirent* ent = ::readdir(dir)) {
        if (std::string_view(ent->d_name).starts_with("thermal_zone")) zones.emplace_back(ent->d_name);
      }
      ::closedir(dir);
    } else if (errno != ENOENT) {
      // A machine without thermal zones has no such directory: that is the
      // "not found" case below, not a listing failure.
      return base::Fail(base::PathErrorFromErrno("open", thermalDir_, errno));
    }
    // Sorting makes the choice independent of directory order; the order is textual, so
    // thermal_zone10 comes before thermal_zone2.
    std::sort(zones.begin(), zones.end());
    for (const auto& zone : zones) {
      const std::string zone_dir = Join(thermalDir_, zone);
      auto type = base::ReadFile(zone_dir + "/type");
      // Zones whose type cannot be read, or is not "cpu-thermal", are skipped.
      if (!type || base::TrimSpace(*type) != "cpu-thermal") continue;
      // The first cpu-thermal zone decides: a failure reading its temp is returned without trying
      // later zones.
      return ReadThen(zone_dir + "/temp", ParseThermalTemp);
    }
    return base::Fail(base::Error::New("cpu-thermal zone not found"));
  }

  DiskMetrics CollectDisk(const std::string& requested) {
    DiskMetrics d;
    std::string path;
    // A relative path is resolved against the current working directory, so the reported Path is
    // absolute.
    if (requested.starts_with('/')) {
      path = CleanPath(requested);
    } else {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) == nullptr) {
        d.Path = requested;
        d.Error = base::FromErrno(errno).Wrap("resolve disk path").Message();
        return d;
      }
      path = Join(buf, requested);
    }
    d.Path = path;
    auto stats = statfs_(path);
    if (!stats) {
      d.Error = stats.error().Wrap("query disk space").Message();
      return d;
    }
    // Example: 4096-byte blocks, 1000000 blocks and 250000 available give 4096000000 total and
    // 1024000000 free bytes.
    d.TotalBytes = stats->BlockSize * stats->Blocks;
    d.FreeBytes = stats->BlockSize * stats->BlocksAvailable;
    d.Valid = true;
    return d;
  }

  AgentMetrics CollectAgent(TimePoint started_at, TimePoint now) {
    AgentMetrics a;
    const AgentMemory mem = agentMemory_();
    a.HeapAllocBytes = mem.HeapAllocBytes;
    a.MemorySysBytes = mem.MemorySysBytes;
    // At least one task is reported, even if the memory function returns less.
    a.TaskCount = std::max(mem.TaskCount, 1);
    const Steady steady = steadyNow_();
    {
      std::lock_guard lock(mu_);
      // A zero start means unknown: no uptime is reported and any earlier anchor is dropped.
      if (started_at == TimePoint{}) {
        startSteady_.reset();
      } else if (!startSteady_ || anchoredStart_ != started_at) {
        // The start is known as a wall-clock moment; it is placed on the
        // monotonic clock once, and the uptime counted there from then on.
        startSteady_ = steady - std::chrono::duration_cast<Steady::duration>(now - started_at);
        anchoredStart_ = started_at;
      }
      // Once anchored, the uptime comes from the steady clock alone, so a wall-clock step does not
      // change it. Example: a start 30 s before now at steady reading S gives anchor S - 30 s, and
      // 10 s of steady time later the uptime is 40 s.
      if (startSteady_ && steady > *startSteady_) {
        a.Uptime = std::chrono::duration_cast<base::Duration>(steady - *startSteady_);
      }
    }

    // Queried outside the lock. On failure lastAt_ and lastCPUTime_ stay unchanged, so the next
    // successful call measures from the last good reading.
    auto cpu = cpuTime_();
    if (!cpu) {
      a.Error = cpu.error().Wrap("query process CPU time").Message();
      return a;
    }
    a.CPUTime = *cpu;
    a.CPUTimeValid = true;

    std::lock_guard lock(mu_);
    // Needs a previous reading, steady time that moved forward and CPU time that did not go back.
    // The share is divided by the CPU count, so 100 means every available CPU was busy. Example:
    // 0.5 s of CPU over 2 s of wall time on 4 CPUs gives 100 * 0.25 / 4 = 6.25 percent.
    if (lastAt_ && steady > *lastAt_ && *cpu >= lastCPUTime_) {
      const double wall = Seconds(std::chrono::duration_cast<base::Duration>(steady - *lastAt_));
      const double busy = Seconds(*cpu - lastCPUTime_);
      a.CPUPercent = Clamp(100.0 * (busy / wall) / static_cast<double>(cpuCount_));
      a.CPUPercentValid = true;
    }
    lastAt_ = steady;
    lastCPUTime_ = *cpu;
    return a;
  }

  ProcessMetrics CollectProcesses(const base::Context& ctx, const std::vector<std::string>& names) {
    ProcessMetrics p;
    // Items keep the request's order and its duplicates, each starting with only its Name set.
    p.Items.reserve(names.size());
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); ++i) {
      p.Items.push_back(ProcessStatus{.Name = names[i]});
      // A later name equal apart from case takes the matches.
      index[base::ToLower(names[i])] = i;
    }
    // With no names nothing is scanned, and the empty result is valid.
    if (names.empty()) {
      p.Valid = true;
      return p;
    }

    DIR* dir = ::opendir(procRoot_.c_str());
    if (dir == nullptr) {
      p.Error = base::PathErrorFromErrno("open", procRoot_, errno).Wrap("enumerate processes").Message();
      return p;
    }
    const int dir_fd = ::dirfd(dir);
    std::string comm;
    std::string cmdline;
    for (;;) {
      // Cancellation is checked before each entry, so a long scan stops early and returns its
      // partial counts with the context's error and Valid left false.
      if (ctx.Done()) {
        p.Error = ctx.Err().value_or(base::Canceled()).Message();
        ::closedir(dir);
        return p;
      }
      // readdir returns null both at the end and on failure; clearing errno first tells the two
      // apart.
      errno = 0;
      const dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) {
          p.Error = base::PathErrorFromErrno("readdirent", procRoot_, errno)
                        .Wrap("enumerate processes")
                        .Message();
          ::closedir(dir);
          return p;
        }
        break;
      }
      // Only directories whose names are all digits are processes.
      if (!IsPidName(ent->d_name) || !IsDirectory(dir_fd, ent)) continue;
      const std::string name = ent->d_name;
      // A process that ends during the scan leaves unreadable files and is
      // simply not counted.
      ReadSmall(dir_fd, name + "/comm", comm, kCommLimit, false);
      ReadSmall(dir_fd, name + "/cmdline", cmdline, kCmdlineLimit, true);
      // A process is counted once, for the first candidate that matches, with comm tried first. A
      // failed read leaves its string empty and so adds no candidate.
      for (const auto& candidate : CandidateNames(comm, cmdline)) {
        auto it = index.find(candidate);
        if (it == index.end()) continue;
        ProcessStatus& item = p.Items[it->second];
        ++item.Count;
        item.Running = true;
        break;
      }
    }
    ::closedir(dir);
    p.Valid = true;
    return p;
  }

  const std::string procRoot_;
  const std::string sysRoot_;
  const std::string uptimePath_;
  const std::string statPath_;
  const std::string loadavgPath_;
  const std::string meminfoPath_;
  const std::string thermalDir_;
  const std::function<TimePoint()> now_;
  const std::function<Steady()> steadyNow_;
  const std::function<base::Result<DiskStats>(const std::string&)> statfs_;
  const std::function<base::Result<base::Duration>()> cpuTime_;
  const std::function<AgentMemory()> agentMemory_;
  const int cpuCount_;

  // Guards only the history between collections; files and system calls are
  // read outside it.
  std::mutex mu_;
  // Counters from the previous successful stat read; haveCPU_ says whether they have been set.
  std::uint64_t lastCPUTotal_ = 0;
  std::uint64_t lastCPUIdle_ = 0;
  bool haveCPU_ = false;
  // Steady time and process CPU time of the previous agent collection whose CPU time query
  // succeeded.
  std::optional<Steady> lastAt_;
  // The agent's start on the monotonic clock, placed by the first
  // collection that knew the wall-clock start `anchoredStart_`.
  std::optional<Steady> startSteady_;
  TimePoint anchoredStart_{};
  base::Duration lastCPUTime_{};
};

}  // namespace

// Default options: every function left empty falls back to the real clocks and system calls.
std::unique_ptr<Probe> NewProbe() { return NewProbe(ProbeOptions{}); }

std::unique_ptr<Probe> NewProbe(ProbeOptions options) {
  return std::make_unique<systemProbe>(std::move(options));
}

}  // namespace pylar::host
