/*
 * Checks the door-recording pieces by what they produce: exact ffmpeg arguments, clip names and
 * budgets, and device checks. Then ffmpegDoorRecorder is driven against a bash fake ffmpeg in a
 * temporary directory, and doorRecordingController against a counting fake recorder with synthetic
 * monotonic times. The fake ffmpeg logs its arguments and the signals it gets into files that the
 * tests read back, and the recorder's log lines are read through loggedLines. Two static
 * initializers turn the test binary into a harness process when an environment variable is set, so
 * the crash and thread-limit cases run in a child that can be killed or restricted.
 */
#include "cmd/pylar-modes/door_recorder.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/pylar-modes/devices_test_util.h"
#include "internal/base/process.h"
#include "internal/testutil/running.h"
#include "internal/testutil/self_child.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/thread_limit.h"

namespace pylar::modes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Eventually;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fake ffmpeg: logs its argv and the signals it gets into `log`, writes
// `bytes` bytes to its output (the last argument), then runs until signalled
// or until "-t" seconds have passed. `ignoreInt` keeps it running on an
// interrupt; `exitAtOnce` ends it with status 1 before it writes anything.
std::string writeFakeFFmpeg(const std::string& dir, const std::string& log, int bytes,
                            bool ignoreInt = false, bool exitAtOnce = false) {
  std::string path = dir + "/ffmpeg";
  std::ofstream out(path);
  // The traps are installed before "started" is logged, so a test that waited for that line knows
  // a signal will be logged. TERM exits 143, and a trapped INT exits 255 unless it is ignored.
  out << "#!/bin/bash\n"
      << "log='" << log << "'\n"
      << "printf '%s\\n' \"$@\" > \"$log.argv\"\n"
      << "trap 'echo TERM >> \"$log\"; exit 143' TERM\n"
      << (ignoreInt ? "trap 'echo INT >> \"$log\"' INT\n"
                    : "trap 'echo INT >> \"$log\"; exit 255' INT\n")
      << "echo started >> \"$log\"\n";
  // Exits before touching the output, so the part file the recorder created stays empty.
  if (exitAtOnce) out << "exit 1\n";
  // The last argument is the output, and the value after "-t" is the run time; SECONDS is bash's
  // count of seconds since the script started.
  out << "for a in \"$@\"; do out=\"$a\"; done\n"
      << "t=0; prev=''; for a in \"$@\"; do [ \"$prev\" = -t ] && t=\"$a\"; prev=\"$a\"; done\n"
      << "head -c " << bytes << " /dev/zero > \"$out\"\n"
      // Sleeps in the background and waits with the builtin, which a
      // trapped signal interrupts at once.
      << "while (( SECONDS < t )); do sleep 0.05 & wait $!; done\n"
      << "echo finished >> \"$log\"\n";
  // Closed before chmod, so the script is complete before anything can run it.
  out.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

const doorCameraSpec kCamera{"/dev/video0", 1280, 720, 25};

TEST(DoorFFmpegArgsTest, ExactListWithTheDefaults) {
  // With the defaults: 1500000 bits per second give a maxrate of 2000000 and a bufsize of 4000000,
  // 25 FPS gives "-g 50", and 5 minutes gives "-t 300".
  auto args = doorFFmpegArgs(kCamera, 5min, 1500000, "/r/door-x.mkv.part");
  EXPECT_THAT(args, ::testing::ElementsAre(
                        "-nostdin", "-hide_banner", "-loglevel", "warning", "-f", "v4l2",
                        "-input_format", "mjpeg", "-video_size", "1280x720", "-framerate", "25",
                        "-i", "/dev/video0", "-map", "0:v:0", "-an", "-vf", "format=yuv420p",
                        "-c:v", "h264_v4l2m2m", "-b:v", "1500000", "-maxrate", "2000000",
                        "-bufsize", "4000000", "-g", "50", "-t", "300", "-f", "matroska", "-y",
                        "/r/door-x.mkv.part"));
  // "-t": nearest whole second, an exact half to the even neighbour;
  // "-maxrate": integer division.
  struct Case {
    base::Duration d;
    std::string t;
  };
  // 2.5 s and 3.5 s are exact halves and round to 2 and 4, while 1.499 s rounds down.
  for (const Case& c : {Case{2500ms, "2"}, Case{3500ms, "4"}, Case{1499ms, "1"},
                        Case{90s, "90"}}) {
    // Index 30 is the value after "-t", and index 24 is the value after "-maxrate".
    EXPECT_EQ(doorFFmpegArgs(kCamera, c.d, 100001, "o")[30], c.t);
  }
  // 100001 * 4 / 3 = 133334, with the fraction dropped.
  EXPECT_EQ(doorFFmpegArgs(kCamera, 1s, 100001, "o")[24], "133334");
}

TEST(DoorFFmpegArgsTest, ClipNamesAndSizes) {
  base::Time t = base::Time(std::chrono::seconds(1797267425)) + std::chrono::nanoseconds(123456789);
  EXPECT_EQ(doorClipName(t), "door-20261214T165705.123456789Z.mkv");
  EXPECT_EQ(doorClipName(base::Time(std::chrono::seconds(1797267425)) + 5ns),
            "door-20261214T165705.000000005Z.mkv");
  // 5 minutes at 1500000: a max rate of 2000000, and 300 * 2000000 / 8 * 1.05 = 78750000.
  EXPECT_EQ(maximumClipBytes(5min, 1500000), 78750000);
}

TEST(DoorFFmpegArgsTest, CameraDevicesThatMayReachTheCommandLine) {
  for (const char* ok : {"/dev/video0", "/dev/v4l/by-id/usb-cam-video-index0"}) {
    EXPECT_TRUE(safeCameraDevice(ok)) << ok;
  }
  // Refused: relative paths, an option-like "-i", a ".." component, a path outside /dev, the empty
  // string, and /dev without its trailing slash.
  for (const char* bad : {"video0", "-i", "/dev/../etc/passwd", "/dev/..", "/tmp/x", "", "/dev",
                          "dev/video0"}) {
    EXPECT_FALSE(safeCameraDevice(bad)) << bad;
  }
}

class RecorderTest : public ::testing::Test {
 protected:
  // Each test gets a clip directory in its own temporary directory, and a fake that writes 100
  // bytes. The 60 s clip length outlasts every test, and the 300 ms interrupt grace keeps the kill
  // path short.
  void SetUp() override {
    clips_ = tmp_.Join("clips");
    fakeLog_ = tmp_.Join("ffmpeg.log");
    rec_ = std::make_unique<ffmpegDoorRecorder>(lines_.log());
    rec_->dir = clips_;
    rec_->ffmpeg = writeFakeFFmpeg(tmp_.path(), fakeLog_, 100);
    rec_->maxDuration = 60s;
    rec_->interruptGrace = 300ms;
  }
  std::set<std::string> clipNames() {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(clips_, ec)) out.insert(e.path().filename().string());
    return out;
  }
  // Writes a finished clip of `size` bytes whose age sets its order.
  void oldClip(const std::string& name, int size, int ageSeconds) {
    fs::create_directories(clips_);
    std::ofstream(clips_ + "/" + name) << std::string(size, 'x');
    // Ages are relative to now, so a larger age sorts earlier in prune.
    fs::last_write_time(clips_ + "/" + name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }

  testutil::TempDir tmp_;
  testing::loggedLines lines_;
  std::string clips_;
  std::string fakeLog_;
  std::unique_ptr<ffmpegDoorRecorder> rec_;
};

TEST_F(RecorderTest, ClipIsRecordedAsPartThenPublishedOnStop) {
  rec_->now = [] {
    return base::Time(std::chrono::seconds(1797267425)) + std::chrono::nanoseconds(120);
  };
  ASSERT_TRUE(rec_->Start(kCamera));
  EXPECT_TRUE(rec_->Running());
  const std::string final_path = clips_ + "/door-20261214T165705.000000120Z.mkv";
  EXPECT_TRUE(lines_.has("door camera recording started: " + final_path + "\n"));
  // Eventually polls until the fake has written its 100 bytes under the ".part" name.
  ASSERT_TRUE(Eventually([&] { return fs::exists(final_path + ".part") &&
                                      fs::file_size(final_path + ".part") == 100; }));
  EXPECT_EQ(rec_->Start(kCamera).error().Message(), "door camera recording already running");

  // Stop returns only after the waiter has signalled the end, so the saved line and the final name
  // are checked right after it.
  rec_->Stop("door closed");
  EXPECT_FALSE(rec_->Running());
  EXPECT_TRUE(lines_.has("stopping door camera recording: door closed\n"));
  EXPECT_TRUE(lines_.has("door camera recording saved: " + final_path + " (100 bytes)\n"));
  EXPECT_EQ(clipNames(), std::set<std::string>{"door-20261214T165705.000000120Z.mkv"});
  // The fake exits on INT without logging "finished", so the clip was ended by the interrupt.
  EXPECT_EQ(readFile(fakeLog_), "started\nINT\n");
  std::string argv = readFile(fakeLog_ + ".argv");
  EXPECT_THAT(argv, ::testing::HasSubstr("-i\n/dev/video0\n"));
  EXPECT_THAT(argv, ::testing::EndsWith("-y\n" + final_path + ".part\n"));
  EXPECT_EQ(fs::status(clips_).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_F(RecorderTest, ClipsAndTheirDirectoryAreClosedToOthersWhateverTheUmask) {
  // With umask 0 every mode depends only on what the recorder sets. The 0777 directory shows that
  // an existing one is narrowed too.
  const mode_t before = ::umask(0);
  fs::create_directories(clips_);
  ::chmod(clips_.c_str(), 0777);  // left so by an earlier run
  const auto mode = [](const std::string& path) {
    return static_cast<int>(fs::symlink_status(path).permissions() & fs::perms::mask);
  };
  ASSERT_TRUE(rec_->Start(kCamera));
  EXPECT_EQ(mode(clips_), 0750);
  ASSERT_EQ(clipNames().size(), 1u);
  const std::string part = clips_ + "/" + *clipNames().begin();
  EXPECT_EQ(mode(part), 0640);
  ASSERT_TRUE(Eventually([&] { return fs::exists(part) && fs::file_size(part) == 100; }));
  // Checked again after the fake has written the file: the shell's redirection truncates an
  // existing file and keeps its mode.
  EXPECT_EQ(mode(part), 0640);
  rec_->Stop("door closed");
  ::umask(before);
  ASSERT_EQ(clipNames().size(), 1u);
  EXPECT_EQ(mode(clips_ + "/" + *clipNames().begin()), 0640);
  // A fresh directory gets its mode too. A recorder of its own: the waiter
  // of the clip before may still be pruning with the first directory.
  ffmpegDoorRecorder fresh(lines_.log());
  fresh.dir = tmp_.Join("fresh/clips");
  fresh.ffmpeg = rec_->ffmpeg;
  fresh.maxDuration = rec_->maxDuration;
  fresh.interruptGrace = rec_->interruptGrace;
  ::umask(0);
  ASSERT_TRUE(fresh.Start(kCamera));
  ::umask(before);
  fresh.Stop("door closed");
  EXPECT_EQ(mode(fresh.dir), 0750);
}

TEST_F(RecorderTest, InterruptIgnoredThenKilledAndWhatWasWrittenPublished) {
  // This fake ignores INT and writes 7 bytes, so only the SIGKILL after the 300 ms grace ends it,
  // and its partial output is published.
  rec_->ffmpeg = writeFakeFFmpeg(tmp_.path(), fakeLog_, 7, /*ignoreInt=*/true);
  ASSERT_TRUE(rec_->Start(kCamera));
  ASSERT_TRUE(Eventually([&] { return readFile(fakeLog_).find("started") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return clipNames().size() == 1 && fs::file_size(clips_ + "/" + *clipNames().begin()) == 7; }));
  auto t0 = std::chrono::steady_clock::now();
  rec_->Stop("entering aging mode");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_FALSE(rec_->Running());
  EXPECT_THAT(readFile(fakeLog_), ::testing::HasSubstr("INT\n"));
  EXPECT_TRUE(lines_.has("(7 bytes)\n"));
  EXPECT_THAT(*clipNames().begin(), ::testing::EndsWith("Z.mkv"));
}

TEST_F(RecorderTest, StartFailures) {
  struct Case {
    std::string name;
    doorCameraSpec spec;
    std::function<void(ffmpegDoorRecorder&)> setup;
    std::string error;
  };
  // Each case fails before any ffmpeg starts: the spec checks come first, then the directory, then
  // the ffmpeg lookup.
  const Case cases[] = {
      {"width 0", {"/dev/video0", 0, 720, 25}, nullptr,
       "invalid camera configuration: {Device:/dev/video0 Width:0 Height:720 FPS:25}"},
      {"no device", {"", 1, 1, 1}, nullptr, "invalid camera configuration: {Device: Width:1 Height:1 FPS:1}"},
      {"option as device", {"-f", 1, 1, 1}, nullptr,
       "invalid camera configuration: {Device:-f Width:1 Height:1 FPS:1}"},
      {"missing ffmpeg", kCamera, [](ffmpegDoorRecorder& r) { r.ffmpeg = "no-such-ffmpeg-here"; },
       "find ffmpeg: exec: \"no-such-ffmpeg-here\": executable file not found in $PATH"},
      {"directory under a file", kCamera,
       [this](ffmpegDoorRecorder& r) {
         std::ofstream(tmp_.Join("file")) << "x";
         // A clip directory under a regular file makes MkdirAll fail on the file's path.
         r.dir = tmp_.Join("file") + "/clips";
       },
       "create recording directory: mkdir " + tmp_.Join("file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    ffmpegDoorRecorder r(lines_.log());
    r.dir = clips_;
    r.ffmpeg = rec_->ffmpeg;
    if (c.setup) c.setup(r);
    auto st = r.Start(c.spec);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_FALSE(r.Running());
  }
}

TEST_F(RecorderTest, FFmpegEndingAtOnceWithoutDataIsAFailedStart) {
  // The fake exits 1 before writing. The waiter removes the empty part within the 2 s early-exit
  // window and keeps the failure for the next Start.
  rec_->ffmpeg = writeFakeFFmpeg(tmp_.path(), fakeLog_, 0, false, /*exitAtOnce=*/true);
  ASSERT_TRUE(rec_->Start(kCamera));
  ASSERT_TRUE(Eventually([&] { return !rec_->Running(); }));
  EXPECT_TRUE(lines_.has("door camera recording failed: exit status 1\n"));
  EXPECT_TRUE(clipNames().empty());
  auto again = rec_->Start(kCamera);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "ffmpeg ended at once without data: exit status 1");
  // The failure is reported once; the try after it starts again.
  rec_->ffmpeg = writeFakeFFmpeg(tmp_.path(), fakeLog_, 10);
  EXPECT_TRUE(rec_->Start(kCamera));
}

TEST_F(RecorderTest, ClipReachingItsMaximumDurationIsPublished) {
  // A 1 s clip passes "-t 1", so the fake ends by itself, logs "finished" and exits 0; nothing
  // calls Stop.
  rec_->maxDuration = 1s;
  ASSERT_TRUE(rec_->Start(kCamera));
  ASSERT_TRUE(Eventually([&] { return !rec_->Running(); }));
  EXPECT_THAT(readFile(fakeLog_), ::testing::HasSubstr("finished\n"));
  EXPECT_TRUE(lines_.has("(100 bytes)\n"));
  EXPECT_FALSE(lines_.has("stopping"));
}

TEST_F(RecorderTest, FiftyClipsPresentOldestPrunedNewKept) {
  // Ages run from 1000 down to 951 s, so door-00 is the oldest clip; notes.txt and the stale part
  // are older still but are not clips.
  for (int i = 0; i < 50; ++i) oldClip(fmt::format("door-{:02}.mkv", i), 10, 1000 - i);
  oldClip("notes.txt", 10, 5000);
  oldClip("door-stale.mkv.part", 10, 5000);
  // Start's prune reserves one slot, so with 50 clips and a limit of 49 only door-00 goes; the
  // stale part goes because it is not the running one.
  ASSERT_TRUE(rec_->Start(kCamera));
  ASSERT_TRUE(Eventually([&] {
    for (auto& n : clipNames())
      if (n.ends_with(".mkv.part") && fs::file_size(clips_ + "/" + n) == 100) return true;
    return false;
  }));
  auto names = clipNames();
  EXPECT_FALSE(names.contains("door-00.mkv"));
  EXPECT_TRUE(names.contains("door-01.mkv"));
  EXPECT_FALSE(names.contains("door-stale.mkv.part"));
  EXPECT_TRUE(names.contains("notes.txt"));
  EXPECT_EQ(names.size(), 49u + 1 + 1);  // 49 clips, the new ".part", notes.txt
  rec_->Stop("door closed");
  // The waiter's prune(0) allows 50 again, so the 49 old clips plus the new one all stay, along
  // with notes.txt.
  names = clipNames();
  EXPECT_EQ(names.size(), 50u + 1);
  EXPECT_TRUE(names.contains("door-01.mkv"));
}

TEST_F(RecorderTest, ByteLimitWithTheReserveOfOneClip) {
  rec_->maxDuration = 1s;
  rec_->videoBitrate = 750000;  // one clip: 1 * 1000000 / 8 * 1.05 = 131250 bytes
  rec_->maxBytes = 131250 + 150;
  oldClip("door-a.mkv", 100, 30);
  oldClip("door-b.mkv", 100, 20);
  oldClip("door-c.mkv", 100, 10);
  // 300 bytes are within 131400 and 3 files within 50, so nothing goes.
  rec_->prune(0);
  EXPECT_EQ(clipNames().size(), 3u);
  // The reserve leaves 131400 - 131250 = 150 bytes: a goes (300 to 200), b goes (200 to 100), and
  // c stays.
  rec_->prune(rec_->maximumClipBytes());
  EXPECT_EQ(clipNames(), (std::set<std::string>{"door-c.mkv"}));
}

// The harness of the crash test: a process that starts a clip and waits to
// be killed. Runs when the test binary is started with PYLAR_DOOR_HARNESS.
const bool kHarness = [] {
  // Runs during static initialization, before any test, whenever the variable is set. Its value is
  // the clip directory and the ffmpeg path, split at "|".
  const char* spec = std::getenv("PYLAR_DOOR_HARNESS");
  if (spec == nullptr) return false;
  std::string s(spec);
  auto sep = s.find('|');
  base::LineLogger log(2);
  ffmpegDoorRecorder r(log);
  r.dir = s.substr(0, sep);
  r.ffmpeg = s.substr(sep + 1);
  // Exit status 3 marks a failed start; otherwise the process sleeps until it is killed.
  if (!r.Start(kCamera)) std::_Exit(3);
  for (;;) ::pause();
}();

TEST_F(RecorderTest, KilledServiceLeavesAPartThatTheNextStartPrunes) {
  // Runs this test binary again as the harness, with this test's clip directory and fake.
  auto harness = base::Process::Start(
      {"/proc/self/exe"},
      {.env_add = {"PYLAR_DOOR_HARNESS=" + clips_ + "|" + rec_->ffmpeg}, .discard_stdout = true});
  ASSERT_TRUE(harness);
  ASSERT_TRUE(Eventually([&] {
    auto names = clipNames();
    return names.size() == 1 && names.begin()->ends_with(".mkv.part") &&
           fs::file_size(clips_ + "/" + *names.begin()) == 100;
  }));
  const std::string stale = *clipNames().begin();
  ::kill((*harness)->Pid(), SIGKILL);
  ASSERT_TRUE((*harness)->Wait());
  // The parent-death signal reaches ffmpeg.
  ASSERT_TRUE(Eventually([&] { return readFile(fakeLog_).find("TERM\n") != std::string::npos; }));
  // No waiter outlives the harness, so the stale ".part" file is still there.
  EXPECT_TRUE(fs::exists(clips_ + "/" + stale));

  // The first prune of the next start takes the stale file, and the new
  // clip keeps its own.
  ASSERT_TRUE(rec_->Start(kCamera));
  // Start's prune runs before the new part is named, so it removes the stale one.
  EXPECT_FALSE(fs::exists(clips_ + "/" + stale));
  ASSERT_TRUE(Eventually([&] {
    auto names = clipNames();
    return names.size() == 1 && names.begin()->ends_with(".mkv.part");
  }));
  // The running clip's part matches recordingPart and is kept.
  rec_->prune(0);
  EXPECT_EQ(clipNames().size(), 1u);
  rec_->Stop("door closed");
}

// The harness of the refused-waiter test: a process that may start one
// more thread or process and starts a clip, whose ffmpeg takes that place.
// Its exit status says what went wrong; 0 when the start failed and left
// no clip, no file and no child behind. Runs when the test binary is
// started with PYLAR_DOOR_REFUSED_WAITER.
const bool kRefusedWaiterHarness = [] {
  const char* spec = std::getenv("PYLAR_DOOR_REFUSED_WAITER");
  if (spec == nullptr) return false;
  std::string s(spec);
  auto sep = s.find('|');
  base::LineLogger log(2);
  // Codes 2 to 6 name the step that failed. The recorder is destroyed when the lambda returns,
  // before _Exit, so a destructor that hangs shows up as a harness that never finishes.
  const int code = [&] {
    ffmpegDoorRecorder r(log);
    r.dir = s.substr(0, sep);
    r.ffmpeg = s.substr(sep + 1);
    // One more thread or process than now: the clip's ffmpeg uses it, so the waiter thread is
    // refused.
    if (!testutil::LimitThreads(testing::threadsNow() + 1)) return 2;
    auto st = r.Start(kCamera);
    if (st) return 3;
    log.Print(st.error().Message());
    if (r.Running()) return 4;
    std::error_code ec;
    // The part file must have been removed, leaving the directory empty.
    if (!fs::is_empty(r.dir, ec) || ec) return 5;
    int status = 0;
    // Only ECHILD passes: any child still left, finished or not, makes waitpid return 0 or its
    // pid.
    if (::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) return 6;
    return 0;  // the recorder's destructor returns too
  }();
  std::_Exit(code);
}();

// A clip whose waiter the system refuses is stopped at once: the start
// fails with the reason and leaves nothing running, instead of an abort.
TEST_F(RecorderTest, RefusedWaiterStopsTheClipAndFailsTheStart) {
  if (!testutil::CanLimitThreads()) GTEST_SKIP() << "needs root to run as a limited user";
  // The harness runs as a user of its own, which must write here.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);
  // An ffmpeg that starts no process of its own under the limit.
  const std::string ffmpeg = tmp_.Join("ffmpeg-waits");
  // exec replaces bash with sleep, so the fake takes no process beyond the one the limit allows.
  std::ofstream(ffmpeg) << "#!/bin/bash\nexec /bin/sleep 30\n";
  ASSERT_EQ(::chmod(ffmpeg.c_str(), 0755), 0);
  // The harness gets at most 20 s; its stderr carries the recorder's log lines.
  const auto harness = testutil::RunSelfChild({"PYLAR_DOOR_REFUSED_WAITER=" + clips_ + "|" + ffmpeg}, 20s);
  ASSERT_TRUE(harness.started) << harness.err;
  ASSERT_TRUE(harness.finished) << "the harness did not end: " << harness.err;
  const int status = harness.status;
  const std::string& err = harness.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << ": " << err;
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "start recording waiter: start thread: resource temporarily unavailable\n"));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("recording started")));
}

