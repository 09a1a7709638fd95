// rsvg-convert as the screens' rasteriser.
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/pylar-modes/player.h"
#include "internal/base/process.h"

namespace pylar::modes {
namespace {

// TODO(modes): replace with the runtime's LookPath and time-limited runner.
std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const std::size_t colon = rest.find(':');
    std::filesystem::path candidate(colon == 0 ? std::string_view(".") : rest.substr(0, colon));
    candidate /= name;
    struct stat info{};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

rasterizer rsvgRasterizer(base::Duration limit) {
  return [limit](const std::string& svg, const std::string& png) -> base::Result<bool> {
    const std::string program = lookPath("rsvg-convert");
    if (program.empty()) return false;
    auto p = base::Process::Start(
        {program, "--width", "640", "--height", "1080", "--output", png, svg});
    if (!p) return base::Fail(p.error());
    auto st = (*p)->WaitFor(limit);
    if (!st) return base::Fail(st.error());
    if (!st->has_value()) {
      (void)(*p)->Signal(SIGKILL);
      (void)(*p)->Wait();
      return base::Fail(base::Error::New("signal: killed"));
    }
    const int status = **st;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status)) return base::Fail(base::Errorf("exit status {}", WEXITSTATUS(status)));
    return base::Fail(base::Errorf("signal: {}", strsignal(WTERMSIG(status))));
  };
}

}  // namespace pylar::modes
