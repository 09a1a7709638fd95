// Makes thread starts fail in a child process: for tests of what code does
// when the system refuses it a thread (as under a low RLIMIT_NPROC).
//
// The process limit is not enforced for root, so the calling process also
// becomes an unprivileged user of its own, one that runs no other process.
// Only for a process made for the test (a death-test child, a forked child):
// the change cannot be undone.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace pylar::testutil {

// True when the caller can be made to run as an unprivileged user (it is
// root); tests skip otherwise.
inline bool CanLimitThreads() { return ::geteuid() == 0; }

// Leaves the caller `threads` threads in all (the calling one included):
// further thread starts fail with EAGAIN. False when that could not be set.
inline bool LimitThreads(int threads) {
  // A user id no account has, picked per process so that tests running
  // beside each other do not count against one another's limit.
  const uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 100000);
  const rlimit lim{static_cast<rlim_t>(threads), static_cast<rlim_t>(threads)};
  return ::setrlimit(RLIMIT_NPROC, &lim) == 0 && ::setgroups(0, nullptr) == 0 &&
         ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// The threads of this process now, the calling one included.
inline int ThreadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// ThreadCount for a test that bounds the threads some code adds: a thread
// is started and joined first, because ThreadSanitizer starts a thread of
// its own at the first thread start, which is not the code's.
inline int SettledThreadCount() {
  std::thread([] {}).join();
  return ThreadCount();
}

// Leaves room for `more` threads (or child processes, which count too)
// beside those running now. Files the caller writes afterwards need a
// directory that another user may write.
inline bool LimitThreadsToMore(int more) {
  const int now = ThreadCount();
  return now > 0 && LimitThreads(now + more);
}

}  // namespace pylar::testutil
