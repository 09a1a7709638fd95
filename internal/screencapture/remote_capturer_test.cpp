#include "internal/screencapture/remote_capturer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>
#include <png.h>

#include <X11/Xlib.h>
// Xlib's macros collide with GoogleTest's and our names.
#undef Bool
#undef None
#undef Status

#include "internal/screencapture/x11_screen.h"
#include "internal/testutil/env.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/xvfb.h"

namespace pylar::screencapture {
namespace {

using namespace std::chrono_literals;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::Xvfb;
using RGB = std::array<std::uint8_t, 3>;

// RandR answers Xinerama queries by itself: a server without Xinerama
// screens lacks both.
const std::vector<std::string> kNoXinerama{"-extension", "XINERAMA", "-extension", "RANDR",
                                           "-screen",    "0",        "640x480x24"};

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  RGB At(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Decodes with libpng's own reader, independent of our encoder.
std::optional<Decoded> Decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Decoded d;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return std::nullopt;
  return d;
}

// Paints rectangles straight onto the root window. The connection stays
// open for the painter's life: Xvfb resets the screen when its last client
// leaves.
class Painter {
 public:
  Painter(const std::string& display, const std::vector<std::pair<Rect, unsigned long>>& rects)
      : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    for (const auto& [r, color] : rects) {
      XSetForeground(dpy_, gc, color);
      XFillRectangle(dpy_, root, gc, r.x, r.y, static_cast<unsigned>(r.width),
                     static_cast<unsigned>(r.height));
    }
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }
  ~Painter() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  Display* dpy_;
};

std::string Message(const base::Result<Screenshot>& r) { return r ? "" : r.error().Message(); }

TEST(RemoteCapturerTest, OneHeadThroughXinerama) {
  auto x = Xvfb::Start({"-screen", "0", "640x480x24"});
  ASSERT_NE(x, nullptr);
  ScopedEnv display("DISPLAY", x->display());
  Painter painter(x->display(), {{{0, 0, 640, 480}, 0x000000},
                                 {{10, 10, 100, 50}, 0xff0000},
                                 {{300, 200, 50, 50}, 0x0000ff},
                                 {{639, 479, 1, 1}, 0x80ff40}});
  ASSERT_TRUE(painter.ok());

  RemoteCapturer capturer;
  const auto before = std::chrono::system_clock::now();
  auto got = capturer.Capture(base::Context::Background(), 0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Display, 0);
  EXPECT_EQ(got->Width, 640);
  EXPECT_EQ(got->Height, 480);
  EXPECT_EQ(got->CameraID, "");
  EXPECT_GE(got->CapturedAt, before);
  EXPECT_LE(got->CapturedAt, std::chrono::system_clock::now());
  auto img = Decode(got->PNG);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 640);
  EXPECT_EQ(img->height, 480);
  EXPECT_EQ(img->At(20, 20), (RGB{255, 0, 0}));
  EXPECT_EQ(img->At(320, 220), (RGB{0, 0, 255}));
  EXPECT_EQ(img->At(5, 5), (RGB{0, 0, 0}));
  EXPECT_EQ(img->At(639, 479), (RGB{0x80, 0xff, 0x40}));

  for (std::int64_t bad : {1, -1}) {
    EXPECT_EQ(Message(capturer.PNG(bad)),
              fmt::format("display {} is out of range; active displays: 1", bad));
  }
}

TEST(RemoteCapturerTest, SecondHeadIsItsOwnRectangle) {
  auto x = Xvfb::Start({"+xinerama", "-screen", "0", "640x480x24", "-screen", "1", "320x240x24"});
  ASSERT_NE(x, nullptr);
  ScopedEnv display("DISPLAY", x->display());
  auto conn = XConnection::Open();
  ASSERT_TRUE(conn.has_value());
  auto heads = (*conn)->ActiveDisplays();
  conn->reset();
  ASSERT_EQ(heads.size(), 2u);
  const Rect second = heads[1];
  EXPECT_EQ(second.width, 320);
  EXPECT_EQ(second.height, 240);
  Painter painter(x->display(), {{{0, 0, 960, 480}, 0x000000},
                                 {{second.x + 5, second.y + 5, 10, 10}, 0x00ff00}});
  ASSERT_TRUE(painter.ok());

  auto got = RemoteCapturer{}.PNG(1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->display, 1);
  EXPECT_EQ(got->width, 320);
  EXPECT_EQ(got->height, 240);
  auto img = Decode(got->png);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 320);
  EXPECT_EQ(img->height, 240);
  EXPECT_EQ(img->At(7, 7), (RGB{0, 255, 0}));
  EXPECT_EQ(img->At(0, 0), (RGB{0, 0, 0}));

  EXPECT_EQ(Message(RemoteCapturer{}.PNG(2)), "display 2 is out of range; active displays: 2");
}

