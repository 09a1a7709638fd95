// CPU cost of the camera preview while it streams 1280x720 MJPEG at 25 fps
// from the fake v4l2-ctl, against `cat` of the same stream into /dev/null
// (the cost of just moving the bytes). Only the reading side is measured:
// the fake's own ffmpeg, which paces the frames, is a child of neither.
//
//   camera_preview_bench [seconds]     (default 10 s per side)
//
// Prints CPU milliseconds per second of wall time for both, and their ratio.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fcntl.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/manufacturingtest/camera_preview.h"
#include "internal/testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace mt = pylar::manufacturingtest;

constexpr int kFps = 25;

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }
double CpuSeconds(const rusage& ru) { return Seconds(ru.ru_utime) + Seconds(ru.ru_stime); }

void Write(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Starts `argv` in a process group of its own with the given descriptors.
pid_t Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// CPU seconds that `cat` spends moving the fake's stream into /dev/null.
double CatCpu(const fs::path& fake, double seconds) {
  int p[2];
  // Close-on-exec, so that neither child holds the other end of the pipe.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t src = Spawn({fake.string(), "--device", "/dev/video0",
                     "--set-fmt-video=width=1280,height=720,pixelformat=MJPG", "--stream-mmap=4",
                     "--stream-to=-"},
                    null_in, p[1]);
  pid_t cat = Spawn({"cat"}, p[0], null_out);
  ::close(p[0]);
  ::close(p[1]);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ::kill(-src, SIGKILL);
  int status = 0;
  ::waitpid(src, &status, 0);
  rusage ru{};
  ::wait4(cat, &status, 0, &ru);
  ::close(null_in);
  ::close(null_out);
  return CpuSeconds(ru);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  pylar::testutil::TempDir tmp;
  const fs::path bin = fs::path(tmp.path()) / "bin";
  fs::create_directories(bin);
  const fs::path fake = bin / "v4l2-ctl";
  fs::copy_file(fs::path(PYLAR_CAMERA_TESTDATA) / "fake-v4l2-ctl", fake);

  // Two seconds of a moving test picture, looped by the fake.
  const fs::path stream = bin / "stream.mjpeg";
  auto gen = pylar::base::Process::Start(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
       "testsrc=size=1280x720:rate=25", "-frames:v", "50", "-q:v", "3", "-f", "mjpeg", "-y",
       stream.string()});
  if (!gen || !(*gen)->Wait()) {
    std::fprintf(stderr, "ffmpeg could not make the test stream\n");
    return 1;
  }
  const auto bytes = fs::file_size(stream);
  Write(bin / "stream", "paced");
  Write(bin / "fps", std::to_string(kFps));
  Write(bin / "formats",
        "\t[0]: 'MJPG' (Motion-JPEG, compressed)\n\t\tSize: Discrete 1280x720\n"
        "\t\t\tInterval: Discrete 0.040s (25.000 fps)\n");
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

  std::printf("stream: 1280x720 MJPEG at %d fps, %.1f KiB a frame, %.2f MB/s\n", kFps,
              bytes / 50.0 / 1024, bytes / 50.0 * kFps / 1e6);

  const double cat_cpu = CatCpu(fake, seconds);

  mt::FFmpegCamera cam;
  cam.Config = {.FFmpegPath = "",
                .Device = "/dev/video0",
                .Width = 1280,
                .Height = 720,
                .FrameRate = kFps,
                .WarmupFrames = 0,
                .Timeout = 10s};
  const fs::path photos = fs::path(tmp.path()) / "photos";
  auto paths = cam.Start(pylar::base::Context::Background(), photos.string(), 2);
  if (!paths) {
    std::fprintf(stderr, "start: %s\n", paths.error().Message().c_str());
    return 1;
  }
  // Negotiation and the first frame are not part of the steady state.
  std::string p;
  if (paths->Receive(p, pylar::base::Context::Background(), Clock::now() + 10s) !=
      pylar::base::Received::kValue) {
    std::fprintf(stderr, "no first still\n");
    return 1;
  }
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  int stills = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (paths->Receive(p, pylar::base::Context::Background(),
                        std::chrono::time_point_cast<Clock::duration>(until)) ==
         pylar::base::Received::kValue) {
    ++stills;
  }
  ::getrusage(RUSAGE_SELF, &after);
  (void)cam.Stop();
  const double preview_cpu = CpuSeconds(after) - CpuSeconds(before);

  std::printf("cat > /dev/null:  %.2f ms CPU per second\n", cat_cpu / seconds * 1000);
  std::printf("camera preview:   %.2f ms CPU per second (%d stills in %.0f s)\n",
              preview_cpu / seconds * 1000, stills, seconds);
  std::printf("ratio preview/cat: %.2f (goal: at most 2)\n", preview_cpu / cat_cpu);
  return 0;
}
