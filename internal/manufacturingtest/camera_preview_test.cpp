#include "internal/manufacturingtest/camera_preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "internal/base/atomic_file.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/config/config.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/thread_limit.h"

namespace pylar::manufacturingtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Context;
using base::Received;
using Clock = std::chrono::steady_clock;

// The fakes are shell scripts: on a loaded two-core machine each start of
// one can take a good part of a second.
bool Eventually(const std::function<bool()>& pred) { return testutil::Eventually(pred, 30s); }

// The layout of `v4l2-ctl --list-formats-ext` for a camera with three MJPG
// sizes at 30 fps.
constexpr std::string_view kFormats = R"(ioctl: VIDIOC_ENUM_FMT
	Type: Video Capture

	[0]: 'MJPG' (Motion-JPEG, compressed)
		Size: Discrete 1920x1080
			Interval: Discrete 0.033s (30.000 fps)
		Size: Discrete 1280x720
			Interval: Discrete 0.033s (30.000 fps)
		Size: Discrete 640x480
			Interval: Discrete 0.033s (30.000 fps)
	[1]: 'YUYV' (YUYV 4:2:2)
		Size: Discrete 1280x720
			Interval: Discrete 0.100s (10.000 fps)
)";

std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

void Write(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

bool IsJpeg(std::string_view s) {
  return s.size() > 4 && s.substr(0, 2) == "\xFF\xD8" && s.substr(s.size() - 2) == "\xFF\xD9";
}

// Real MJPEG frames made once per test program with the installed ffmpeg.
class Frames {
 public:
  static const Frames& Get() {
    static Frames f;
    return f;
  }
  std::string stream;  // ten 64x48 frames back to back
  std::string still;   // one frame

 private:
  Frames() {
    for (auto [count, out] : {std::pair{"10", &stream}, std::pair{"1", &still}}) {
      const std::string path = dir_.Join("out.mjpeg");
      auto p = base::Process::Start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                     "-i", "testsrc=size=64x48:rate=5", "-frames:v", count, "-f",
                                     "mjpeg", "-y", path});
      if (p) (void)(*p)->Wait();
      *out = Read(path);
    }
  }
  testutil::TempDir dir_;
};

class CameraPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& frames = Frames::Get();
    ASSERT_TRUE(IsJpeg(frames.still)) << "ffmpeg made no test frame";
    bin_ = tmp_.Join("bin");
    fs::create_directories(bin_);
    for (auto [from, to] : {std::pair{"fake-v4l2-ctl", "v4l2-ctl"}, std::pair{"fake-ffmpeg", "ffmpeg"}}) {
      fs::copy_file(fs::path(PYLAR_CAMERA_TESTDATA) / from, fs::path(bin_) / to);
    }
    Set("stream.mjpeg", frames.stream);
    Set("frame.jpg", frames.still);
    Set("formats", kFormats);
    // The fakes, then only the tools they use: a v4l2-ctl installed on the
    // machine must not stand in for a fake that a test has taken away.
    const std::string tools = tmp_.Join("tools");
    fs::create_directories(tools);
    for (const char* tool : {"cat", "cp", "dirname", "head", "sleep", "touch", "tr"}) {
      auto found = base::LookPath(tool);
      ASSERT_TRUE(found) << tool;
      fs::create_symlink(*found, fs::path(tools) / tool);
    }
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    test_path_ = bin_ + ":" + tools;
    ::setenv("PATH", test_path_.c_str(), 1);

    cam_.Config = {.FFmpegPath = bin_ + "/ffmpeg",
                   .Device = "/dev/video7",
                   .Width = 1280,
                   .Height = 720,
                   .FrameRate = 25,
                   .WarmupFrames = 0,
                   .Timeout = 5s};
    cam_.Logger = base::Logger(log_, {.level = base::LogLevel::kDebug});
    cam_.Timing.StillInterval = 50ms;
    cam_.Timing.RetryDelay = 20ms;
    cam_.Timing.StopGrace = 300ms;
    cam_.Timing.StopWait = 5s;
    cam_.Timing.WarnEvery = 0s;  // every failure is logged unless a test says otherwise
    dir_ = tmp_.Join("photos");
  }
  void TearDown() override {
    EXPECT_TRUE(cam_.Stop());
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  void Set(const std::string& name, std::string_view content) { Write(bin_ + "/" + name, content); }

  // The recorded argument lists of the fake's calls.
  std::vector<std::vector<std::string>> Calls(const std::string& file = "calls") const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(Read(bin_ + "/" + file));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> args;
      std::istringstream fields(line);
      for (std::string a; std::getline(fields, a, '\t');) args.push_back(a);
      out.push_back(args);
    }
    return out;
  }
  std::vector<std::vector<std::string>> StreamCalls() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : Calls()) {
      if (!c.empty() && c.back() == "--stream-to=-") out.push_back(c);
    }
    return out;
  }

  base::Receiver<std::string> Start(int keep = 3) {
    auto r = cam_.Start(Context::Background(), dir_, keep);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::Receiver<std::string>();
  }

  // The next announced still, or "" after a generous wait.
  static std::string NextStill(const base::Receiver<std::string>& paths) {
    std::string p;
    if (paths.Receive(p, Context::Background(), Clock::now() + 30s) != Received::kValue) return "";
    return p;
  }

  bool Logged(std::string_view text) const { return log_->Text().find(text) != std::string::npos; }
  int CountLogged(std::string_view text) const {
    int n = 0;
    for (const auto& l : log_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string LastError() const {
    auto e = cam_.LastError();
    return e ? e->Message() : "";
  }

  testutil::TempDir tmp_;
  std::string bin_;
  std::string dir_;
  std::string old_path_;
  std::string test_path_;
  std::shared_ptr<base::MemoryLogWriter> log_ = std::make_shared<base::MemoryLogWriter>();
  // What a test's clock and reset hooks use: the preview's thread may use
  // them until TearDown stops it, after the test body's locals are gone.
  std::atomic<std::int64_t> now_{0};
  std::atomic<int> resets_{0};
  std::string reset_device_;
  FFmpegCamera cam_;
};

TEST_F(CameraPreviewTest, StartRefusesBadKeepAndSecondStartAndMakesTheDirectory) {
  auto bad = cam_.Start(Context::Background(), dir_, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "camera preview keep must be at least 1, got 0");
  EXPECT_FALSE(fs::exists(dir_));

  EXPECT_TRUE(cam_.Stop());  // not started: nothing to do
  dir_ = tmp_.Join("a/b/photos");
  auto paths = Start();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0027, 0u);  // 0750, or less through the umask
  auto again = cam_.Start(Context::Background(), dir_, 3);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "camera preview already running");
  EXPECT_TRUE(cam_.Stop());
  // Stopped, the channel closes and a new start is accepted.
  std::string p;
  while (paths.Receive(p) == Received::kValue) {
  }
  auto restarted = cam_.Start(Context::Background(), dir_, 3);
  EXPECT_TRUE(restarted);

  Write(tmp_.Join("file"), "x");
  EXPECT_TRUE(cam_.Stop());
  auto blocked = cam_.Start(Context::Background(), tmp_.Join("file/photos"), 3);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Message().find("mkdir "), std::string::npos) << blocked.error().Message();
}