TEST(RemoteCapturerTest, AnXErrorIsAnErrorNotTheEndOfTheProcess) {
  auto x = Xvfb::Start({"-screen", "0", "640x480x24"});
  ASSERT_NE(x, nullptr);
  ScopedEnv display("DISPLAY", x->display());
  // A rectangle reaching past the root window is refused by the server.
  auto conn = XConnection::Open();
  ASSERT_TRUE(conn.has_value());
  auto st = (*conn)->Grab({600, 400, 100, 100},
                          [](const GrabbedImage&) -> base::Status { return {}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "X error BadMatch (invalid parameter attributes) in request 73.0");
}

TEST(RemoteCapturerTest, ALostServerIsAnErrorNotTheEndOfTheProcess) {
  auto x = Xvfb::Start({"-screen", "0", "640x480x24"});
  ASSERT_NE(x, nullptr);
  ScopedEnv display("DISPLAY", x->display());
  auto conn = XConnection::Open();
  ASSERT_TRUE(conn.has_value());
  x.reset();  // the server goes away under an open connection
  EXPECT_TRUE((*conn)->ActiveDisplays().empty());
  auto st = (*conn)->Grab({0, 0, 10, 10}, [](const GrabbedImage&) -> base::Status { return {}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "X connection lost");
  conn->reset();
  // A later capture starts afresh and reports the missing server. The lost
  // server's display number is free again and a test running beside this
  // one may take it, so the capture is sent to a number none takes.
  ScopedEnv missing("DISPLAY", ":65535");
  EXPECT_TRUE(Message(RemoteCapturer{}.PNG(0)).starts_with(
      "no active interactive displays found; connect to X display: cannot open display"));
}

// A listening socket on 127.0.0.1, port 6000 + n: display "127.0.0.1:n".
// Nothing accepts its connections; the kernel does, so to Xlib it is a
// server that takes the connection and never answers.
struct SilentTcpDisplay {
  SilentTcpDisplay() {
    for (int n = 100; n < 1000 && fd < 0; ++n) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) {
        name = "127.0.0.1:" + std::to_string(n);
      } else {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ~SilentTcpDisplay() {
    if (fd >= 0) ::close(fd);
  }
  SilentTcpDisplay(const SilentTcpDisplay&) = delete;
  SilentTcpDisplay& operator=(const SilentTcpDisplay&) = delete;
  int fd = -1;
  std::string name;
};

// Reads exactly `n` bytes; false on a close or an error.
bool ReadFull(int fd, std::size_t n, std::string& out) {
  out.resize(n);
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A server that accepts the connection set-up (one 640x480 TrueColor
// screen) and answers nothing after it: wedged once the client is in.
class MuteAfterSetup {
 public:
  MuteAfterSetup() {
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(listening_.fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        clients_.push_back(c);
        std::string head, auth;
        if (!ReadFull(c, 12, head) || head[0] != 'l') continue;
        const auto u16 = [&](int at) {
          return static_cast<std::size_t>(static_cast<unsigned char>(head[at])) |
                 static_cast<std::size_t>(static_cast<unsigned char>(head[at + 1])) << 8;
        };
        const auto pad = [](std::size_t n) { return (n + 3) / 4 * 4; };
        if (!ReadFull(c, pad(u16(6)) + pad(u16(8)), auth)) continue;
        const std::string reply = SetupReply();
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~MuteAfterSetup() {
    ::shutdown(listening_.fd, SHUT_RDWR);
    thread_.join();
    for (int c : clients_) ::close(c);
  }
  MuteAfterSetup(const MuteAfterSetup&) = delete;
  MuteAfterSetup& operator=(const MuteAfterSetup&) = delete;
  const std::string& name() const { return listening_.name; }

 private:
  static std::string SetupReply() {
    std::string b;
    const auto u8 = [&](unsigned v) { b.push_back(static_cast<char>(v)); };
    const auto u16 = [&](unsigned v) { u8(v & 0xff), u8(v >> 8); };
    const auto u32 = [&](unsigned v) { u16(v & 0xffff), u16(v >> 16); };
    u32(0), u32(0x200000), u32(0x1fffff), u32(0);  // release, resource ids, motion buffer
    u16(4), u16(65535), u8(1), u8(1);              // vendor length, request length, screens, formats
    u8(0), u8(0), u8(32), u8(32), u8(8), u8(255), u32(0);
    b += "fake";
    u8(24), u8(32), u8(32), u8(0), u32(0);  // pixmap format
    u32(0x100), u32(0x20), u32(0xffffff), u32(0), u32(0);  // root, colormap, pixels, masks
    u16(640), u16(480), u16(170), u16(127), u16(1), u16(1), u32(0x21);
    u8(0), u8(0), u8(24), u8(1);
    u8(24), u8(0), u16(1), u32(0);  // depth 24, one visual
    u32(0x21), u8(4), u8(8), u16(256), u32(0xff0000), u32(0xff00), u32(0xff), u32(0);
    std::string head;
    head.push_back(1), head.push_back(0), head.push_back(11), head.push_back(0);
    head.push_back(0), head.push_back(0);
    head.push_back(static_cast<char>(b.size() / 4)), head.push_back(0);
    return head + b;
  }

  SilentTcpDisplay listening_;
  std::mutex mu_;
  std::vector<int> clients_;
  std::thread thread_;
};

// A stopped Xvfb: its socket takes connections, nothing answers them. It
// goes on again before it is stopped for good.
struct Paused {
  explicit Paused(const Xvfb& x) : pid(x.pid()) { ::kill(pid, SIGSTOP); }
  ~Paused() { ::kill(pid, SIGCONT); }
  pid_t pid;
};

// A server that takes the connection and then does not answer, before or
// after the connection set-up, ends the capture at its limit with an error
// naming the display, whichever display is asked for; the capture after
// it, on a server that works, gets its picture.
TEST(RemoteCapturerTest, AServerThatDoesNotAnswerEndsTheCaptureAtItsLimit) {
  auto working = Xvfb::Start({"-screen", "0", "640x480x24"});
  ASSERT_NE(working, nullptr);
  auto stopped = Xvfb::Start({"-screen", "0", "640x480x24"});
  ASSERT_NE(stopped, nullptr);
  Paused paused(*stopped);
  SilentTcpDisplay silent;
  ASSERT_GE(silent.fd, 0);
  MuteAfterSetup mute;
  ASSERT_FALSE(mute.name().empty());
  struct Case {
    std::string display;
    std::int64_t index;
  } cases[] = {
      {silent.name, 0},
      {silent.name, 1},
      {stopped->display(), 0},
      {"unix" + stopped->display() + ".0", 0},
      {mute.name(), 0},
  };
  for (const Case& c : cases) {
    const std::string name = c.display + " #" + std::to_string(c.index);
    {
      ScopedEnv display("DISPLAY", c.display);
      const auto start = std::chrono::steady_clock::now();
      auto got = CaptureDisplay(c.index, 10s, 300ms);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(Message(got), fmt::format("capture display {}: X display \"{}\" did not answer within 300ms",
                                          c.index, c.display))
          << name;
      EXPECT_GE(took, 300ms) << name;
      EXPECT_LT(took, 5s) << name;  // a generous bound for a busy machine
    }
    ScopedEnv display("DISPLAY", working->display());
    auto next = RemoteCapturer{}.PNG(0);
    ASSERT_TRUE(next.has_value()) << name << ": " << next.error().Message();
    EXPECT_EQ(next->width, 640) << name;
  }
}

// Request numbers of the core protocol and of MIT-SHM (its minor codes).
constexpr int kGetImage = 73;
constexpr int kShmAttach = 1;
constexpr int kShmGetImage = 4;

// The local socket of display ":n": the file, or the abstract name (a
// NUL, then the file's path) that Xlib tries first.
struct LocalAddress {
  LocalAddress(const std::string& display, bool abstract) {
    const std::string path = "/tmp/.X11-unix/X" + display.substr(1);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&a); }
  sockaddr_un a{};
  socklen_t len = 0;
};

// Connects to display ":n" as Xlib does.
int ConnectLocal(const std::string& display) {
  for (bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const LocalAddress to(display, abstract);
    if (::connect(fd, to.get(), to.len) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A display in front of a real server, on an abstract local socket of its
// own, so that to the server its clients are local and may attach shared
// memory. It passes everything on, recording each request and the segment
// of each MIT-SHM attach; or, as a server that goes silent at the attach,
// it passes nothing from the attach on and keeps the connection open.
class XProxy {
 public:
  enum class Mode { kPass, kSilentAtShmAttach };

  XProxy(const Xvfb& server, Mode mode) : server_(server.display()), mode_(mode) {
    if (Display* dpy = XOpenDisplay(server_.c_str())) {
      int event = 0, error = 0;
      if (!XQueryExtension(dpy, "MIT-SHM", &shm_major_, &event, &error)) shm_major_ = -1;
      XCloseDisplay(dpy);
    }
    // Display numbers far above those Xvfb picks for itself.
    for (int n = 60000; n < 61000 && listening_ < 0; ++n) {
      const std::string name = ":" + std::to_string(n);
      const LocalAddress at(name, true);
      listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::bind(listening_, at.get(), at.len) == 0 && ::listen(listening_, 16) == 0) {
        display_ = name;
      } else {
        ::close(listening_);
        listening_ = -1;
      }
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    accepter_ = std::thread([this] { Accept(); });
  }
  ~XProxy() {
    if (stop_[1] >= 0) ::close(stop_[1]);  // every thread sees the end of the pipe
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : pumps_) t.join();
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (listening_ >= 0) ::close(listening_);
  }
  XProxy(const XProxy&) = delete;
  XProxy& operator=(const XProxy&) = delete;

  bool ok() const { return shm_major_ >= 0 && !display_.empty() && accepter_.joinable(); }
  const std::string& display() const { return display_; }
  // The segments that clients asked the server to attach.
  std::vector<int> Attached() const {
    std::lock_guard lock(mu_);
    return attached_;
  }
  // Whether a client sent request `major` (and `minor`, unless -1); MIT-SHM's
  // major is the server's.
  bool Saw(int major, int minor = -1) const {
    std::lock_guard lock(mu_);
    return std::any_of(requests_.begin(), requests_.end(), [&](const auto& r) {
      return r.first == major && (minor < 0 || r.second == minor);
    });
  }
  int ShmMajor() const { return shm_major_; }

 private:
  void Accept() {
    for (;;) {
      pollfd p[2] = {{listening_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ConnectLocal(server_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  void Pump(int client, int server) {
    std::string pending;  // from the client, not yet a whole request
    bool setup = true;
    bool silent = false;
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents != 0) break;
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || !SendAll(client, buf, static_cast<std::size_t>(n))) break;
      }
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (silent) continue;
        pending.append(buf, static_cast<std::size_t>(n));
        if (!Forward(pending, setup, silent, server)) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  // Passes on the whole requests at the front of `pending` (the connection
  // set-up first), little-endian as our clients send them.
  bool Forward(std::string& pending, bool& setup, bool& silent, int server) {
    const auto u8 = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(pending[i]));
    };
    const auto u16 = [&](std::size_t i) { return u8(i) | u8(i + 1) << 8; };
    const auto u32 = [&](std::size_t i) { return u16(i) | u16(i + 2) << 16; };
    const auto pad = [](std::size_t n) { return (n + 3) / 4 * 4; };
    std::size_t at = 0;
    for (;;) {
      const std::size_t left = pending.size() - at;
      std::size_t size = 0;
      if (setup) {
        if (left < 12) break;
        size = 12 + pad(u16(at + 6)) + pad(u16(at + 8));
      } else {
        if (left < 4) break;
        size = 4 * u16(at + 2);
        if (size == 0) {  // BIG-REQUESTS: the length follows
          if (left < 8) break;
          size = 4 * u32(at + 4);
        }
      }
      if (left < size) break;
      if (!setup) {
        const int major = static_cast<int>(u8(at));
        const int minor = static_cast<int>(u8(at + 1));
        std::lock_guard lock(mu_);
        requests_.emplace_back(major, minor);
        if (major == shm_major_ && minor == kShmAttach) {
          attached_.push_back(static_cast<int>(u32(at + 8)));
          if (mode_ == Mode::kSilentAtShmAttach) {
            silent = true;
            pending.clear();
            return true;
          }
        }
      }
      if (!SendAll(server, pending.data() + at, size)) return false;
      at += size;
      setup = false;
    }
    pending.erase(0, at);
    return true;
  }

  const std::string server_;
  const Mode mode_;
  int shm_major_ = -1;
  int listening_ = -1;
  std::string display_;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::pair<int, int>> requests_;
  std::vector<int> attached_;
  std::thread accepter_;
  std::vector<std::thread> pumps_;  // only the accepter adds to it, before it is joined
};

// Whether SysV segment `id` still exists; it is removed when it does, so
// that a failing run leaves nothing behind.
bool SegmentLeft(int id) {
  shmid_ds ds{};
  if (::shmctl(id, IPC_STAT, &ds) != 0) return false;
  ::shmctl(id, IPC_RMID, nullptr);
  return true;
}

// A capture whose server goes silent at the MIT-SHM attach is killed at its
// limit; the shared-memory segment it made goes with it, even though the
// child never got to remove it.
TEST(RemoteCapturerTest, ACaptureKilledAtTheShmAttachLeavesNoSegment) {
  auto x = Xvfb::Start({"-screen", "0", "640x480x24"});
  ASSERT_NE(x, nullptr);
  XProxy proxy(*x, XProxy::Mode::kSilentAtShmAttach);
  ASSERT_TRUE(proxy.ok());
  ScopedEnv display("DISPLAY", proxy.display());
  // Three captures that reach the attach before their limit; a capture
  // descheduled for all of its limit on a loaded machine does not count.
  for (int tries = 0; proxy.Attached().size() < 3 && tries < 30; ++tries) {
    EXPECT_EQ(Message(CaptureDisplay(0, 10s, 500ms)),
              fmt::format("capture display 0: X display \"{}\" did not answer within 500ms",
                          proxy.display()));
  }
  const std::vector<int> segments = proxy.Attached();
  ASSERT_GE(segments.size(), 3u);
  const auto left = std::count_if(segments.begin(), segments.end(), SegmentLeft);
  EXPECT_EQ(left, 0) << "segments left by " << segments.size() << " killed captures";
}

// The segment is marked for removal before the server attaches it, which
// Linux allows: the server still grabs into it, and the capture never falls
// back to XGetImage.
TEST(RemoteCapturerTest, TheGrabGoesThroughSharedMemory) {
  auto x = Xvfb::Start({"-screen", "0", "640x480x24"});
  ASSERT_NE(x, nullptr);
  Painter painter(x->display(), {{{0, 0, 640, 480}, 0x000000}, {{10, 10, 100, 50}, 0xff0000}});
  ASSERT_TRUE(painter.ok());
  XProxy proxy(*x, XProxy::Mode::kPass);
  ASSERT_TRUE(proxy.ok());
  ScopedEnv display("DISPLAY", proxy.display());
  auto got = RemoteCapturer{}.PNG(0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto img = Decode(got->png);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->At(20, 20), (RGB{255, 0, 0}));
  EXPECT_EQ(img->At(5, 5), (RGB{0, 0, 0}));
  EXPECT_TRUE(proxy.Saw(proxy.ShmMajor(), kShmGetImage));
  EXPECT_FALSE(proxy.Saw(kGetImage));
  const std::vector<int> segments = proxy.Attached();
  EXPECT_EQ(segments.size(), 1u);
  EXPECT_EQ(std::count_if(segments.begin(), segments.end(), SegmentLeft), 0);
}

TEST(RemoteCapturerTest, NoXineramaFallsBackToFfmpegX11grab) {
  auto x = Xvfb::Start(kNoXinerama);
  ASSERT_NE(x, nullptr);
  ScopedEnv display("DISPLAY", x->display());
  {
    auto conn = XConnection::Open();
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE((*conn)->ActiveDisplays().empty());
  }
  Painter painter(x->display(), {{{0, 0, 640, 480}, 0xffffff}});
  ASSERT_TRUE(painter.ok());

  auto got = RemoteCapturer{}.PNG(0);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->display, 0);
  EXPECT_EQ(got->width, 640);
  EXPECT_EQ(got->height, 480);
  auto img = Decode(got->png);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->At(100, 100), (RGB{255, 255, 255}));
}

TEST(RemoteCapturerTest, DisplayNameAndFallbackArguments) {
  for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, ":0"}, {"", ":0"}, {":1", ":1"}}) {
    ScopedEnv display("DISPLAY", value);
    EXPECT_EQ(DisplayName(), want);
  }
  EXPECT_EQ(FallbackArgs(1920, 1080, ":0"),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-f", "x11grab",
                                      "-video_size", "1920x1080", "-i", ":0", "-frames:v", "1",
                                      "-f", "image2pipe", "-vcodec", "png", "pipe:1"}));
}

// A server without Xinerama and a fake ffmpeg first on PATH.
class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = Xvfb::Start(kNoXinerama);
    ASSERT_NE(x_, nullptr);
    display_.emplace("DISPLAY", x_->display());
    path_.emplace("PATH", dir_.path() + ":/usr/bin:/bin");
  }
  // The fake records its arguments, one a line, then runs `body`.
  void FakeFfmpeg(const std::string& body) {
    const std::string path = dir_.Join("ffmpeg");
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << ArgsFile()
                        << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string ArgsFile() const { return dir_.Join("args"); }
  std::vector<std::string> Args() const {
    std::ifstream in(ArgsFile());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Xvfb> x_;
  std::optional<ScopedEnv> display_;
  std::optional<ScopedEnv> path_;
};

TEST_F(FallbackTest, PassesTheRootSizeAndDisplayAndReadsTheHeader) {
  // A real 4x2 PNG, written by ffmpeg's own encoder.
  const std::string fixture = dir_.Join("fixture.png");
  auto made = base::RunProgram(base::Context::Background(),
                               {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-f",
                                "lavfi", "-i", "color=c=red:s=4x2", "-frames:v", "1", fixture});
  ASSERT_TRUE(made.status) << made.err;
  FakeFfmpeg("cat " + fixture);
  auto got = CaptureDisplay(0, 10s);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->width, 4);  // from the PNG header, not the root
  EXPECT_EQ(got->height, 2);
  std::ifstream in(fixture);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(got->png, bytes.str());
  EXPECT_EQ(Args(), FallbackArgs(640, 480, x_->display()));
}

TEST_F(FallbackTest, Failures) {
  const std::string diag(2000, 'e');
  struct Case {
    std::string name;
    std::string body;
    std::int64_t display;
    std::string want;
    bool ran;
  } cases[] = {
      {"only display 0", "exit 0", 1,
       "display 1 is out of range; Xinerama reported no displays and only the primary-display "
       "fallback is available",
       false},
      {"fails", "printf '  " + diag + "' >&2; exit 1", 0,
       "ffmpeg x11grab fallback failed: exit status 1: " + diag.substr(0, 512), true},
      {"hangs", "exec sleep 30", 0,
       "ffmpeg x11grab fallback timed out: context deadline exceeded", true},
      {"not a png", "echo 'this is not a picture'", 0,
       "decode ffmpeg screenshot metadata: png: invalid format: not a PNG file", true},
      {"nothing", "exit 0", 0, "decode ffmpeg screenshot metadata: unexpected EOF", true},
      {"too much", "head -c 20971530 /dev/zero", 0,
       "", true},  // size checked below
  };
  for (const auto& c : cases) {
    std::filesystem::remove(ArgsFile());
    FakeFfmpeg(c.body);
    // Only the hanging fake needs a short limit.
    auto got = CaptureDisplay(c.display, c.name == "hangs" ? 500ms : 20s);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(got.error().Message().starts_with("captured PNG is 2097"))
          << got.error().Message();
      EXPECT_TRUE(got.error().Message().ends_with(" bytes; safety limit is 20971520"))
          << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(ArgsFile()), c.ran) << c.name;
  }
}

TEST_F(FallbackTest, MissingFfmpegAndMissingServer) {
  path_.emplace("PATH", dir_.path());  // holds no ffmpeg
  EXPECT_EQ(Message(CaptureDisplay(0, 500ms)),
            "Xinerama reported no displays and ffmpeg x11grab fallback is unavailable: "
            "exec: \"ffmpeg\": executable file not found in $PATH");
  display_.emplace("DISPLAY", "/nonexistent/pylar:0");
  EXPECT_EQ(Message(CaptureDisplay(0, 500ms)),
            "no active interactive displays found; connect to X display: cannot open display "
            "\"/nonexistent/pylar:0\"");
}

}  // namespace
}  // namespace pylar::screencapture
