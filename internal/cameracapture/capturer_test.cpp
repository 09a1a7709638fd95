#include "internal/cameracapture/capturer.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace pylar::cameracapture {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fake ffmpeg at the configured path: it records its arguments, one a
// line, then runs a shell body.
class CapturerTest : public ::testing::Test {
 protected:
  Config Base() const {
    return Config{.ID = "front",
                  .Device = "/dev/video0",
                  .Width = 1280,
                  .Height = 720,
                  .FrameRate = 30,
                  .WarmupFrames = 0,
                  .Timeout = 10s,
                  .FFmpegPath = dir_.Join("ffmpeg")};
  }
  void Fake(const std::string& body) {
    const std::string path = dir_.Join("ffmpeg");
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                        << ArgsFile() << "\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string ArgsFile() const { return dir_.Join("args"); }
  std::vector<std::string> Args() const {
    std::ifstream in(ArgsFile());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  testutil::TempDir dir_;
};

TEST_F(CapturerTest, TakesOneStillAsPNG) {
  Fake(std::string("cat ") + PYLAR_CAMERA_FIXTURE);
  Capturer capturer(Base());
  const auto before = std::chrono::system_clock::now();
  auto got = capturer.CaptureCamera(base::Context::Background(), "front");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->PNG, ReadFile(PYLAR_CAMERA_FIXTURE));
  EXPECT_EQ(got->Display, 0);
  EXPECT_EQ(got->Width, 8);  // from the PNG, not the configured size
  EXPECT_EQ(got->Height, 6);
  EXPECT_EQ(got->CameraID, "front");
  EXPECT_GE(got->CapturedAt, before);
  EXPECT_LE(got->CapturedAt, std::chrono::system_clock::now());
  EXPECT_EQ(Args(), (std::vector<std::string>{
                        "-hide_banner", "-loglevel", "error", "-f", "v4l2", "-input_format",
                        "mjpeg", "-video_size", "1280x720", "-framerate", "30", "-i",
                        "/dev/video0", "-frames:v", "1", "-f", "image2pipe", "-vcodec", "png",
                        "pipe:1"}));
}

TEST_F(CapturerTest, WarmupFramesSelectTheFirstFrameKept) {
  Config c = Base();
  c.WarmupFrames = 5;
  auto args = CaptureArgs(c);
  std::vector<std::string> want{"-hide_banner", "-loglevel", "error", "-f", "v4l2",
                                "-input_format", "mjpeg", "-video_size", "1280x720",
                                "-framerate", "30", "-i", "/dev/video0", "-vf",
                                "select=gte(n\\,5)", "-frames:v", "1", "-f", "image2pipe",
                                "-vcodec", "png", "pipe:1"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(args[14].size(), std::string("select=gte(n,5)").size() + 1);  // one backslash
}

TEST_F(CapturerTest, Failures) {
  const std::string long_diag(600, 'd');
  struct Case {
    std::string name;
    std::string body;
    std::string camera;
    std::string want;
    bool ran;
  } cases[] = {
      {"other camera", "exit 0", "back", "camera \"back\" is not configured", false},
      {"nothing written", "exit 0", "front", "camera front produced 0 bytes", true},
      {"not a PNG", "echo 'JFIF but not a png at all'", "front",
       "camera front produced invalid PNG: png: invalid format: not a PNG file", true},
      {"fails", "echo '  no such device \n' >&2; exit 1", "front",
       "camera front capture: exit status 1: no such device", true},
      {"fails with long diagnostics", "printf '" + long_diag + "' >&2; exit 1", "front",
       "camera front capture: exit status 1: " + long_diag.substr(0, 500) + "...", true},
      {"killed", "kill -9 $$", "front", "camera front capture: signal: killed: ", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(ArgsFile());
    Fake(c.body);
    auto got = Capturer(Base()).CaptureCamera(base::Context::Background(), c.camera);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(std::filesystem::exists(ArgsFile()), c.ran) << c.name;
  }
}

TEST_F(CapturerTest, AHangingFfmpegIsKilledAtTheTimeout) {
  // Its diagnostics do not matter: the time-out is the reason.
  Fake("echo 'waiting for frames' >&2; sleep 30");
  Config c = Base();
  c.Timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = Capturer(c).CaptureCamera(base::Context::Background(), "front");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "camera front capture timed out after 300ms");
}

TEST_F(CapturerTest, OutputPastTheUploadLimitIsRefused) {
  Fake("head -c 20971530 /dev/zero");
  auto got = Capturer(Base()).CaptureCamera(base::Context::Background(), "front");
  ASSERT_FALSE(got.has_value());
  const std::string msg = got.error().Message();
  EXPECT_TRUE(msg.starts_with("camera front produced 2097")) << msg;
  EXPECT_TRUE(msg.ends_with(" bytes")) << msg;
}

TEST_F(CapturerTest, MissingProgram) {
  Config c = Base();
  c.FFmpegPath = dir_.Join("no-ffmpeg");
  auto got = Capturer(c).CaptureCamera(base::Context::Background(), "front");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "camera front capture: start " + dir_.Join("no-ffmpeg") + ": no such file or directory: ");
}

}  // namespace
}  // namespace pylar::cameracapture
