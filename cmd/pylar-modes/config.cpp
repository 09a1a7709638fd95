/*
 * Turns the command line and the environment into a Config and checks its limits at start-up. Each
 * EnvReader method reads a variable through lookup, which trims it and treats blank as unset.
 * parseConfig defines every flag with a default read from the environment at that moment, so a
 * fatal variable returns before the command line is parsed, even when a flag would have overridden
 * it. It then parses the arguments and settles the control token from the flag, the variable or a
 * file. checkConfig is a separate call that validates the parsed numbers, including the byte
 * budget of one clip.
 */
#include "cmd/pylar-modes/config.h"

#include <cmath>
#include <cstdlib>
#include <iostream>

#include "internal/base/atomic_file.h"
#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/base/strconv.h"

namespace pylar::modes {
namespace {

using base::Errorf;
using base::Fail;
namespace strconv = base::strconv;

// Gives the shared wording of a fatal variable, e.g. invalid PYLAR_DOOR_RECORDING_TAIL="15"
// followed by the reason.
base::Error invalid(std::string_view name, std::string_view value, std::string_view reason) {
  return Errorf("invalid {}={}: {}", name, base::Quote(value), reason);
}

// time.ParseDuration's wording of a refused text.
std::string durationErrorText(std::string_view text, const base::Error& reason) {
  const std::string r = reason.Message();
  if (r == "missing unit") return "time: missing unit in duration " + base::Quote(text);
  if (r.starts_with("unknown unit ")) {
    return "time: " + r + " in duration " + base::Quote(text);
  }
  return "time: invalid duration " + base::Quote(text);
}

}  // namespace

std::optional<std::string> processEnv(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not guarantee, hence the
  // temporary std::string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> EnvReader::lookup(std::string_view name) const {
  std::optional<std::string> v = env_(name);
  if (!v) return std::nullopt;
  std::string trimmed(base::TrimSpace(*v));
  // A value of only spaces or tabs counts as unset, so the reader's default applies; e.g. "   "
  // for the minimum free percent keeps 5.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The one reader that never fails: a value that does not parse is logged with strconv.Atoi wording
// and `def` is returned.
std::int64_t EnvReader::envInt(std::string_view name, std::int64_t def) {
  const auto v = lookup(name);
  if (!v) return def;
  const auto p = strconv::ParseDecimal(*v);
  if (p.err != strconv::NumError::kNone) {
    log_.Printf("ignoring invalid {}={}: {}", name, base::Quote(*v),
                strconv::ErrorText("Atoi", *v, p.err));
    return def;
  }
  return p.value;
}

// Uses the same decimal parse as envInt, so "1.5e6" is refused, but the error is returned and
// start-up stops.
base::Result<std::int64_t> EnvReader::envInt64(std::string_view name, std::int64_t def) {
  const auto v = lookup(name);
  if (!v) return def;
  const auto p = strconv::ParseDecimal(*v);
  if (p.err != strconv::NumError::kNone) {
    return Fail(invalid(name, *v, strconv::ErrorText("ParseInt", *v, p.err)));
  }
  return p.value;
}

base::Result<double> EnvReader::envFloat64(std::string_view name, double def) {
  const auto v = lookup(name);
  if (!v) return def;
  const auto p = strconv::ParseFloat(*v);
  if (p.err != strconv::NumError::kNone) {
    return Fail(invalid(name, *v, strconv::ErrorText("ParseFloat", *v, p.err)));
  }
  return p.value;
}

base::Result<bool> EnvReader::envBool(std::string_view name, bool def) {
  const auto v = lookup(name);
  if (!v) return def;
  const auto p = strconv::ParseBool(*v);
  if (p.err != strconv::NumError::kNone) {
    return Fail(invalid(name, *v, strconv::ErrorText("ParseBool", *v, p.err)));
  }
  return p.value;
}

base::Result<base::Duration> EnvReader::envDuration(std::string_view name, base::Duration def) {
  const auto v = lookup(name);
  if (!v) return def;
  auto d = base::ParseDuration(*v);
  if (!d) return Fail(invalid(name, *v, durationErrorText(*v, d.error())));
  return *d;
}

std::string EnvReader::envString(std::string_view name, std::string def) {
  const auto v = lookup(name);
  return v ? *v : def;
}

// Each env reader below runs while its flag is defined, so the "ignoring" lines of earlier readers
// are logged before a later fatal variable returns.
base::Result<Config> parseConfig(const std::vector<std::string>& args, const Getenv& env,
                                 base::LineLogger& log, std::string_view program) {
  using namespace std::chrono_literals;
  EnvReader e(env, log);
  Config c;
  // kExit makes a refused command line end the process inside Parse, which is why its result is
  // discarded below.
  base::FlagSet flags(std::string(program), base::FlagSet::OnError::kExit);
  // Defined in this order so that a fatal variable stops at the first one,
  // after the "ignoring" lines of the readers before it.
  flags.String(&c.agent, "agent", "http://127.0.0.1:8730", "");
  flags.String(&c.runDir, "run-dir", "/run/mirvane", "");
  flags.String(&c.socket, "mpv-socket", "/run/mirvane/mpv.sock", "");
  flags.String(&c.playlist, "playlist", "/run/mirvane/playlist.txt", "");
  // No default from the environment here: the help output would show it.
  flags.String(&c.token, "control-token", "",
               "control token for the agent (shows in the process list; prefer "
               "PYLAR_CONTROL_TOKEN or -control-token-file)");
  std::string tokenFile;
  flags.String(&tokenFile, "control-token-file", e.envString("PYLAR_CONTROL_TOKEN_FILE", ""),
               "file holding the control token for the agent");
  flags.Int(&c.fanRPMCriticalBelow, "fan-rpm-critical-below",
            e.envInt("PYLAR_FAN_RPM_CRITICAL_BELOW", 200), "RPM below this value are shown in red");
  flags.Int(&c.fanRPMWarningBelow, "fan-rpm-warning-below",
            e.envInt("PYLAR_FAN_RPM_WARNING_BELOW", 500),
            "RPM below this value are shown in orange");
  // The env default is read and checked before the flag exists, because a Result must be unwrapped
  // to become the default.
  auto recording = e.envBool("PYLAR_DOOR_RECORDING_ENABLED", false);
  if (!recording) return Fail(recording.error());
  flags.Bool(&c.doorRecording, "door-recording", *recording,
             "record local camera clips while the door is open");
  flags.String(&c.doorRecordingDir, "door-recording-dir",
               e.envString("PYLAR_DOOR_RECORDING_DIR", "/var/lib/pylar-agent/door-recordings"),
               "door recording directory");
  auto tail = e.envDuration("PYLAR_DOOR_RECORDING_TAIL", 15s);
  if (!tail) return Fail(tail.error());
  flags.Duration(&c.doorRecordingTail, "door-recording-tail", *tail,
                 "recording time after the door closes");
  auto max_duration = e.envDuration("PYLAR_DOOR_RECORDING_MAX_DURATION", 5min);
  if (!max_duration) return Fail(max_duration.error());
  flags.Duration(&c.doorRecordingMaxDuration, "door-recording-max-duration", *max_duration,
                 "maximum duration of one door recording");
  auto bitrate = e.envInt64("PYLAR_DOOR_RECORDING_VIDEO_BITRATE", 1500000);
  if (!bitrate) return Fail(bitrate.error());
  flags.Int(&c.doorRecordingVideoBitrate, "door-recording-video-bitrate", *bitrate,
            "H.264 target bitrate in bits per second");
  flags.Int(&c.doorRecordingMaxFiles, "door-recording-max-files",
            e.envInt("PYLAR_DOOR_RECORDING_MAX_FILES", 50), "maximum retained door recordings");
  auto max_bytes = e.envInt64("PYLAR_DOOR_RECORDING_MAX_BYTES", 1073741824);
  if (!max_bytes) return Fail(max_bytes.error());
  flags.Int(&c.doorRecordingMaxBytes, "door-recording-max-bytes", *max_bytes,
            "maximum bytes retained for door recordings");
  auto min_free = e.envFloat64("PYLAR_DOOR_RECORDING_MIN_FREE_PERCENT", 5);
  if (!min_free) return Fail(min_free.error());
  flags.Float64(&c.doorRecordingMinFreePercent, "door-recording-min-free-percent", *min_free,
                "stop recording at or below this disk free percentage");
  flags.String(&c.ffmpeg, "ffmpeg", e.envString("PYLAR_FFMPEG_PATH", "/usr/bin/ffmpeg"),
               "ffmpeg executable");
  flags.String(&c.listen, "listen", "127.0.0.1:8740", "");
  (void)flags.Parse(args);
  // WasSet is true even for an explicit empty -control-token, in which case the variable is not
  // consulted.
  c.tokenOnCommandLine = flags.WasSet("control-token");
  // lookup trims the variable, so " from-env\n" gives "from-env".
  if (!c.tokenOnCommandLine) c.token = e.envString("PYLAR_CONTROL_TOKEN", "");
  if (!tokenFile.empty()) {
    // A non-empty token from the flag or the variable, together with a token file, is refused
    // rather than one silently winning.
    if (!c.token.empty()) {
      return Fail(base::Error::New(
          "control token given twice: by -control-token-file and by -control-token or "
          "PYLAR_CONTROL_TOKEN"));
    }
    auto text = base::ReadFile(tokenFile);
    if (!text) return Fail(text.error().Wrap("read control token"));
    std::string_view t = *text;
    // Strips exactly one trailing "\n" or "\r\n"; other whitespace stays, so " spaced " is kept
    // whole and a file holding only "\n" is empty.
    if (t.ends_with('\n')) {
      t.remove_suffix(1);
      if (t.ends_with('\r')) t.remove_suffix(1);
    }
    if (t.empty()) return Fail(Errorf("read control token: {} is empty", tokenFile));
    c.token = std::string(t);
  }
  return c;
}

base::Status checkConfig(const Config& c) {
  if (c.fanRPMCriticalBelow < 0 || c.fanRPMWarningBelow < 0 ||
      c.fanRPMWarningBelow < c.fanRPMCriticalBelow) {
    return Fail(base::Error::New("invalid fan RPM thresholds: require 0 <= critical <= warning"));
  }
  // NaN needs its own test because both range comparisons are false for it and would let it
  // through.
  if (c.doorRecordingTail < base::Duration::zero() ||
      // ffmpeg's "-t" takes whole seconds: under 1 s would round to 0.
      c.doorRecordingMaxDuration < std::chrono::seconds(1) ||
      std::isnan(c.doorRecordingMinFreePercent) ||
      c.doorRecordingVideoBitrate < 100000 || c.doorRecordingMaxFiles <= 0 ||
      c.doorRecordingMaxBytes <= 0 || c.doorRecordingMinFreePercent < 0 ||
      c.doorRecordingMinFreePercent > 100) {
    return Fail(base::Error::New("invalid door recording limits"));
  }
  // The limit must hold at least one full clip; the defaults (5 min at 1500000 bit/s) need 300 ×
  // 2000000 × 0.125 × 1.05 = 78750000 bytes.
  if (c.doorRecordingMaxBytes <
      maximumClipBytes(c.doorRecordingMaxDuration, c.doorRecordingVideoBitrate)) {
    return Fail(
        base::Error::New("door recording byte limit is too small for one maximum-duration clip"));
  }
  return {};
}

}  // namespace pylar::modes
