// pylar-modes: the display-modes service. It owns the cabinet's screen
// whenever the screen does not play its playlist, and runs until it is
// stopped; it keeps nothing on disk between runs.
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "cmd/pylar-modes/app.h"
#include "cmd/pylar-modes/config.h"
#include "cmd/pylar-modes/keyboard_serial.h"
#include "cmd/pylar-modes/line_records.h"
#include "cmd/pylar-modes/render_loop.h"
#include "cmd/pylar-modes/server.h"
#include "internal/base/atomic_file.h"
#include "internal/base/thread.h"

namespace {

[[noreturn]] void fatal(pylar::base::LineLogger& log, const std::string& text) {
  log.Print(text);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pylar;
  using namespace pylar::modes;
  base::LineLogger log(2);
  const std::vector<std::string> args(argv + 1, argv + argc);

  auto config = parseConfig(args, processEnv, log, argc > 0 ? argv[0] : "pylar-modes");
  // The token is for the agent alone: no program started from here on
  // (rsvg-convert, ffmpeg, v4l2-ctl) inherits it. Removed while this is
  // the only thread, as unsetenv requires.
  ::unsetenv("PYLAR_CONTROL_TOKEN");
  if (!config) fatal(log, config.error().Message());
  const Config& c = *config;
  if (c.tokenOnCommandLine) {
    log.Print("warning: -control-token shows the control token in the process list; set "
              "PYLAR_CONTROL_TOKEN or -control-token-file instead");
  }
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
  a->startAgingCamera = cameraPreviewStarter(lineRecordLogger(log).Component("aging-camera"));

  if (auto made = base::MkdirAll(c.runDir, 0755); !made) fatal(log, made.error().Message());
  auto server = newAPIServer(*a, c.listen);
  if (!server) fatal(log, server.error().Message());
  if (!isLoopbackListen(c.listen)) {
    log.Printf("warning: listen address {} is not a loopback address; the API has no "
               "authentication and forwards the control token to the agent",
               c.listen);
  }

  // A task the system refuses ends the start like any fatal condition; the
  // exit takes the one started before it along.
  auto render = base::StartThread([a] { renderLoop(*a).Run(base::Context::Background()); });
  if (!render) fatal(log, render.error().Wrap("start render loop").Message());
  render->detach();
  auto keyboard = base::StartThread([a, &log] {
    runKeyboardSerialCapture(
        base::Context::Background(),
        [a](const std::string& serial) { a->spawn([a, serial] { a->submitSerial(serial); }); },
        log);
  });
  if (!keyboard) fatal(log, keyboard.error().Wrap("start keyboard serial capture").Message());
  keyboard->detach();

  if (auto started = (*server)->Start(); !started) fatal(log, started.error().Message());
  // The player is only told the playlist's name: a missing one would leave
  // every return to normal on the last screen, so it is said at once.
  if (struct stat st {}; ::stat(c.playlist.c_str(), &st) != 0) {
    const base::Error err = base::PathErrorFromErrno("stat", c.playlist, errno);
    if (base::IsNotExist(err)) {
      log.Printf("warning: playlist {} does not exist; a return to normal cannot play it",
                 c.playlist);
    } else {
      log.Printf("warning: playlist: {}", err.Message());
    }
  }
  log.Printf("listening on {}; run directory {}, player socket {}", (*server)->Address(), c.runDir,
             c.socket);
  auto served = (*server)->Serve();
  fatal(log, served ? std::string("http server closed") : served.error().Message());
}