TEST_F(CameraPreviewTest, StreamsTheNegotiatedModeAndPublishesRealFrames) {
  auto paths = Start();
  const std::string first = NextStill(paths);
  ASSERT_EQ(first, dir_ + "/camera-00.jpg");
  const std::string still = Read(first);
  EXPECT_TRUE(IsJpeg(still));
  EXPECT_NE(Frames::Get().stream.find(still), std::string::npos) << "not one of the streamed frames";

  const std::vector<std::vector<std::string>> want = {
      {"--device", "/dev/video7", "--list-formats-ext"},
      {"--device", "/dev/video7", "--set-fmt-video=width=1280,height=720,pixelformat=MJPG",
       "--get-fmt-video", "--get-parm"},
      {"--device", "/dev/video7", "--set-fmt-video=width=1280,height=720,pixelformat=MJPG",
       "--stream-mmap=4", "--stream-to=-"},
  };
  auto calls = Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector(calls.begin(), calls.begin() + 3), want);
  EXPECT_TRUE(Logged("camera preview mode selected"));
  EXPECT_TRUE(Logged("width=1280 height=720 fps=30 pixel_format=MJPG"));
  EXPECT_EQ(LastError(), "");

  // Stills keep coming from the one stream, and no temporary file stays.
  EXPECT_EQ(NextStill(paths), dir_ + "/camera-01.jpg");
  EXPECT_EQ(NextStill(paths), dir_ + "/camera-02.jpg");
  EXPECT_EQ(NextStill(paths), dir_ + "/camera-00.jpg");
  EXPECT_EQ(StreamCalls().size(), 1u);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find(".capture.jpg"), std::string::npos) << e.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CameraPreviewTest, KeepOneAlwaysWritesCounterZero) {
  auto paths = Start(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NextStill(paths), dir_ + "/camera-00.jpg");
}

TEST_F(CameraPreviewTest, PublishesAtMostOneStillPerInterval) {
  auto& now = now_;
  cam_.Timing.StillInterval = 1s;
  cam_.Timing.Now = [&] { return Clock::time_point(std::chrono::nanoseconds(now.load())); };
  auto paths = Start();
  EXPECT_EQ(NextStill(paths), dir_ + "/camera-00.jpg");  // the first at once
  // The fake streams a frame every few milliseconds; none is published
  // while the clock stands still.
  std::string p;
  EXPECT_EQ(paths.Receive(p, Context::Background(), Clock::now() + 300ms), Received::kTimeout);
  now += std::chrono::nanoseconds(999ms).count();
  EXPECT_EQ(paths.Receive(p, Context::Background(), Clock::now() + 200ms), Received::kTimeout);
  now += std::chrono::nanoseconds(1ms).count();
  EXPECT_EQ(NextStill(paths), dir_ + "/camera-01.jpg");
}

TEST_F(CameraPreviewTest, StallStopsTheStreamAndResetsAtMostEvery30Seconds) {
  Set("stream", "stall");
  cam_.Config.Timeout = 200ms;
  auto& now = now_;
  cam_.Timing.Now = [&] { return Clock::time_point(std::chrono::nanoseconds(now.load())); };
  auto& resets = resets_;
  auto& reset_device = reset_device_;
  cam_.ResetDevice = [&](const Context& ctx, const std::string& device) -> base::Status {
    reset_device = device;
    EXPECT_TRUE(ctx.Deadline().has_value());
    ++resets;
    return {};
  };
  auto paths = Start();
  ASSERT_TRUE(Eventually([&] { return StreamCalls().size() >= 3; }));
  EXPECT_EQ(resets.load(), 1);  // the later stalls fall within 30 s of it
  EXPECT_EQ(reset_device, "/dev/video7");
  EXPECT_TRUE(Logged("v4l2 preview produced no frame for 200ms"));
  EXPECT_TRUE(Logged("msg=\"stalled camera reset; reopening preview\" device=/dev/video7"));

  now += std::chrono::nanoseconds(30s).count();
  ASSERT_TRUE(Eventually([&] { return resets.load() == 2; }));
  const auto streams = StreamCalls().size();
  ASSERT_TRUE(Eventually([&] { return StreamCalls().size() >= streams + 2; }));
  EXPECT_EQ(resets.load(), 2);
}

