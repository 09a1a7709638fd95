// rsvg-convert as the screens' rasteriser.
#include "cmd/pylar-modes/player.h"
#include "internal/base/context.h"
#include "internal/base/process.h"

namespace pylar::modes {

rasterizer rsvgRasterizer(base::Duration limit) {
  return [limit](const std::string& svg, const std::string& png) -> base::Result<bool> {
    // Looked up on every call, so that installing the program later takes
    // effect without a restart.
    auto program = base::LookPath("rsvg-convert");
    if (!program) return false;
    // A stuck renderer is killed rather than holding the screen lock, and
    // with it every mode change, for good.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    const base::RunResult r = base::RunProgram(
        ctx, {*program, "--width", "640", "--height", "1080", "--output", png, svg},
        {.stdout_limit = 64 << 10, .stderr_limit = 64 << 10});
    cancel();
    if (!r.status) return base::Fail(r.status.error());
    return true;
  };
}

}  // namespace pylar::modes