// A recorder that only counts what it is asked.
class fakeRecorder : public doorVideoRecorder {
 public:
  bool Running() override { return running; }
  // Records the spec even when failing; with `fail` set it returns a fixed error and `running`
  // stays false.
  base::Status Start(const doorCameraSpec& spec) override {
    starts.push_back(spec);
    if (fail) return base::Fail(base::Error::New("find ffmpeg: gone"));
    running = true;
    return {};
  }
  void Stop(std::string_view reason) override {
    stops.emplace_back(reason);
    running = false;
  }
  bool running = false;
  bool fail = false;
  std::vector<doorCameraSpec> starts;
  std::vector<std::string> stops;
};

class ControllerTest : public ::testing::Test {
 protected:
  // Starts from a status in which every check passes: camera enabled and present, MC300 healthy, a
  // valid door reading, and 50 % free disk.
  ControllerTest() : ctl_(lines_.log()) {
    auto r = std::make_unique<fakeRecorder>();
    rec_ = r.get();
    ctl_.recorder = std::move(r);
    ctl_.enabled = true;
    st_.CameraEnabled = st_.CameraPresent = st_.MC300Healthy = true;
    st_.DoorReadingPresent = st_.DoorReadingValid = true;
    st_.Camera = kCamera;
    st_.DiskValid = true;
    st_.DiskFreePercent = 50;
  }
  // Times are 1000 s past the steady clock's epoch plus `ms`, so the tests write plain millisecond
  // offsets.
  monoTime at(int ms) { return monoTime(std::chrono::milliseconds(1'000'000 + ms)); }
  void observe(int ms, double door) {
    st_.DoorValue = door;
    ctl_.observe(at(ms), "normal", &st_);
  }