TEST_F(CameraPreviewTest, FailedResetIsReportedAndTheStreamComesBack) {
  Set("stream", "stall-once");
  // Long enough for a loaded machine to start the second stream in time.
  cam_.Config.Timeout = 1s;
  cam_.ResetDevice = [](const Context&, const std::string&) -> base::Status {
    return base::Fail(base::Error::New("helper unavailable"));
  };
  auto paths = Start();
  ASSERT_TRUE(Eventually([&] { return Logged("reset stalled camera: helper unavailable"); }));
  // The stream after the stall delivers again, which ends the run of failures.
  ASSERT_TRUE(Eventually([&] { return Logged("camera preview capture recovered"); }));
  // The stall and the failed reset at least (a loaded machine may stall more).
  const std::string text = log_->Text();
  const auto at = text.find("after_failures=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::atoi(text.c_str() + at + 15), 2) << text;
  EXPECT_EQ(LastError(), "");
}

// The warnings of a run of failures are thinned out; a failed reset is not
// among them: each one is logged.
TEST_F(CameraPreviewTest, EveryFailedResetIsLoggedWhateverTheWarningPace) {
  Set("stream", "stall");
  cam_.Config.Timeout = 200ms;
  cam_.Timing.WarnEvery = 1min;
  auto& now = now_;
  cam_.Timing.Now = [&] { return Clock::time_point(std::chrono::nanoseconds(now.load())); };
  auto& resets = resets_;
  cam_.ResetDevice = [&](const Context&, const std::string&) -> base::Status {
    ++resets;
    return base::Fail(base::Error::New("helper unavailable"));
  };
  const std::string reset_line =
      "level=WARN msg=\"camera preview capture failed; retrying\" err=\"reset stalled camera: helper unavailable\"";
  auto paths = Start();
  // It follows the stall's own warning at once, well within the minute.
  ASSERT_TRUE(Eventually([&] { return CountLogged(reset_line) == 1; })) << log_->Text();
  // Later stalls within 30 s reset nothing.
  ASSERT_TRUE(Eventually([&] { return StreamCalls().size() >= 3; }));
  EXPECT_EQ(resets.load(), 1);
  EXPECT_EQ(CountLogged(reset_line), 1);

  now += std::chrono::nanoseconds(30s).count();
  ASSERT_TRUE(Eventually([&] { return CountLogged(reset_line) == 2; })) << log_->Text();
  EXPECT_EQ(resets.load(), 2);
  EXPECT_EQ(LastError(), "reset stalled camera: helper unavailable");
}

TEST_F(CameraPreviewTest, StreamFailuresAreReportedAndRetried) {
  struct Case {
    const char* stream;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exit", "v4l2 preview stopped: exit status 3: device went away"},
      {"huge", "read v4l2 MJPEG stream: JPEG frame exceeds 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    Set("stream", c.stream);
    ::unlink((bin_ + "/calls").c_str());
    auto paths = Start();
    EXPECT_TRUE(Eventually([&] { return Logged(c.want); })) << log_->Text();
    // Retried after the delay, renegotiating each time.
    EXPECT_TRUE(Eventually([&] { return StreamCalls().size() >= 2; }));
    int listings = 0;
    for (auto& call : Calls()) listings += call.back() == "--list-formats-ext";
    EXPECT_GE(listings, 2);
    EXPECT_TRUE(cam_.Stop());
  }
}

TEST_F(CameraPreviewTest, JunkBeforeTheFirstFrameIsSkipped) {
  Set("stream", "junk");
  auto paths = Start();
  const std::string still = Read(NextStill(paths));
  EXPECT_TRUE(IsJpeg(still));
  EXPECT_TRUE(Frames::Get().stream.starts_with(still)) << "the first frame after the junk";
}

TEST_F(CameraPreviewTest, NegotiationFailuresAreReportedEverySecond) {
  struct Case {
    const char* name;
    std::string formats;
    std::string formats_rc;
    std::string applied;
    std::string want;
  };
  const std::string applied_640 =
      "\tWidth/Height      : 640/480\n\tPixel Format      : 'MJPG' (Motion-JPEG)\n"
      "\tFrames per second: 30.000 (30/1)\n";
  const std::vector<Case> cases = {
      {"no MJPG", "\t[0]: 'YUYV' (YUYV 4:2:2)\n\t\tSize: Discrete 1280x720\n\t\t\t(10.000 fps)\n",
       "0", "", "camera exposes no MJPG capture modes"},
      {"listing fails", "  Cannot open device /dev/video7  \n", "2", "",
       "list v4l2 camera modes: exit status 2: Cannot open device /dev/video7"},
      {"other size applied", std::string(kFormats), "0", applied_640,
       "v4l2 camera applied 640x480 MJPG 30.000 fps, requested negotiated mode 1280x720 MJPG "
       "30.000 fps"},
      {"incomplete read-back", std::string(kFormats), "0", "Width/Height : 1280/720\n",
       "verify v4l2 camera mode: incomplete v4l2 mode response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set("formats", c.formats);
    Set("formats.rc", c.formats_rc);
    if (c.applied.empty()) {
      ::unlink((bin_ + "/applied").c_str());
    } else {
      Set("applied", c.applied);
    }
    ::unlink((bin_ + "/calls").c_str());
    auto paths = Start();
    EXPECT_TRUE(Eventually([&] { return LastError() == c.want; })) << LastError();
    EXPECT_TRUE(Eventually([&] { return CountLogged(c.want) >= 2; }));  // tried again
    EXPECT_TRUE(StreamCalls().empty());
    EXPECT_TRUE(cam_.Stop());
  }
}

TEST_F(CameraPreviewTest, WarnsOnFirstFailureThenOncePerMinuteAndLogsRecoveryOnce) {
  Set("formats", "");
  auto& now = now_;
  cam_.Timing.Now = [&] { return Clock::time_point(std::chrono::nanoseconds(now.load())); };
  cam_.Timing.WarnEvery = 1min;
  const std::string warn = "camera preview capture failed; retrying";
  auto paths = Start();
  ASSERT_TRUE(Eventually([&] { return Calls().size() >= 5; }));
  EXPECT_EQ(CountLogged(warn), 1);
  now += std::chrono::nanoseconds(59s).count();
  auto calls = Calls().size();
  ASSERT_TRUE(Eventually([&] { return Calls().size() >= calls + 3; }));
  EXPECT_EQ(CountLogged(warn), 1);
  now += std::chrono::nanoseconds(1s).count();
  ASSERT_TRUE(Eventually([&] { return CountLogged(warn) == 2; }));

  Set("formats", kFormats);
  EXPECT_NE(NextStill(paths), "");
  EXPECT_EQ(CountLogged("camera preview capture recovered"), 1);
  EXPECT_EQ(LastError(), "");
  now += std::chrono::nanoseconds(1s).count();  // the next still is due
  EXPECT_EQ(NextStill(paths), dir_ + "/camera-01.jpg");
  EXPECT_EQ(CountLogged("camera preview capture recovered"), 1);
  EXPECT_EQ(CountLogged(warn), 2);
}

TEST_F(CameraPreviewTest, NonPositiveTimeoutUsesTheConfigurationDefault) {
  EXPECT_EQ(kDefaultCameraTimeout, config::CameraConfig{}.Timeout.D());
  cam_.Config.Timeout = 0s;
  auto paths = Start();
  for (int i = 0; i < 3; ++i) EXPECT_NE(NextStill(paths), "");
  EXPECT_EQ(StreamCalls().size(), 1u) << log_->Text();
  EXPECT_FALSE(Logged("produced no frame"));
}

TEST_F(CameraPreviewTest, StopInterruptsTheStreamAndKillsItAfterTheGrace) {
  struct Case {
    std::string mode;
    base::Duration grace, wait;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"stall", 30s, 10s, true},            // ends on the interrupt
      {"ignore-int", 300ms, 10s, true},     // killed after the grace
      {"ignore-int", 2s, 300ms, false},     // Stop gives up first
  };
  for (const auto& [mode, grace, wait, want_ok] : cases) {
    SCOPED_TRACE(mode);
    Set("stream", mode);
    cam_.Timing.StopGrace = grace;
    cam_.Timing.StopWait = wait;
    auto paths = Start();
    ASSERT_NE(NextStill(paths), "");
    const auto t0 = Clock::now();
    auto st = cam_.Stop();
    EXPECT_EQ(bool(st), want_ok) << (st ? "" : st.error().Message());
    if (!st) {
      EXPECT_EQ(st.error().Message(), "camera preview did not stop");
    }
    if (mode == "ignore-int" && want_ok) {
      EXPECT_GE(Clock::now() - t0, grace);
    }
    // The channel closes once the stream's process is gone.
    std::string p;
    while (paths.Receive(p, Context::Background(), Clock::now() + 30s) == Received::kValue) {
    }
    EXPECT_EQ(paths.Receive(p, Context::Background(), Clock::now() + 30s), Received::kClosed);
  }
}

// A stream that neither the interrupt nor the kill ends, as a v4l2-ctl
// stuck in the kernel on a wedged camera; here the kill is a signal that
// the fake ignores. The preview ends at the kill's bound and leaves the
// process to the background reaper, which reaps it once it ends; no thread
// of the preview stays behind waiting for it.
TEST_F(CameraPreviewTest, StreamThatOutlivesItsKillIsLeftToEndInTheBackground) {
  Set("stream", "ignore-int");
  cam_.Timing.StopGrace = 100ms;
  cam_.Timing.KillWait = 300ms;
  cam_.Timing.KillSignal = SIGCONT;
  cam_.Timing.StopWait = 30s;
  const int threads = testutil::SettledThreadCount();
  auto paths = Start();
  ASSERT_NE(NextStill(paths), "");
  auto st = cam_.Stop();
  EXPECT_TRUE(st) << st.error().Message();
  std::string p;
  while (paths.Receive(p, Context::Background(), Clock::now() + 30s) == Received::kValue) {
  }
  EXPECT_EQ(paths.Receive(p, Context::Background(), Clock::now() + 30s), Received::kClosed);
  EXPECT_TRUE(Logged("v4l2 preview did not end after SIGKILL; left to end in the background")) << log_->Text();
  const pid_t pid = std::atoi(Read(bin_ + "/stream.pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the stream still runs";
  // Besides the test's own, what may stay is one thread each for the whole
  // process: the contexts' deadline timer and the background reaper.
  EXPECT_TRUE(Eventually([&] { return testutil::ThreadCount() <= threads + 2; }))
      << testutil::ThreadCount() << " threads, " << threads << " before the start";
  ::kill(-pid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "not reaped";
}

TEST_F(CameraPreviewTest, EndOfTheStartContextEndsTheTaskButKeepsItRunningUntilStop) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto r = cam_.Start(ctx, dir_, 2);
  ASSERT_TRUE(r);
  EXPECT_NE(NextStill(*r), "");
  cancel();
  std::string p;
  while (r->Receive(p, Context::Background(), Clock::now() + 30s) == Received::kValue) {
  }
  auto again = cam_.Start(Context::Background(), dir_, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "camera preview already running");
  EXPECT_TRUE(cam_.Stop());
  EXPECT_EQ(LastError(), "");  // the end of the context is no failure
}

// A v4l2-ctl that starts no process of its own, since a thread limit counts
// processes too: one mode at 30 fps, and a stream of one small frame that
// then waits on a pipe nobody writes.
constexpr std::string_view kBuiltinOnlyV4L2Ctl = R"(#!/bin/bash
case " $* " in
  *" --list-formats-ext "*)
    printf "\t[0]: 'MJPG' (Motion-JPEG)\n\t\tSize: Discrete 1280x720\n\t\t\t(30.000 fps)\n" ;;
  *" --get-fmt-video "*)
    printf "Width/Height : 1280/720\nPixel Format : 'MJPG'\nFrames per second: 30.000\n" ;;
  *)
    printf '\xff\xd8\x01\xff\xd9'
    read -r -t 1000 <>"${0%/*}/idle" ;;
esac
)";

