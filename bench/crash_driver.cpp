// Kills a platform client at random moments and checks what survived.
//
//   crash_driver run [-kills N] [-seed S] [-min-ms A] [-max-ms B] [-work DIR]
//   crash_driver child <spool dir> <platform URL>   (what "run" starts)
//
// "run" prints one line of figures and exits 1 when a committed message
// was lost, a sequence number was reused, the last child did not stop in
// order, or temporary files were left in the spool.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/platform/crash_harness.h"

namespace {

using pylar::platform::crashtest::Figures;
using pylar::platform::crashtest::Settings;

int Usage() {
  std::fprintf(stderr,
               "usage: crash_driver run [-kills N] [-seed S] [-min-ms A] [-max-ms B] [-work DIR]\n"
               "       crash_driver child <spool dir> <platform URL>\n");
  return 2;
}

std::string SelfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

int Run(int argc, char** argv) {
  Settings s;
  s.kills = 50;
  s.seed = static_cast<unsigned>(::getpid());
  s.min_ms = 20;
  s.max_ms = 400;
  std::string work;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (flag == "-kills") {
      s.kills = std::stoi(value);
    } else if (flag == "-seed") {
      s.seed = static_cast<unsigned>(std::stoul(value));
    } else if (flag == "-min-ms") {
      s.min_ms = std::stoi(value);
    } else if (flag == "-max-ms") {
      s.max_ms = std::stoi(value);
    } else if (flag == "-work") {
      work = value;
    } else {
      return Usage();
    }
  }
  bool own_work = false;
  if (work.empty()) {
    char tmpl[] = "/tmp/pylar-crash-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    work = tmpl;
    own_work = true;
  }
  s.work_dir = work;
  s.child = {SelfPath(), "child"};

  const Figures f = pylar::platform::crashtest::RunCrashRounds(s);
  const bool ok = f.watch_ok && !f.watch_overflow && f.final_exit_clean && f.lost == 0 &&
                  f.reused == 0 && f.left_in_spool == 0 && f.orphaned_temp == 0;
  std::printf("seed=%u %s verdict=%s\n", s.seed, f.Summary().c_str(), ok ? "ok" : "fail");
  for (auto seq : f.lost_seqs) std::printf("lost seq %llu\n", static_cast<unsigned long long>(seq));
  for (auto seq : f.reused_seqs) {
    std::printf("reused seq %llu\n", static_cast<unsigned long long>(seq));
  }
  if (own_work && ok) {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  } else if (!ok) {
    std::printf("work directory kept: %s\n", work.c_str());
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view mode = argv[1];
  if (mode == "child" && argc == 4) return pylar::platform::crashtest::ChildMain(argv[2], argv[3]);
  if (mode == "run") return Run(argc, argv);
  return Usage();
}
