/*
 * Captures rectangles of the X root screen and hands them to a caller callback as RGB rows.
 * XConnection::Open takes a process-wide mutex that the connection keeps until it is destroyed,
 * installs Xlib's error handlers once and opens the display named by DISPLAY. Grab tries a
 * shared-memory image first and falls back to XGetImage; either way the callback receives a
 * GrabbedImage whose row function converts one scanline with ConvertRow. Xlib failures are
 * recorded in globals by the handlers and read back by Connection::Check after a round trip, so
 * ResetErrors must come before each request whose failure is checked.
 */
#include "internal/screencapture/x11_screen.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xinerama.h>
// Xlib's macros collide with our names.
#undef Status
#undef None

#include "internal/base/quote.h"

namespace pylar::screencapture {
namespace {

// Guards Xlib's process-wide handlers and what they record.
std::mutex g_mu;
// Fields copied from an XErrorEvent: the error code and the request's major and minor codes; code
// 0 means nothing has been recorded.
struct XFailure {
  int code = 0;
  int request = 0;
  int minor = 0;
};
XFailure g_error;       // first protocol error since the last Reset
bool g_io_lost = false;  // the connection broke

int OnXError(Display*, XErrorEvent* e) {
  // Keeps only the first error until ResetErrors sets code back to zero, so later failures do not
  // overwrite the earliest one.
  if (g_error.code == 0) g_error = {e->error_code, e->request_code, e->minor_code};
  return 0;
}

// Called first on a broken connection; the exit handler below runs next
// and, by returning, keeps Xlib from ending the process.
int OnIOError(Display*) {
  g_io_lost = true;
  return 0;
}

// Registered per display in Open.
void OnIOErrorExit(Display*, void*) { g_io_lost = true; }

void InstallHandlers() {
  static std::once_flag once;
  // The handlers are process-wide, so they are installed once no matter how many connections are
  // opened.
  std::call_once(once, [] {
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnIOError);
  });
}

void ResetErrors() {
  // Clears only the protocol error; g_io_lost is cleared only by Open.
  g_error = {};
}

// The connection's Display and the check for recorded failures.
class Connection {
 public:
  explicit Connection(Display* dpy) : dpy_(dpy) {}
  Display* get() const { return dpy_; }

  // The error recorded since the last ResetErrors, after a round trip.
  std::optional<base::Error> Check() const {
    // The round trip makes the server report errors for earlier requests, so OnXError has run
    // before the checks below; it is skipped once the connection is lost.
    if (!g_io_lost) XSync(dpy_, False);
    if (g_io_lost) return base::Error::New("X connection lost");
    if (g_error.code == 0) return std::nullopt;
    char text[256] = {};
    XGetErrorText(dpy_, g_error.code, text, sizeof text);
    // The message reads as the X error text followed by the request as major.minor.
    return base::Errorf("X error {} in request {}.{}", text, g_error.request, g_error.minor);
  }

