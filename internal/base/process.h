// Child processes started with a fixed argument list and no shell.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::base {

struct ProcessOptions {
  std::string dir{};                 // working directory; empty keeps ours
  std::vector<std::string> env_add{};  // "KEY=value" entries added to our environment
  bool capture_stdout = false;       // otherwise inherited
  bool capture_stderr = false;
  bool stdin_null = true;            // otherwise inherited
  int parent_death_signal = 0;       // sent to the child when we die (0: none)
};

class Process {
 public:
  // argv[0] is looked up on PATH when it holds no "/".
  static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                const ProcessOptions& options = {});
  // Kills (SIGKILL) and reaps a child that is still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Read ends of the captured streams, or -1.
  int StdoutFd() const { return out_fd_; }
  int StderrFd() const { return err_fd_; }

  Status Signal(int sig);
  // Waits for the child to end; returns its wait status (see WIFEXITED).
  Result<int> Wait();
  // Waits at most `limit`; nothing when the child still runs.
  Result<std::optional<int>> WaitFor(Duration limit);

 private:
  Process() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Reads what is available on `fd` into `out`, waiting at most `limit` for
// the first byte. Returns false at end of file.
bool ReadSome(int fd, std::string& out, Duration limit);

}  // namespace pylar::base
