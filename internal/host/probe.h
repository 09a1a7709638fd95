// The host probe: reads Linux files under a proc and a sys root, the
// file-system statistics of one path and the agent's own resource usage, and
// turns them into a Sample.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/host/sample.h"

namespace pylar::host {

class Probe {
 public:
  virtual ~Probe() = default;
  // Takes one sample. Never fails as a whole: failures are inside the sample.
  // Safe from several threads, but the processor percentages compare with
  // the previous collection, so each probe is meant for one caller's series.
  virtual Sample Collect(const base::Context& ctx, const Request& request) = 0;
};

// What statfs reports, in the units the disk block needs.
struct DiskStats {
  std::uint64_t BlockSize = 0;
  std::uint64_t Blocks = 0;
  // Blocks available to unprivileged users.
  std::uint64_t BlocksAvailable = 0;
};

// The agent's own memory and task figures.
struct AgentMemory {
  std::uint64_t HeapAllocBytes = 0;
  std::uint64_t MemorySysBytes = 0;
  int TaskCount = 1;
};

// The outside world of a probe. Every empty function takes the real one.
struct ProbeOptions {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  // Stamps the sample.
  std::function<TimePoint()> now{};
  // Measures the agent's uptime and the interval of its processor share, so
  // that a step of the wall clock changes neither.
  std::function<std::chrono::steady_clock::time_point()> steady_now{};
  // File-system statistics of an absolute path; the error is the bare errno
  // text.
  std::function<base::Result<DiskStats>(const std::string& path)> statfs{};
  // User plus system time of this process.
  std::function<base::Result<base::Duration>()> process_cpu_time{};
  std::function<AgentMemory()> agent_memory{};
  // Processors available to this process; 0 asks the scheduler once.
  int cpu_count = 0;
};

// A probe over "/proc", "/sys", the statfs system call and this process,
// with no history.
std::unique_ptr<Probe> NewProbe();
std::unique_ptr<Probe> NewProbe(ProbeOptions options);

}  // namespace pylar::host
