// The camera modes that the preview negotiates with `v4l2-ctl`: parsing the
// mode list and the read-back of an applied mode, and choosing the mode
// that comes closest to the wanted size and frame rate.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pylar::manufacturingtest {

struct CameraMode {
  std::string PixelFormat;
  int Width = 0;
  int Height = 0;
  double FPS = 0;

  bool operator==(const CameraMode&) const = default;
};

// The MJPG modes (one per listed frame interval) of the output of
// `v4l2-ctl --list-formats-ext`, in listed order. Other formats are skipped.
std::vector<CameraMode> ParseCameraModes(std::string_view list_formats_ext);

// The mode with the lowest score against the wanted width, height and rate
// (values below 1 mean 1280, 720 and 25), preferring modes within the rate
// ceiling max(F + 1, 1.25 F), and of exactly the wanted size among those;
// the first listed wins a tie. Nothing when `modes` holds no MJPG mode of a
// positive size and rate.
std::optional<CameraMode> SelectCameraMode(const std::vector<CameraMode>& modes, int width,
                                           int height, int frame_rate);

// The mode in the output of `v4l2-ctl --get-fmt-video --get-parm`:
// "incomplete v4l2 mode response" unless size, pixel format and frame rate
// are all there; "parse frame rate: ..." for a rate that is no number.
base::Result<CameraMode> ParseAppliedMode(std::string_view get_fmt_get_parm);

// Fails when the device applied another size or format than was selected;
// the frame rate is not compared.
base::Status CheckAppliedMode(const CameraMode& applied, const CameraMode& selected);

}  // namespace pylar::manufacturingtest