 private:
  Display* dpy_;
};

PixelFormat FormatOf(const XImage& img) {
  return PixelFormat{.bits_per_pixel = img.bits_per_pixel,
                     .msb_first = img.byte_order == MSBFirst,
                     .red_mask = static_cast<std::uint32_t>(img.red_mask),
                     .green_mask = static_cast<std::uint32_t>(img.green_mask),
                     .blue_mask = static_cast<std::uint32_t>(img.blue_mask)};
}

base::Status Consume(const XImage& img, const std::function<base::Status(const GrabbedImage&)>& consume) {
  const PixelFormat format = FormatOf(img);
  // The row function points into img's pixels and captures format by reference, so it is usable
  // only while consume runs.
  const auto* data = reinterpret_cast<const std::uint8_t*>(img.data);
  const int stride = img.bytes_per_line;
  const int width = img.width;
  return consume(GrabbedImage{
      .width = img.width,
      .height = img.height,
      .row = [&, data, stride, width](int y, std::uint8_t* rgb) {
        // Row y starts y * bytes_per_line bytes in, which may exceed width * bytes per pixel
        // because of padding; for example, with a 7680-byte stride, row 2 starts at 15360.
        ConvertRow(format, data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                   width, rgb);
      }});
}

// Shared memory: the server writes straight into our segment. Nothing when
// the server cannot use it (a remote display, no XShm, a refused attach),
// so that the caller falls back to XGetImage.
std::optional<base::Status> GrabShm(const Connection& conn, const Rect& rect,
                                    const std::function<base::Status(const GrabbedImage&)>& consume) {
  Display* dpy = conn.get();
  if (!XShmQueryExtension(dpy)) return std::nullopt;
  const int screen = DefaultScreen(dpy);
  XShmSegmentInfo info{};
  XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen),
                                static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap,
                                nullptr, &info, static_cast<unsigned>(rect.width),
                                static_cast<unsigned>(rect.height));
  if (img == nullptr) return std::nullopt;
  std::optional<base::Status> result;
  // The segment holds the whole image, bytes_per_line * height bytes.
  info.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) *
                                         static_cast<std::size_t>(img->height),
                        IPC_CREAT | 0600);
  // If shmget fails, result stays empty and Grab falls back to XGetImage.
  if (info.shmid >= 0) {
    void* addr = ::shmat(info.shmid, nullptr, 0);
    // Marked for removal before the server attaches it, which Linux allows:
    // it goes with the last detach, even when this process is killed while
    // the server does not answer.
    ::shmctl(info.shmid, IPC_RMID, nullptr);
    if (addr != reinterpret_cast<void*>(-1)) {
      info.shmaddr = img->data = static_cast<char*>(addr);
      info.readOnly = False;
      ResetErrors();
      // A refused attach shows up as an error in Check, so attached is false and the plain path is
      // tried.
      bool attached = XShmAttach(dpy, &info) != 0 && !conn.Check();
      if (attached) {
        ResetErrors();
        bool got = XShmGetImage(dpy, RootWindow(dpy, screen), img, rect.x, rect.y, AllPlanes) != 0;
        auto err = conn.Check();
        // On a lost connection the loss is returned; a protocol error leaves result empty so that
        // XGetImage retries the grab.
        if (got && !err) {
          result = Consume(*img, consume);
        } else if (g_io_lost) {
          result = base::Fail(*err);
        }
        XShmDetach(dpy, &info);
        // The sync makes the server detach before shmdt unmaps the segment here.
        if (!g_io_lost) XSync(dpy, False);
      }
      ::shmdt(addr);
      // Cleared so that XDestroyImage does not free the shared memory.
      img->data = nullptr;
    }
  }
  XDestroyImage(img);
  return result;
}

base::Status GrabPlain(const Connection& conn, const Rect& rect,
                       const std::function<base::Status(const GrabbedImage&)>& consume) {
  Display* dpy = conn.get();
  ResetErrors();
  XImage* img = XGetImage(dpy, RootWindow(dpy, DefaultScreen(dpy)), rect.x, rect.y,
                          static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height),
                          AllPlanes, ZPixmap);
  auto err = conn.Check();
  // Any recorded error fails the grab, even if an image came back, and that image is freed.
  if (img == nullptr || err) {
    if (img != nullptr) XDestroyImage(img);
    return base::Fail(err ? *err : base::Error::New("X returned no image"));
  }
  auto st = Consume(*img, consume);
  XDestroyImage(img);
  return st;
}

