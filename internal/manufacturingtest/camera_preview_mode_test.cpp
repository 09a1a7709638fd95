/*
 * Tests the helpers of camera_preview_mode.h against text laid out as `v4l2-ctl` prints it: the
 * mode listing is parsed, modes are chosen from it, and the read-back of an applied mode is parsed
 * and compared with the selected one. Selection and read-back failures are table-driven, with each
 * case named so that a failure shows which expectation broke.
 */
#include "internal/manufacturingtest/camera_preview_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pylar::manufacturingtest {
namespace {

// `v4l2-ctl --list-formats-ext` of a typical USB camera, as it prints it.
constexpr std::string_view kListing = R"(ioctl: VIDIOC_ENUM_FMT
	Type: Video Capture

	[0]: 'YUYV' (YUYV 4:2:2)
		Size: Discrete 1280x720
			Interval: Discrete 0.100s (10.000 fps)
	[1]: 'MJPG' (Motion-JPEG, compressed)
		Size: Discrete 1920x1080
			Interval: Discrete 0.033s (30.000 fps)
		Size: Discrete 1280x720
			Interval: Discrete 0.017s (60.000 fps)
			Interval: Discrete 0.033s (30.000 fps)
		Size: Discrete 640x480
			Interval: Discrete 0.033s (30.000 fps)
			Interval: Discrete 0.000s (0.000 fps)
	[2]: 'H264' (H.264, compressed)
		Size: Discrete 1920x1080
			Interval: Discrete 0.033s (30.000 fps)
)";

// Of the five MJPG intervals in kListing, the 0.000 fps one of 640x480 yields no mode, and the
// YUYV and H264 sections are skipped, so four modes remain in listed order.
TEST(CameraModeTest, ParsesOnlyMjpgModesWithPositiveRates) {
  const std::vector<CameraMode> want = {
      {"MJPG", 1920, 1080, 30},
      {"MJPG", 1280, 720, 60},
      {"MJPG", 1280, 720, 30},
      {"MJPG", 640, 480, 30},
  };
  EXPECT_EQ(ParseCameraModes(kListing), want);
  EXPECT_TRUE(ParseCameraModes("").empty());
  // A rate line before any size of the format adds nothing.
  EXPECT_TRUE(ParseCameraModes("[0]: 'MJPG'\n (30.000 fps)\n").empty());
  // A new format line clears the size.
  EXPECT_TRUE(
      ParseCameraModes("[0]: 'MJPG'\nSize: Discrete 640x480\n[1]: 'MJPG'\n(30.000 fps)\n").empty());
}

// Builds MJPG modes from (width, height, rate) triples so that each case lists only its numbers.
std::vector<CameraMode> Mjpg(std::initializer_list<std::tuple<int, int, double>> modes) {
  std::vector<CameraMode> out;
  for (auto [w, h, f] : modes) out.push_back({"MJPG", w, h, f});
  return out;
}

