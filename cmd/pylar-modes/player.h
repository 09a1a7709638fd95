// Talking to the mpv media player: its JSON IPC socket, and rasterising a
// screen for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::modes {

// Rasterises the SVG file at `svgPath` into `pngPath` at 640x1080. Returns
// false when no rasteriser is available (the SVG is then loaded as it is).
using rasterizer =
    std::function<base::Result<bool>(const std::string& svgPath, const std::string& pngPath)>;

// rsvg-convert from the search path, looked up on every call, run with a
// time limit after which it is killed.
rasterizer rsvgRasterizer(base::Duration limit);

// One player command: {"command":[...]} with every element a JSON string.
// Only `"` and `\` are escaped, and control characters as \u00XX, so that
// the command stays one line.
std::string playerCommand(const std::vector<std::string>& args);

// Connects to a Unix stream socket within `limit`: the descriptor, or why
// it could not.
base::Result<int> dialUnix(const std::string& path, base::Duration limit);

// Which socket file a player listens on: a restarted player binds a new
// one, with a new inode or at least a new change time.
struct playerSocketID {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const playerSocketID&) const = default;
};
// Nothing when there is no socket at `path`.
std::optional<playerSocketID> playerSocketIdentity(const std::string& path);

// The player's IPC socket accepts a connection within 300 ms.
bool playerHealthy(const std::string& socket);

}  // namespace pylar::modes