  testing::loggedLines lines_;
  doorRecordingController ctl_;
  fakeRecorder* rec_;
  doorStatusView st_;
};

TEST_F(ControllerTest, DoorOpenRecordsAndTailStopsUnlessReopened) {
  observe(0, 0);
  EXPECT_TRUE(rec_->starts.empty());
  observe(500, 1);
  ASSERT_EQ(rec_->starts.size(), 1u);
  EXPECT_EQ(rec_->starts[0].Device, "/dev/video0");
  observe(1000, 0);   // door closes: stop due at 16 s
  observe(10000, 1);  // reopened within the tail
  observe(10500, 0);  // closes again: due at 25.5 s
  // 25000 is still before the 25500 deadline.
  observe(25000, 0);
  EXPECT_TRUE(rec_->stops.empty());
  observe(25500, 0);
  EXPECT_EQ(rec_->stops, std::vector<std::string>{"door closed"});
  EXPECT_EQ(rec_->starts.size(), 1u);
  // A clip that ended by itself is followed by a new one while open.
  observe(26000, 1);
  // The open reading at 26 s found the clip running; clearing `running` makes it look ended, so
  // the next open reading starts a third clip.
  rec_->running = false;
  observe(26500, 1);
  EXPECT_EQ(rec_->starts.size(), 3u);
}

