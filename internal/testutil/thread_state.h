// What a thread of this process is doing, for tests that must wait until
// another thread is blocked (on a lock, a poll, a read) before they go on.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace pylar::testutil {

// The calling thread's id, to hand to ThreadSleeps from another thread.
inline pid_t ThisThread() { return ::gettid(); }

// Whether thread `tid` of this process is asleep in the kernel: its state
// in /proc is S. A thread that is running or waiting for a processor is
// not, however long it has been descheduled.
inline bool ThreadSleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The state follows the command name, which is in parentheses and may
  // hold any character.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] == 'S';
}

}  // namespace pylar::testutil
