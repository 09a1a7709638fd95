// A private X server for tests and benchmarks: Xvfb on the first free
// display number, reachable only through its local socket, stopped with
// SIGTERM so that it removes its lock file and socket. It runs with
// -noreset: otherwise it resets (and briefly refuses connections) each
// time its last client leaves, which a test opening one connection after
// another would trip over.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/process.h"

namespace pylar::testutil {

class Xvfb {
 public:
  // Starts "Xvfb -displayfd 1 -nolisten tcp -noreset <args>", e.g. {"-screen", "0",
  // "640x480x24"}. Nothing when it does not come up within 10 s.
  static std::unique_ptr<Xvfb> Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = base::Process::Start(argv, {.capture_stdout = true, .discard_stderr = true});
    if (!p) return nullptr;
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (!base::ReadSome((*p)->StdoutFd(), out, std::chrono::milliseconds(100))) break;
    }
    auto nl = out.find('\n');
    if (nl == std::string::npos || nl == 0) return nullptr;
    // Appended rather than `":" + substr`: g++ 12 at -O3 takes that form for
    // an overlapping copy (-Wrestrict).
    std::string display = ":";
    display.append(out, 0, nl);
    return std::unique_ptr<Xvfb>(new Xvfb(std::move(*p), std::move(display)));
  }
  ~Xvfb() { (void)process_->Stop(SIGTERM, std::chrono::seconds(5)); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The display name, such as ":3".
  const std::string& display() const { return display_; }
  // The server's process, for a test that stops and continues it.
  pid_t pid() const { return process_->Pid(); }

 private:
  Xvfb(std::unique_ptr<base::Process> p, std::string display)
      : process_(std::move(p)), display_(std::move(display)) {}
  std::unique_ptr<base::Process> process_;
  std::string display_;
};

}  // namespace pylar::testutil