TEST_F(ControllerTest, UnusableStateOrLowDiskStopsAtOnce) {
  struct Case {
    std::string name;
    std::function<void(doorStatusView&)> change;
    bool stops;
  };
  // A free percentage of exactly 5 is low, since the check is <= minFreePct, and a missing one
  // counts as 0. A value of 5.01 is not low, and an invalid disk block never counts as low, even
  // at 0.
  const Case cases[] = {
      {"mc300 unhealthy", [](auto& s) { s.MC300Healthy = false; }, true},
      {"camera absent", [](auto& s) { s.CameraPresent = false; }, true},
      {"camera disabled", [](auto& s) { s.CameraEnabled = false; }, true},
      {"no door reading", [](auto& s) { s.DoorReadingPresent = false; }, true},
      {"invalid door reading", [](auto& s) { s.DoorReadingValid = false; }, true},
      {"free at the minimum", [](auto& s) { s.DiskFreePercent = 5; }, true},
      {"free percent left out", [](auto& s) { s.DiskFreePercent.reset(); }, true},
      {"free just above", [](auto& s) { s.DiskFreePercent = 5.01; }, false},
      {"disk block invalid", [](auto& s) { s.DiskValid = false; s.DiskFreePercent = 0; }, false},
  };
  for (const Case& c : cases) {
    ControllerTest::SetUp();
    // Each case uses its own controller and recorder, so stops and starts from earlier cases do
    // not carry over.
    doorRecordingController ctl(lines_.log());
    auto r = std::make_unique<fakeRecorder>();
    auto* rec = r.get();
    ctl.recorder = std::move(r);
    ctl.enabled = true;
    doorStatusView st = st_;
    st.DoorValue = 1;
    ctl.observe(at(0), "normal", &st);
    ASSERT_TRUE(rec->running) << c.name;
    c.change(st);
    ctl.observe(at(500), "normal", &st);
    EXPECT_EQ(!rec->running, c.stops) << c.name;
    if (c.stops) {
      EXPECT_EQ(rec->stops, std::vector<std::string>{"camera or door state unavailable"}) << c.name;
      // Half a second later the state is still unusable, so nothing may start again.
      ctl.observe(at(1000), "normal", &st);
      EXPECT_EQ(rec->starts.size(), 1u) << c.name;  // and nothing starts
    }
  }
  // A failed status read stops the clip; other modes never record.
  observe(0, 1);
  // A nullptr status makes the state unusable, which stops the clip.
  ctl_.observe(at(500), "normal", nullptr);
  EXPECT_FALSE(rec_->running);
  st_.DoorValue = 1;
  // With no liveMode set, the given mode decides, and "aging" never records.
  ctl_.observe(at(1000), "aging", &st_);
  EXPECT_EQ(rec_->starts.size(), 1u);
}

