// The service's command line and the environment variables that give its
// defaults, and the start-up checks of the numeric limits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace pylar::modes {

struct Config {
  std::string agent;
  std::string runDir;
  std::string socket;
  std::string playlist;
  std::string token;
  // The token came from -control-token, which every local user can read
  // in the process list.
  bool tokenOnCommandLine = false;
  std::int64_t fanRPMCriticalBelow = 0;
  std::int64_t fanRPMWarningBelow = 0;
  bool doorRecording = false;
  std::string doorRecordingDir;
  base::Duration doorRecordingTail{};
  base::Duration doorRecordingMaxDuration{};
  std::int64_t doorRecordingVideoBitrate = 0;
  std::int64_t doorRecordingMaxFiles = 0;
  std::int64_t doorRecordingMaxBytes = 0;
  double doorRecordingMinFreePercent = 0;
  std::string ffmpeg;
  std::string listen;
};

// Looks a variable up; nothing when it is unset.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
std::optional<std::string> processEnv(std::string_view name);

// The environment readers. Each trims the variable; unset or blank gives
// `def`. envInt logs "ignoring invalid %s=%q: %v" and keeps `def` for a
// value that does not parse; the others fail with "invalid %s=%q: %v",
// which start-up treats as fatal.
class EnvReader {
 public:
  EnvReader(Getenv env, base::LineLogger& log) : env_(std::move(env)), log_(log) {}
  std::int64_t envInt(std::string_view name, std::int64_t def);
  base::Result<std::int64_t> envInt64(std::string_view name, std::int64_t def);
  base::Result<double> envFloat64(std::string_view name, double def);
  base::Result<bool> envBool(std::string_view name, bool def);
  base::Result<base::Duration> envDuration(std::string_view name, base::Duration def);
  std::string envString(std::string_view name, std::string def);

 private:
  // The trimmed value, or nothing when unset or blank.
  std::optional<std::string> lookup(std::string_view name) const;
  Getenv env_;
  base::LineLogger& log_;
};

// Defines the flags with their environment defaults and parses `args`
// (without the program name). A fatal environment value, or a control-token
// file that cannot be read, is returned as the error; a refused command line
// ends the process through the flag parser (usage on standard error,
// status 2).
//
// The control token comes from one of -control-token, "PYLAR_CONTROL_TOKEN"
// or the file named by -control-token-file (default from
// "PYLAR_CONTROL_TOKEN_FILE"), read once, without its trailing newline.
// main then takes "PYLAR_CONTROL_TOKEN" out of its environment, so that no
// child program inherits it.
base::Result<Config> parseConfig(const std::vector<std::string>& args, const Getenv& env,
                                 base::LineLogger& log, std::string_view program = "pylar-modes");

// The start-up checks of the fan thresholds, the door-recording limits and
// the clip budget, run whether or not door recording is switched on.
base::Status checkConfig(const Config& c);

// The size budget of one clip of `maxDuration` at `videoBitrate` bits per
// second: seconds × (bitrate × 4 / 3) × 0.125 × 1.05, truncated. Defined
// beside the recorder, which reserves it before each clip.
std::int64_t maximumClipBytes(base::Duration maxDuration, std::int64_t videoBitrate);

}  // namespace pylar::modes