class CameraPreviewDeathTest : public CameraPreviewTest {
 protected:
  // Under a thread limit that leaves `allowed` threads beside the child's
  // own: 0 when the preview reports `want` and stops; otherwise 1 and the
  // reason on standard error.
  int RunWithRefusedThreads(int allowed, const std::string& want) {
    auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "%d: %s\n", allowed, why.c_str());
      return 1;
    };
    Set("v4l2-ctl", kBuiltinOnlyV4L2Ctl);
    if (::mkfifo((bin_ + "/idle").c_str(), 0666) != 0) return fail("no fifo");
    // The deadline timer's thread is started now, so that it is not counted.
    auto timer = base::WithTimeout(Context::Background(), 1h);
    if (::chmod(tmp_.path().c_str(), 0777) != 0 || ::chmod(bin_.c_str(), 0777) != 0 ||
        !testutil::LimitThreadsToMore(allowed)) {
      return fail("no limit");
    }
    auto r = cam_.Start(Context::Background(), dir_, 3);
    if (allowed == 0) {
      // Nothing started: a later start meets the same refusal, not a
      // preview that counts as running.
      if (r) return fail("started");
      if (r.error().Message() != want) return fail(r.error().Message());
      auto again = cam_.Start(Context::Background(), dir_, 3);
      if (again || again.error().Message() != want) return fail("a second start was not refused alike");
      if (!cam_.Stop()) return fail("stop failed");
      return 0;
    }
    if (!r) return fail(r.error().Message());
    if (!Eventually([&] { return LastError() == want; })) return fail(LastError());
    if (!cam_.Stop()) return fail("did not stop");
    std::string p;
    while (r->Receive(p, Context::Background(), Clock::now() + 30s) == Received::kValue) {
    }
    return 0;
  }
};