// Counts the trailing zero bits; 0xff00 gives 8 and a zero mask gives 0.
int MaskShift(std::uint32_t mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Counts the contiguous one bits above the shift: 0xff00 gives 8, 0xf800 gives 5 and 0 gives 0.
int MaskBits(std::uint32_t mask) {
  mask >>= MaskShift(mask);
  int bits = 0;
  while ((mask & 1u) != 0) {
    mask >>= 1;
    ++bits;
  }
  return bits;
}

// Extracts one colour channel from a pixel value and scales it to 8 bits.
struct Channel {
  std::uint32_t mask;
  int shift;
  int bits;
  std::uint8_t Of(std::uint32_t pixel) const {
    std::uint32_t v = (pixel & mask) >> shift;
    if (bits == 8) return static_cast<std::uint8_t>(v);
    // Wider channels drop their low bits, so a 10-bit value of 1023 becomes 255.
    if (bits > 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    if (bits == 0) return 0;
    const std::uint32_t max = (1u << bits) - 1;
    // Narrower channels are rescaled with rounding; for 5 bits, 31 gives (7905+15)/31 = 255 and 16
    // gives 4095/31 = 132.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

}  // namespace

std::string DisplayName() {
  const char* d = std::getenv("DISPLAY");
  // Falls back to ":0" when DISPLAY is unset or empty.
  return d != nullptr && *d != '\0' ? d : ":0";
}

// Holding the lock for the connection's lifetime allows only one XConnection at a time; the
// destructor body closes the display before the lock is released.
struct XConnection::State {
  std::unique_lock<std::mutex> lock;
  Connection conn;
};

XConnection::XConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

XConnection::~XConnection() {
  Display* dpy = state_->conn.get();
  // The loss flag is global, and only one connection exists at a time while the lock is held.
  if (g_io_lost) {
    // Closing a broken connection runs libXext's close hooks over
    // half-torn extension state and crashes; its socket is closed and the
    // Display left behind, a small leak on the rare loss of the server.
    ::close(ConnectionNumber(dpy));
    return;
  }
  XCloseDisplay(dpy);
}

base::Result<std::unique_ptr<XConnection>> XConnection::Open() {
  // Blocks until any other XConnection is destroyed.
  std::unique_lock lock(g_mu);
  InstallHandlers();
  // Clears a loss left over from a previous connection.
  g_io_lost = false;
  ResetErrors();
  const std::string name = DisplayName();
  Display* dpy = XOpenDisplay(name.c_str());
  if (dpy == nullptr) return base::Fail(base::Errorf("cannot open display {}", base::Quote(name)));
  XSetIOErrorExitHandler(dpy, OnIOErrorExit, nullptr);
  return std::unique_ptr<XConnection>(
      new XConnection(std::make_unique<State>(State{std::move(lock), Connection(dpy)})));
}

std::vector<Rect> XConnection::ActiveDisplays() {
  Display* dpy = state_->conn.get();
  if (g_io_lost) return {};
  ResetErrors();
  int event_base = 0, error_base = 0;
  // Without Xinerama the list is empty.
  if (!XineramaQueryExtension(dpy, &event_base, &error_base)) return {};
  int n = 0;
  XineramaScreenInfo* screens = XineramaQueryScreens(dpy, &n);
  std::vector<Rect> out;
  for (int i = 0; screens != nullptr && i < n; ++i) {
    out.push_back({screens[i].x_org, screens[i].y_org, screens[i].width, screens[i].height});
  }
  if (screens != nullptr) XFree(screens);
  // Any error during the query discards the collected rectangles.
  if (state_->conn.Check()) return {};
  return out;
}

RootSize XConnection::Root() const {
  Display* dpy = state_->conn.get();
  const int screen = DefaultScreen(dpy);
  // Reads sizes stored on the Display, so no request is sent.
  return RootSize{DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)};
}

base::Status XConnection::Grab(const Rect& rect,
                               const std::function<base::Status(const GrabbedImage&)>& consume) {
  if (rect.width <= 0 || rect.height <= 0) {
    return base::Fail(base::Errorf("empty rectangle {}x{}", rect.width, rect.height));
  }
  if (g_io_lost) return base::Fail(base::Error::New("X connection lost"));
  // GrabShm returns a status only when it got an image or lost the connection.
  if (auto shm = GrabShm(state_->conn, rect, consume)) return *shm;
  return GrabPlain(state_->conn, rect, consume);
}

void ConvertRow(const PixelFormat& format, const std::uint8_t* src, int width,
                std::uint8_t* rgb) {
  // This fast path needs every condition to match exactly; all other formats go through the
  // per-channel path below.
  if (format.bits_per_pixel == 32 && !format.msb_first && format.red_mask == 0xff0000 &&
      format.green_mask == 0xff00 && format.blue_mask == 0xff) {
    // The common case (depth 24 on a little-endian server): B, G, R, pad.
    for (int x = 0; x < width; ++x, src += 4, rgb += 3) {
      rgb[0] = src[2];
      rgb[1] = src[1];
      rgb[2] = src[0];
    }
    return;
  }
  const Channel r{format.red_mask, MaskShift(format.red_mask), MaskBits(format.red_mask)};
  const Channel g{format.green_mask, MaskShift(format.green_mask), MaskBits(format.green_mask)};
  const Channel b{format.blue_mask, MaskShift(format.blue_mask), MaskBits(format.blue_mask)};
  // For example, 24 bits per pixel gives 3 bytes.
  const int bytes = format.bits_per_pixel / 8;
  for (int x = 0; x < width; ++x, src += bytes, rgb += 3) {
    std::uint32_t pixel = 0;
    for (int i = 0; i < bytes; ++i) {
      // Bytes are assembled most significant first; for an LSBFirst 16-bit pixel stored as 0x34
      // 0x12, k reads 0x12 then 0x34, giving 0x1234.
      int k = format.msb_first ? i : bytes - 1 - i;
      pixel = (pixel << 8) | src[k];
    }
    rgb[0] = r.Of(pixel);
    rgb[1] = g.Of(pixel);
    rgb[2] = b.Of(pixel);
  }
}

}  // namespace pylar::screencapture
