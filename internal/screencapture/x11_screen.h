// The X11 side of screen capture: the displays that Xinerama reports, a
// rectangle of the root window grabbed through XShm (XGetImage when shared
// memory cannot be used), and the root size from the connection set-up.
//
// Xlib's default error and I/O-error handlers end the process; ours record
// the failure instead, so a display that goes away or refuses a request is
// an ordinary error of the capture. Xlib state is process-wide: an
// XConnection holds one lock for its life, so captures from several threads
// run one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pylar::screencapture {

// The X display to use: DISPLAY, or ":0" when it is unset or empty.
std::string DisplayName();

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct RootSize {
  int width = 0;
  int height = 0;
};

// How the bits of one pixel of an XImage map onto red, green and blue.
struct PixelFormat {
  int bits_per_pixel = 32;  // 8, 16, 24 or 32
  bool msb_first = false;   // byte order of the image (MSBFirst)
  std::uint32_t red_mask = 0xff0000;
  std::uint32_t green_mask = 0x00ff00;
  std::uint32_t blue_mask = 0x0000ff;
};

// Converts one row of `width` pixels in `format` to 8-bit RGB triplets.
// Channels narrower than 8 bits are scaled up to the full range.
void ConvertRow(const PixelFormat& format, const std::uint8_t* src, int width,
                std::uint8_t* rgb);

// One grabbed rectangle, handed to `consume` before the image is released
// (the shared-memory segment lives only for the call). `row(y, rgb)` fills
// `rgb` with row y converted to RGB.
struct GrabbedImage {
  int width = 0;
  int height = 0;
  std::function<void(int y, std::uint8_t* rgb)> row;
};

// One connection to DisplayName(), holding the process-wide Xlib lock for
// its whole life: keep it only for the span of one capture.
class XConnection {
 public:
  // Fails with "cannot open display \":1\"".
  static base::Result<std::unique_ptr<XConnection>> Open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // The displays as Xinerama reports them; empty without Xinerama.
  std::vector<Rect> ActiveDisplays();
  // The default screen's root size, from the connection set-up.
  RootSize Root() const;
  // Grabs `rect` of the root window and calls `consume` with it; returns
  // what `consume` returned. Errors: "X error BadMatch (invalid parameter
  // attributes) in request 73.0", "X connection lost".
  base::Status Grab(const Rect& rect,
                    const std::function<base::Status(const GrabbedImage&)>& consume);

 private:
  struct State;
  explicit XConnection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pylar::screencapture
