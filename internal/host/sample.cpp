/*
 * Derives summary figures from a collected Sample: the disk's free share, and the failed blocks as
 * labelled problems in a fixed order.
 */
#include "internal/host/sample.h"

namespace pylar::host {

double DiskMetrics::FreePercent() const {
  // The zero check avoids dividing by zero; with 25 of 100 bytes free the result is 25.
  if (!Valid || TotalBytes == 0) return 0;
  return 100.0 * static_cast<double>(FreeBytes) / static_cast<double>(TotalBytes);
}

std::vector<Problem> Sample::Problems() const {
  std::vector<Problem> out;
  if (!System.Valid) out.push_back({"uptime", System.Error});
  if (!Disk.Valid) out.push_back({"disk", Disk.Error});
  if (!Agent.Error.empty()) out.push_back({"agent", Agent.Error});
  if (!Processes.Valid) out.push_back({"processes", Processes.Error});
  return out;
}

}  // namespace pylar::host
