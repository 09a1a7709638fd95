// The screens that read the agent, the system or the disk before they are
// drawn: what aging shows, and the staged photo of the test screen.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/pylar-modes/app.h"
#include "cmd/pylar-modes/network.h"
#include "cmd/pylar-modes/screens.h"
#include "internal/base/atomic_file.h"
#include "internal/base/base64.h"

#include <fmt/format.h>

namespace pylar::modes {

// Returns the first non-loopback IPv4 address of an Ethernet-named interface ("eth", "en") and of
// a wireless-named one ("wlan", "wl"), in getifaddrs order; either is empty when none is found,
// and both are empty when getifaddrs fails.
std::pair<std::string, std::string> localIPv4ByInterface() {
  std::string eth;
  std::string wifi;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    const std::string_view name(a->ifa_name);
    std::string* slot = nullptr;
    if (name.starts_with("eth") || name.starts_with("en")) {
      slot = &eth;
    } else if (name.starts_with("wlan") || name.starts_with("wl")) {
      slot = &wifi;
    }
    // Skips interfaces of other names, and any interface once its slot is filled, so the first
    // match wins.
    if (slot == nullptr || !slot->empty()) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      // Only IPv4-mapped IPv6 addresses carry an IPv4 address, in their last four bytes, which the
      // copy below takes.
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, &v6.s6_addr[12], 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) *slot = text;
  }
  ::freeifaddrs(list);
  return {eth, wifi};
}

// Mode 3 is a white field; mode 2 is the colour of the current wall-clock second and falls back to
// the info screen when agingCycleColour gives none; any other value draws the info screen from the
// agent's status.
std::string app::renderAging(int n) {
  if (n == 3) return renderField("#ffffff");
  if (n == 2) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    if (std::string_view colour = agingCycleColour(secs); !colour.empty()) {
      return renderField(colour);
    }
  }
  const std::string title = fmt::format("AGING MODE {}/3 INFO", n);
  auto answer = getStatus();
  if (!answer) return renderMessage(title, "AGENT UNAVAILABLE", answer.error().Message(), "#ff4d4d");
  // Readings decoded from an error answer would all read as failures.
  if (!answer->OK()) {
    return renderMessage(title, "AGENT UNAVAILABLE",
                         fmt::format("agent status returned {}", answer->StatusLine), "#ff4d4d");
  }
  auto st = decodeAgentStatus(answer->Body);
  if (!st) return renderMessage(title, "INVALID STATUS", st.error().Message(), "#ff4d4d");
  // The addresses shown are this device's own, replacing whatever the decoded status held.
  std::tie(st->Ethernet, st->WiFi) = localIPv4ByInterface();
  st->PlayerHealthy = playerHealthy(socket);
  // Brings the camera in line with the status just read before its preview is taken, so the
  // preview matches this status.
  ensureAgingCamera(st->Camera);
  auto [uri, state] = agingCameraPreview();
  return renderAgingInfo(n, fanRPMCriticalBelow, fanRPMWarningBelow, uri, state, *st, now());
}

namespace {

// 8 << 20 = 8388608 bytes, the 8 MiB limit.
constexpr std::int64_t kMaxPhotoBytes = 8 << 20;

// Converts the file's modification time with its nanoseconds, at base::Time's precision, so that a
// rewrite within the same second can still be told apart.
base::Time modTime(const struct stat& info) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Reads a test photo named by the agent: a regular .jpg file, not followed
// through a link, at most 8 MiB, starting with the JPEG marker. Nothing
// for anything else.
std::optional<std::string> readPhoto(int fd, const struct stat& info) {
  // The size comes from fstat; a file that shrinks while being read gives fewer bytes, and the
  // JPEG marker is checked on what was actually read.
  if (info.st_size < 2 || info.st_size > kMaxPhotoBytes) return std::nullopt;
  std::string data(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::read(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    off += static_cast<std::size_t>(n);
  }
  data.resize(off);
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0xFF ||
      static_cast<unsigned char>(data[1]) != 0xD8) {
    return std::nullopt;
  }
  return data;
}

}  // namespace

// Only the last photo is staged. O_NOFOLLOW refuses a link, O_NONBLOCK keeps the open from waiting
// on a FIFO, and S_ISREG then refuses anything but a regular file. On any failure `st` and the
// cache are left as they were.
void app::stageTestPreview(testStatus& st) {
  if (st.Photos.empty()) return;
  const std::string& path = st.Photos.back().Path;
  if (!path.ends_with(".jpg")) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  const base::Time mod = modTime(info);
  struct stat copy{};
  // The cached copy is reused only while the same source keeps its modification time and the
  // staged file still exists on disk.
  if (path == previewSource && mod == previewModTime && !previewPath.empty() &&
      ::stat(previewPath.c_str(), &copy) == 0) {
    ::close(fd);
    st.PreviewPath = previewPath;
    st.PreviewURI = previewURI;
    return;
  }
  auto data = readPhoto(fd, info);
  ::close(fd);
  if (!data) return;
  // Alternates names by generation (generation 0 writes "-1", generation 1 writes "-0"), so a new
  // copy never overwrites the one handed out last.
  const std::string name =
      runDir + "/test-camera-preview-" + (previewGeneration % 2 == 0 ? "1" : "0") + ".jpg";
  // A failed write leaves the cache fields pointing at the previous copy.
  if (!base::WriteFileAtomic(name, *data, {.fresh_temp = true})) return;
  previewSource = path;
  previewModTime = mod;
  previewPath = name;
  previewURI = "data:image/jpeg;base64," + base::Base64(*data);
  ++previewGeneration;
  st.PreviewPath = previewPath;
  st.PreviewURI = previewURI;
}

}  // namespace pylar::modes