// The preview's task, and a stream's reader and exit waiter, refused in
// turn: the start or the stream fails with the message and is retried; no
// abort, no preview left running.
TEST_F(CameraPreviewDeathTest, RefusedThreadsFailTheStartOrTheStream) {
  if (!testutil::CanLimitThreads()) GTEST_SKIP() << "needs root to run as a limited user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string refused = "start thread: resource temporarily unavailable";
  // The task, then one child at a time (mode listing, mode setting, the
  // stream), then the stream's reader and its exit waiter.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "start camera preview: " + refused},
      {2, "start v4l2 preview: " + refused},
      {3, "start v4l2 preview: " + refused},
  };
  for (const auto& [allowed, want] : cases) {
    SCOPED_TRACE(allowed);
    EXPECT_EXIT(std::_Exit(RunWithRefusedThreads(allowed, want)), ::testing::ExitedWithCode(0), "");
  }
}

// Snapshot mode: a device outside /dev/video, or no v4l2-ctl at start.
class CameraSnapshotTest : public CameraPreviewTest {
 protected:
  void SetUp() override {
    CameraPreviewTest::SetUp();
    cam_.Config.Device = tmp_.Join("camera");
    cam_.Config.Width = 320;
    cam_.Config.Height = 240;
    cam_.Config.FrameRate = 15;
  }
};