TEST_F(ControllerTest, FailedStartIsRetriedAfterTenSeconds) {
  rec_->fail = true;
  observe(0, 1);
  EXPECT_TRUE(lines_.has("door camera recording did not start: find ffmpeg: gone\n"));
  // retryAfter is at 10000, so 9999 is still before it.
  observe(9999, 1);
  EXPECT_EQ(rec_->starts.size(), 1u);
  observe(10000, 1);
  EXPECT_EQ(rec_->starts.size(), 2u);
  // Both failed tries are logged.
  EXPECT_EQ(lines_.count("did not start"), 2);
}

TEST_F(ControllerTest, LiveModeReadUnderTheLockAndStopClearsThePendingStop) {
  std::string mode = "aging";
  ctl_.liveMode = [&] { return mode; };
  observe(0, 1);  // the tick saw normal, but the service is in aging now
  EXPECT_TRUE(rec_->starts.empty());
  mode = "normal";
  observe(500, 1);
  observe(1000, 0);
  // Stopping also drops the deadline set by the closed reading at 1 s.
  ctl_.stop("entering aging mode");
  EXPECT_EQ(rec_->stops, std::vector<std::string>{"entering aging mode"});
  ctl_.stop("entering manufacturing test");  // nothing running: no second stop
  EXPECT_EQ(rec_->stops.size(), 1u);
  // When disabled, observe returns at once, and the open door starts nothing.
  ctl_.enabled = false;
  observe(2000, 1);
  EXPECT_EQ(rec_->starts.size(), 1u);
}

}  // namespace
}  // namespace pylar::modes