// Worked ceilings: a wanted 25 fps gives max(26, 31.25) = 31.25, so 30 fps modes are within it and
// 60 is not; a wanted 2 fps gives max(3, 2.5) = 3, so the 3 fps mode is within it. In the aspect
// case, 1024x768 (786432 pixels) is closer in area to 1280x720 (921600) than 960x540 (518400) is,
// yet the 16:9 mode is expected to win.
TEST(CameraModeTest, SelectsByCeilingSizeAndScore) {
  struct Case {
    const char* name;
    std::vector<CameraMode> modes;
    int w, h, f;
    std::optional<CameraMode> want;
  };
  const std::vector<Case> cases = {
      {"exact size within the ceiling of 31.25",
       Mjpg({{1920, 1080, 30}, {1280, 720, 30}, {640, 480, 30}}), 1280, 720, 25,
       CameraMode{"MJPG", 1280, 720, 30}},
      {"the rate ceiling outranks the exact size", Mjpg({{1280, 720, 60}, {640, 480, 30}}), 1280,
       720, 25, CameraMode{"MJPG", 640, 480, 30}},
      {"any rate when nothing is within the ceiling", Mjpg({{1280, 720, 60}}), 1280, 720, 25,
       CameraMode{"MJPG", 1280, 720, 60}},
      {"values below 1 mean 1280x720 at 25", Mjpg({{640, 480, 25}, {1280, 720, 25}}), 0, -1, 0,
       CameraMode{"MJPG", 1280, 720, 25}},
      {"closer rate wins at the same size", Mjpg({{1280, 720, 15}, {1280, 720, 24}}), 1280, 720,
       25, CameraMode{"MJPG", 1280, 720, 24}},
      {"same aspect beats a closer area", Mjpg({{1024, 768, 25}, {960, 540, 25}}), 1280, 720, 25,
       CameraMode{"MJPG", 960, 540, 25}},
      {"ceiling of F + 1 for low rates", Mjpg({{1280, 720, 3}, {640, 360, 2}}), 1280, 720, 2,
       CameraMode{"MJPG", 1280, 720, 3}},
      {"first listed wins a tie", Mjpg({{1280, 720, 24}, {1280, 720, 26}}), 1280, 720, 25,
       CameraMode{"MJPG", 1280, 720, 24}},
      {"no MJPG mode", {{"YUYV", 1280, 720, 30}}, 1280, 720, 25, std::nullopt},
      {"zero sizes are no modes", Mjpg({{0, 720, 30}, {1280, 0, 30}}), 1280, 720, 25,
       std::nullopt},
      {"nothing listed", {}, 1280, 720, 25, std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the case name labels which expectation failed.
    EXPECT_EQ(SelectCameraMode(c.modes, c.w, c.h, c.f), c.want) << c.name;
  }
}

// `v4l2-ctl --set-fmt-video=... --get-fmt-video --get-parm`, as it prints it.
constexpr std::string_view kApplied = R"(Format Video Capture:
	Width/Height      : 1280/720
	Pixel Format      : 'MJPG' (Motion-JPEG)
	Field             : None
	Bytes per Line    : 0
	Size Image        : 1843200
	Colorspace        : sRGB
	Transfer Function : Default (maps to sRGB)
	YCbCr/HSV Encoding: Default (maps to ITU-R 601)
	Quantization      : Default (maps to Full Range)
	Flags             : 
Streaming Parameters Video Capture:
	Capabilities     : timeperframe
	Frames per second: 30.000 (30/1)
	Read buffers     : 0
)";

TEST(CameraModeTest, ReadsBackTheAppliedMode) {
  // The fixture's other lines, such as Field and Colorspace, must not disturb the three fields
  // that are read.
  auto got = ParseAppliedMode(kApplied);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (CameraMode{"MJPG", 1280, 720, 30}));

  struct Bad {
    std::string text;
    std::string want;
  };
  // Each of the first three texts lacks exactly one of size, pixel format and frame rate; the last
  // has all three but a rate that is not a number, which is quoted in the message.
  const std::vector<Bad> bad = {
      {"Width/Height : 1280/720\nPixel Format : 'MJPG'\n", "incomplete v4l2 mode response"},
      {"Pixel Format : 'MJPG'\nFrames per second: 30.000\n", "incomplete v4l2 mode response"},
      {"Width/Height : 1280/720\nFrames per second: 30.000\n", "incomplete v4l2 mode response"},
      {"Width/Height : 1280/720\nPixel Format : 'MJPG'\nFrames per second: 1.2.3\n",
       "parse frame rate: invalid number \"1.2.3\""},
  };
  for (const auto& b : bad) {
    auto r = ParseAppliedMode(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.want) << b.text;
  }
}

TEST(CameraModeTest, AppliedModeMustMatchSizeAndFormatButNotRate) {
  const CameraMode selected{"MJPG", 1280, 720, 30};
  // A 15 fps read-back passes against a selected 30 fps, because the rate is not compared.
  EXPECT_TRUE(CheckAppliedMode({"MJPG", 1280, 720, 15}, selected));
  auto r = CheckAppliedMode({"MJPG", 640, 480, 30}, selected);
  ASSERT_FALSE(r);
  // The message names the applied mode first and the selected one second, with rates printed to
  // three decimals.
  EXPECT_EQ(r.error().Message(),
            "v4l2 camera applied 640x480 MJPG 30.000 fps, requested negotiated mode 1280x720 MJPG "
            "30.000 fps");
  // A pixel format mismatch alone fails, even when the size matches.
  EXPECT_FALSE(CheckAppliedMode({"YUYV", 1280, 720, 30}, selected));
}

}  // namespace
}  // namespace pylar::manufacturingtest
