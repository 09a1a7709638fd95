// One sample of the computer's health and of the agent process.
//
// Every block carries its own validity and error text, so that one failing
// source spoils only its block. A Sample is a plain value: the probe builds a
// fresh one for every collection and never touches it afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/duration.h"

namespace pylar::host {

using TimePoint = std::chrono::system_clock::time_point;

// The argument of a collection.
struct Request {
  // The path whose file system is measured.
  std::string DiskPath{};
  // The processes that must run, matched without regard to case.
  std::vector<std::string> ProcessNames{};
  // When the agent started; the zero time point when unknown.
  TimePoint AgentStartedAt{};
};

struct SystemMetrics {
  base::Duration Uptime{};
  // Uptime, processor counters, load and memory were all read.
  bool Valid = false;
  // Their failures joined by "; " (uptime, cpu, load, memory).
  std::string Error{};

  // Busy share of all processors since the previous collection, 0 to 100.
  double CPUPercent = 0;
  bool CPUPercentValid = false;

  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  bool LoadValid = false;

  double CPUTemperatureC = 0;
  bool CPUTemperatureValid = false;

  std::uint64_t MemoryTotalBytes = 0;
  std::uint64_t MemoryAvailableBytes = 0;
  double MemoryUsedPercent = 0;
  bool MemoryValid = false;

  std::uint64_t SwapTotalBytes = 0;
  std::uint64_t SwapFreeBytes = 0;
  // 0 when there is no swap.
  double SwapUsedPercent = 0;
  bool SwapValid = false;
};

struct DiskMetrics {
  // The absolute path measured (the path as requested when it could not be
  // made absolute).
  std::string Path{};
  std::uint64_t TotalBytes = 0;
  // Space available to unprivileged users.
  std::uint64_t FreeBytes = 0;
  bool Valid = false;
  std::string Error{};

  // 100 × FreeBytes ÷ TotalBytes when valid and TotalBytes > 0, else 0.
  double FreePercent() const;
};

struct AgentMetrics {
  // Time since Request::AgentStartedAt; 0 when that is unknown.
  base::Duration Uptime{};
  std::uint64_t HeapAllocBytes = 0;
  std::uint64_t MemorySysBytes = 0;
  // The agent's live concurrent tasks, at least 1 in a collected sample.
  int TaskCount = 0;
  // User plus system processor time of the agent process.
  base::Duration CPUTime{};
  bool CPUTimeValid = false;
  // The agent's share of all processors since the previous collection,
  // 0 to 100.
  double CPUPercent = 0;
  bool CPUPercentValid = false;
  // Failure of the processor-time query.
  std::string Error{};
};

struct ProcessStatus {
  // As requested.
  std::string Name{};
  bool Running = false;
  // Matching processes.
  int Count = 0;
};

struct ProcessMetrics {
  // One entry per requested name, in request order.
  std::vector<ProcessStatus> Items{};
  // The process list was read to its end.
  bool Valid = false;
  std::string Error{};
};

struct Problem {
  std::string Component{};
  std::string Error{};

  bool operator==(const Problem&) const = default;
};

struct Sample {
  // When the collection started.
  TimePoint CollectedAt{};
  SystemMetrics System{};
  DiskMetrics Disk{};
  AgentMetrics Agent{};
  ProcessMetrics Processes{};
  // Failures of optional figures that do not invalidate their block; only
  // "cpu_temperature" is used. Empty stands for none.
  std::map<std::string, std::string> MetricErrors{};

  // The failed blocks, in the order ("uptime", the system error) — the label
  // stands for the whole system block —, ("disk", ...), ("agent", ...) when
  // the agent error is not empty, ("processes", ...).
  std::vector<Problem> Problems() const;
};

}  // namespace pylar::host