TEST_F(CameraSnapshotTest, FFmpegSnapshotArgumentsAndStill) {
  for (int warmup : {3, 0}) {
    SCOPED_TRACE(warmup);
    cam_.Config.WarmupFrames = warmup;
    ::unlink((bin_ + "/calls.ffmpeg").c_str());
    auto paths = Start(2);
    const std::string first = NextStill(paths);
    EXPECT_EQ(first, dir_ + "/camera-00.jpg");
    EXPECT_EQ(Read(first), Frames::Get().still);
    EXPECT_EQ(NextStill(paths), dir_ + "/camera-01.jpg");
    EXPECT_TRUE(cam_.Stop());
    std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-f", "v4l2",
                                     "-input_format", "mjpeg", "-video_size", "320x240",
                                     "-framerate", "15", "-i", cam_.Config.Device};
    if (warmup > 0) {
      want.push_back("-vf");
      want.push_back("thumbnail=4");
    }
    for (auto a : {"-frames:v", "1", "-update", "1", "-y"}) want.push_back(a);
    want.push_back(dir_ + "/camera-00.jpg.capture.jpg");
    auto calls = Calls("calls.ffmpeg");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], want);
    EXPECT_TRUE(Calls().empty()) << "v4l2-ctl was run for a device outside /dev/video";
    EXPECT_FALSE(fs::exists(dir_ + "/camera-00.jpg.capture.jpg"));
  }
}

