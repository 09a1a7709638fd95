// Helpers shared by the device tests of the modes service.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/log.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::modes::testing {

// The threads of this process, a sanitizer's own among them: what a test
// that refuses the next thread leaves it.
inline int threadsNow() {
  namespace fs = std::filesystem;
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"),
                                        fs::directory_iterator()));
}

// A line logger writing into a file that the test reads back.
class loggedLines {
 public:
  loggedLines() : path_(dir_.Join("log")) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    log_ = std::make_unique<base::LineLogger>(fd_);
  }
  ~loggedLines() { ::close(fd_); }
  base::LineLogger& log() { return *log_; }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  int count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  testutil::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<base::LineLogger> log_;
};

}  // namespace pylar::modes::testing
