// pylar-modes: the display-modes service. It owns the cabinet's screen
// whenever the screen does not play its playlist, and runs until it is
// stopped; it keeps nothing on disk between runs.
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include "cmd/pylar-modes/app.h"
#include "cmd/pylar-modes/config.h"
#include "cmd/pylar-modes/keyboard_serial.h"
#include "cmd/pylar-modes/render_loop.h"
#include "cmd/pylar-modes/server.h"

namespace {

[[noreturn]] void fatal(pylar::base::LineLogger& log, const std::string& text) {
  log.Print(text);
  std::_Exit(1);
}

// Creates `dir` with its parents, mode 0755 (less the umask), as Go's
// MkdirAll does, and words a failure as it does: "mkdir /x: not a directory".
std::string makeRunDir(const std::string& dir) {
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty()) continue;
    struct stat info{};
    if (::stat(prefix.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return "mkdir " + prefix + ": " + pylar::base::FromErrno(ENOTDIR).Message();
    }
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return "mkdir " + prefix + ": " + pylar::base::FromErrno(errno).Message();
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pylar;
  using namespace pylar::modes;
  base::LineLogger log(2);
  const std::vector<std::string> args(argv + 1, argv + argc);

  auto config = parseConfig(args, processEnv, log, argc > 0 ? argv[0] : "pylar-modes");
  if (!config) fatal(log, config.error().Message());
  const Config& c = *config;
  if (auto st = checkConfig(c); !st) fatal(log, st.error().Message());

  auto recorder = std::make_unique<ffmpegDoorRecorder>(log);
  recorder->dir = c.doorRecordingDir;
  recorder->ffmpeg = c.ffmpeg;
  recorder->maxDuration = c.doorRecordingMaxDuration;
  recorder->videoBitrate = c.doorRecordingVideoBitrate;
  recorder->maxFiles = c.doorRecordingMaxFiles;
  recorder->maxBytes = c.doorRecordingMaxBytes;
  auto controller = std::make_unique<doorRecordingController>(log);
  controller->enabled = c.doorRecording;
  controller->tail = c.doorRecordingTail;
  controller->minFreePct = c.doorRecordingMinFreePercent;
  controller->recorder = std::move(recorder);

  // The state outlives every task: the process ends without tearing it down.
  auto* a = new app(c.agent, c.runDir, c.socket, c.playlist, c.token, log);
  a->fanRPMCriticalBelow = c.fanRPMCriticalBelow;
  a->fanRPMWarningBelow = c.fanRPMWarningBelow;
  a->doorRecording = std::move(controller);
  a->doorRecording->liveMode = [a] { return a->currentMode().Mode; };
  a->rasterize = rsvgRasterizer(std::chrono::seconds(10));
  a->startAgingCamera = cameraPreviewStarter(
      base::Logger(std::shared_ptr<base::LogWriter>(&log, [](base::LogWriter*) {}), {})
          .Component("aging-camera"));

  if (std::string err = makeRunDir(c.runDir); !err.empty()) fatal(log, err);

  auto server = newAPIServer(*a, c.listen);
  if (!server) fatal(log, server.error().Message());
  if (!isLoopbackListen(c.listen)) {
    log.Printf("warning: listen address {} is not a loopback address; the API has no "
               "authentication and forwards the control token to the agent",
               c.listen);
  }

  std::thread([a] { renderLoop(*a).Run(base::Context::Background()); }).detach();
  std::thread([a, &log] {
    runKeyboardSerialCapture(
        base::Context::Background(),
        [a](const std::string& serial) { a->spawn([a, serial] { a->submitSerial(serial); }); },
        log);
  }).detach();

  auto served = (*server)->Serve();
  fatal(log, served ? std::string("http server closed") : served.error().Message());
}