TEST_F(CameraSnapshotTest, V4L2SnapshotWhenTheToolAppearsAfterStart) {
  cam_.Config.Device = "/dev/video7";
  cam_.Config.WarmupFrames = 3;
  fs::rename(bin_ + "/v4l2-ctl", bin_ + "/v4l2-ctl.away");
  auto paths = Start(2);
  EXPECT_EQ(NextStill(paths), dir_ + "/camera-00.jpg");  // through ffmpeg
  fs::rename(bin_ + "/v4l2-ctl.away", bin_ + "/v4l2-ctl");
  ASSERT_TRUE(Eventually([&] { return !Calls().empty(); }));
  const std::vector<std::string> want = {
      "--device", "/dev/video7", "--set-fmt-video=width=320,height=240,pixelformat=MJPG",
      "--stream-mmap=4", "--stream-skip=3", "--stream-count=1"};
  auto call = Calls()[0];
  ASSERT_EQ(call.size(), want.size() + 1);
  EXPECT_EQ(std::vector(call.begin(), call.end() - 1), want);
  EXPECT_TRUE(call.back().starts_with("--stream-to=" + dir_ + "/camera-0"));
  EXPECT_TRUE(call.back().ends_with(".jpg.capture.jpg"));
  EXPECT_NE(NextStill(paths), "");
}

TEST_F(CameraSnapshotTest, SnapshotFailures) {
  struct Case {
    const char* name;
    bool v4l2;
    const char* mode;
    std::string want;
    base::Duration timeout = 5s;
  };
  const std::string long_text = "ffmpeg capture: exit status 1: " + std::string(497, 'e') + "...";
  const std::vector<Case> cases = {
      {"v4l2 fails", true, "fail", "v4l2-ctl capture: exit status 1: cannot open device"},
      {"v4l2 empty", true, "empty", "v4l2-ctl produced an empty frame"},
      {"v4l2 none", true, "none", "v4l2-ctl produced no frame: stat "},
      {"v4l2 hangs", true, "hang", "v4l2-ctl capture timed out after 200ms", 200ms},
      {"ffmpeg long output", false, "fail-long", long_text},
      {"ffmpeg hangs", false, "hang", "ffmpeg capture timed out after 200ms", 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cam_.Config.Timeout = c.timeout;
    if (c.v4l2) {
      cam_.Config.Device = "/dev/video7";
      Set("snapshot", c.mode);
      // No v4l2-ctl at start: snapshots; back before the first one.
      fs::rename(bin_ + "/v4l2-ctl", bin_ + "/v4l2-ctl.away");
      // Should the first snapshot still miss it, ffmpeg publishes nothing either.
      Set("ffmpeg-mode", "fail-long");
    } else {
      cam_.Config.Device = tmp_.Join("camera");
      Set("ffmpeg-mode", c.mode);
    }
    auto paths = Start();
    if (c.v4l2) fs::rename(bin_ + "/v4l2-ctl.away", bin_ + "/v4l2-ctl");
    EXPECT_TRUE(Eventually([&] { return LastError().starts_with(c.want); })) << LastError();
    EXPECT_TRUE(cam_.Stop());
    std::string p;
    EXPECT_EQ(paths.Receive(p, Context::Background(), Clock::now() + 30s), Received::kClosed);
    EXPECT_FALSE(fs::exists(dir_ + "/camera-00.jpg"));
    EXPECT_FALSE(fs::exists(dir_ + "/camera-00.jpg.capture.jpg"));
    ::unlink((bin_ + "/snapshot").c_str());
    ::unlink((bin_ + "/ffmpeg-mode").c_str());
  }
}

}  // namespace
}  // namespace pylar::manufacturingtest
