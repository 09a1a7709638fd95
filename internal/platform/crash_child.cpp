// The process that the crash test kills: crash_child <spool dir> <platform URL>.
#include <cstdio>

#include "internal/platform/crash_harness.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <spool dir> <platform URL>\n", argv[0]);
    return 2;
  }
  return pylar::platform::crashtest::ChildMain(argv[1], argv[2]);
}
