#include "cmd/pylar-modes/player.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cmd/pylar-modes/app.h"
#include "internal/base/atomic_file.h"
#include "internal/base/json.h"

namespace pylar::modes {

std::string playerCommand(const std::vector<std::string>& args) {
  std::string out = "{\"command\":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (const char ch : args[i]) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += ch;
      } else if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += ch;
      }
    }
    out += '"';
  }
  out += "]}";
  return out;
}

base::Result<int> dialUnix(const std::string& path, base::Duration limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::PathErrorFromErrno("connect", path, ENAMETOOLONG));
  }
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::FromErrno(errno, "socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::PathErrorFromErrno("connect", path, err));
    }
    pollfd p{fd, POLLOUT, 0};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    int err = 0;
    socklen_t len = sizeof err;
    const int ready = ::poll(&p, 1, ms);
    if (ready != 1) {
      err = ready == 0 ? ETIMEDOUT : errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return base::Fail(base::PathErrorFromErrno("connect", path, err));
    }
  }
  // Writes below block as usual, bounded by the socket's send limit.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<playerSocketID> playerSocketIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return playerSocketID{st.st_dev, st.st_ino,
                        std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool playerHealthy(const std::string& socket) {
  using namespace std::chrono_literals;
  auto fd = dialUnix(socket, 300ms);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

namespace {

// Waits for the player's answer to the command just written: the first
// line that is not an event. The player runs each connection's commands
// on a thread of its own, so only an answered command is sure to come
// before the next one, on another connection.
void awaitReply(int fd, base::Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string buf;
  char chunk[4096];
  while (buf.size() < (64u << 10)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t start = 0, end; (end = buf.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string_view text(buf.data() + start, end - start);
      if (base::json::NestsDeeperThan(text)) continue;
      const auto line = nlohmann::json::parse(text, nullptr, false);
      if (line.is_object() && !line.contains("event")) return;
    }
  }
}

}  // namespace

base::Status app::send(const std::string& command) const {
  using namespace std::chrono_literals;
  auto fd = dialUnix(socket, 500ms);
  if (!fd) return base::Fail(fd.error());
  // A player that stops reading must not hold the render loop.
  timeval tv{0, 500000};
  ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string line = command + "\n";
  std::size_t off = 0;
  int err = 0;
  while (off < line.size()) {
    const ssize_t n = ::send(*fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EPIPE;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // An answer that does not come in time leaves the command sent: only its
  // order among later ones is then unsure.
  if (err == 0) awaitReply(*fd, 1s);
  ::close(*fd);
  if (err != 0) return base::Fail(base::PathErrorFromErrno("write", socket, err));
  return {};
}

bool app::ipc(const std::string& command) const { return send(command).has_value(); }

void app::playerReached() {
  if (!playerLost) return;
  playerLost = false;
  log.Printf("player {} reachable again", socket);
}

void app::playerUnreachable(const base::Error& why) {
  if (playerLost) return;
  playerLost = true;
  log.Printf("player unreachable: {}; screens wait for it", why.Message());
}

void app::showSVG(const std::string& svg, std::string_view mode) {
  std::lock_guard render(renderMu);
  // A tick that began before a mode change must not replace what the new
  // mode shows (in normal mode, the playlist).
  if (currentMode().Mode != mode) return;
  // A restarted player plays its own playlist and knows nothing of what
  // the one before was sent: it gets the display time and the screen again.
  const std::optional<playerSocketID> player = playerSocketIdentity(socket);
  const bool newPlayer = player != screenPlayer;
  if (newPlayer) lastSVG.clear();
  if (svg == lastSVG) return;
  ++generation;
  const std::string base = runDir + "/mode-" + std::to_string(generation % 2);
  const std::string svg_path = base + ".svg";
  // Every file in the run directory goes through a name of our own and a
  // rename: others may write there, and a link planted under one of our
  // names must be replaced, never written through.
  if (!base::WriteFileAtomic(svg_path, svg, {.mode = 0644, .fresh_temp = true})) return;
  // Nothing is rasterised for a player that is not there: a new one, or
  // one that did not take the last command, is asked first with the
  // display time it needs anyway.
  if (newPlayer || playerLost || !player) {
    if (auto sent = send(claimCommand()); !sent) {
      playerUnreachable(sent.error());
      return;
    }
    playerReached();
    screenPlayer = player;
  }
  std::string load = svg_path;
  if (rasterize) {
    const std::string png = base + ".png";
    // The rasteriser opens its output by name, so it gets a file that this
    // process has just created.
    auto fresh = base::CreateFreshFile(png + ".tmp-", 0644);
    if (!fresh) {
      log.Printf("rasterize aging screen: {}", fresh.error().Message());
      return;
    }
    ::close(fresh->fd);
    const std::string tmp = fresh->path;
    auto done = rasterize(svg_path, tmp);
    if (!done) {
      log.Printf("rasterize aging screen: {}", done.error().Message());
      ::unlink(tmp.c_str());
      return;
    }
    if (*done) {
      struct stat st {};
      const int rc = ::lstat(tmp.c_str(), &st);
      const int err = rc != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
      if (err != 0 || ::rename(tmp.c_str(), png.c_str()) != 0) {
        log.Printf("publish aging screen PNG: {}",
                   base::PathErrorFromErrno("rename", tmp + " " + png, err != 0 ? err : errno)
                       .Message());
        ::unlink(tmp.c_str());
        return;
      }
      load = png;
    } else {
      ::unlink(tmp.c_str());
    }
  }
  // The mode may have ended while the screen was drawn. A return to normal
  // sets the mode before it waits for this lock, so a screen that passes
  // here has been answered before the playlist is asked for.
  if (currentMode().Mode != mode) return;
  if (auto sent = send(playerCommand({"loadfile", load, "replace"})); !sent) {
    playerUnreachable(sent.error());
    return;
  }
  playerReached();
  lastSVG = svg;
  screenPlayer = player;
}

}  // namespace pylar::modes
