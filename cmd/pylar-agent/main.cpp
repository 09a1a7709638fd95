// pylar-agent: the cabinet service. Runs in the foreground until SIGINT or
// SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kVersion = "20260914-v1";
}

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::printf("pylar-agent %s starting\n", kVersion);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
