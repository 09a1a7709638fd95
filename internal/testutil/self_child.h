// Runs this test program again as a child process with extra environment,
// for a test whose child must live under limits the parent cannot undo (a
// thread limit): the child sees the variable and plays its part.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/process.h"

namespace pylar::testutil {

struct SelfChildResult {
  bool started = false;
  bool finished = false;  // else it was killed at the limit
  int status = 0;         // the wait status, when finished
  std::string err;        // the child's standard error, or why it did not start
};

// Starts /proc/self/exe with `env_add`, waits at most `limit` (killing it
// after that) and reads what it wrote to standard error.
inline SelfChildResult RunSelfChild(std::vector<std::string> env_add, base::Duration limit) {
  SelfChildResult r;
  auto child = base::Process::Start({"/proc/self/exe"}, {.env_add = std::move(env_add),
                                                         .capture_stderr = true,
                                                         .discard_stdout = true});
  if (!child) {
    r.err = child.error().Message();
    return r;
  }
  r.started = true;
  auto ended = (*child)->WaitFor(limit);
  r.finished = ended && ended->has_value();
  if (!r.finished) (void)(*child)->Signal(SIGKILL);
  while (base::ReadSome((*child)->StderrFd(), r.err, std::chrono::milliseconds(100))) {
  }
  if (r.finished) r.status = **ended;
  return r;
}

}  // namespace pylar::testutil
