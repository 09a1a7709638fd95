// pylar-agent: the cabinet service, and with a first argument "mc300" a
// bench tool for the MC300 controller.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "cmd/pylar-agent/app.h"
#include "cmd/pylar-agent/mc300_command.h"
#include "cmd/pylar-agent/service.h"
#include "internal/base/flags.h"
#include "internal/base/sanitizers.h"

namespace {

// _exit skips the leak check that an AddressSanitizer build makes at a
// normal exit, so such a build makes it here; memory that threads still
// running or statics hold is reachable and not reported.
[[noreturn]] void leave(int code) {
#ifdef PYLAR_ASAN
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

// Ends the process at once with the error on standard error. Deferred
// clean-up does not run: whatever was opened is already closed, and tasks
// that a timed-out shutdown left behind must not run static destructors.
[[noreturn]] void exitError(const pylar::base::Error& err) {
  std::string line = "pylar-agent: " + err.Message() + "\n";
  std::fflush(stdout);
  (void)!::write(2, line.data(), line.size());
  leave(1);
}

// A thread start that some library or component left unguarded ends the
// agent like any start-up failure, with one line and status 1, not with an
// abort; every other escaped exception still aborts.
[[noreturn]] void onTerminate() {
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& err) {
      if (err.code() == std::errc::resource_unavailable_try_again) {
        exitError(pylar::base::FromErrno(EAGAIN, "start thread"));
      }
    } catch (...) {
    }
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pylar;
  std::set_terminate(onTerminate);
  std::vector<std::string> args(argv + 1, argv + argc);

  if (!args.empty() && args[0] == "mc300") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (auto st = agent::runMC300Command(rest, std::cout); !st) exitError(st.error());
    std::cout.flush();
    return 0;
  }

  std::string config_path;
  std::string service;
  bool version = false;
  base::FlagSet flags(argc > 0 ? argv[0] : "pylar-agent", base::FlagSet::OnError::kExit);
  flags.String(&config_path, "config", "",
               "path to config file (foreground defaults to an all-mock configuration)");
  flags.String(&service, "service", "",
               "Windows service action: install, uninstall, start, stop, or status");
  flags.Bool(&version, "version", false, "print version and exit");
  (void)flags.Parse(args);

  if (version) {
    std::printf("%s\n", agent::kVersion);
    return 0;
  }
  if (!service.empty()) {
    if (auto st = agent::manageService(service, config_path); !st) exitError(st.error());
    return 0;
  }
  if (auto st = agent::runForeground(config_path); !st) exitError(st.error());
  // Like the error exit: a task that a timed-out shutdown left behind (a
  // worker, or a manufacturing-test run that did not end in time) may still
  // be running, so no static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  leave(0);
}
