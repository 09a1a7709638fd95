/*
 * Checks parseConfig and checkConfig against fake environments built from maps, with the log
 * captured so that the exact "ignoring" lines, or their absence, can be compared. The cases cover
 * the defaults, the precedence of flag over variable over built-in default, the wording of every
 * fatal variable, the boundaries of each start-up check and each source of the control token.
 */
#include "cmd/pylar-modes/config.h"

#include <cmath>
#include <fstream>
#include <map>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/pylar-modes/test_helpers.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::modes {
namespace {

using namespace std::chrono_literals;
using fakes::CapturedLog;

// The std::less<> comparator lets `find` take the string_view name without building a string; a
// name not in the map reads as unset.
Getenv envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The built-in defaults must also pass the start-up checks and log nothing.
TEST(ConfigTest, DefaultsWithoutEnvironment) {
  CapturedLog log;
  auto c = parseConfig({}, envOf({}), log.log());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->agent, "http://127.0.0.1:8730");
  EXPECT_EQ(c->runDir, "/run/mirvane");
  EXPECT_EQ(c->socket, "/run/mirvane/mpv.sock");
  EXPECT_EQ(c->playlist, "/run/mirvane/playlist.txt");
  EXPECT_EQ(c->token, "");
  EXPECT_EQ(c->fanRPMCriticalBelow, 200);
  EXPECT_EQ(c->fanRPMWarningBelow, 500);
  EXPECT_FALSE(c->doorRecording);
  EXPECT_EQ(c->doorRecordingDir, "/var/lib/pylar-agent/door-recordings");
  EXPECT_EQ(c->doorRecordingTail, 15s);
  EXPECT_EQ(c->doorRecordingMaxDuration, 5min);
  EXPECT_EQ(c->doorRecordingVideoBitrate, 1500000);
  EXPECT_EQ(c->doorRecordingMaxFiles, 50);
  EXPECT_EQ(c->doorRecordingMaxBytes, 1073741824);
  EXPECT_EQ(c->doorRecordingMinFreePercent, 5);
  EXPECT_EQ(c->ffmpeg, "/usr/bin/ffmpeg");
  EXPECT_EQ(c->listen, "127.0.0.1:8740");
  EXPECT_TRUE(checkConfig(*c).has_value());
  EXPECT_EQ(log.Text(), "");
}

// The flag wins over PYLAR_FAN_RPM_CRITICAL_BELOW (100 over 300). Values are trimmed ("  600 "
// gives 600), "1m30s" is 90 s, and the double-dash flag form is accepted.
TEST(ConfigTest, EnvironmentGivesDefaultsAndTheCommandLineWins) {
  CapturedLog log;
  auto c = parseConfig({"-fan-rpm-critical-below", "100", "--door-recording"},
                       envOf({{"PYLAR_FAN_RPM_CRITICAL_BELOW", "300"},
                              {"PYLAR_FAN_RPM_WARNING_BELOW", "  600 "},
                              {"PYLAR_DOOR_RECORDING_DIR", "  /srv/clips\t"},
                              {"PYLAR_DOOR_RECORDING_TAIL", "1m30s"},
                              {"PYLAR_DOOR_RECORDING_MIN_FREE_PERCENT", "   "},
                              {"PYLAR_FFMPEG_PATH", "ffmpeg"}}),
                       log.log());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->fanRPMCriticalBelow, 100);
  EXPECT_EQ(c->fanRPMWarningBelow, 600);
  EXPECT_TRUE(c->doorRecording);
  EXPECT_EQ(c->doorRecordingDir, "/srv/clips");
  EXPECT_EQ(c->doorRecordingTail, 90s);
  EXPECT_EQ(c->doorRecordingMinFreePercent, 5);  // blank counts as unset
  EXPECT_EQ(c->ffmpeg, "ffmpeg");
}

// A plain integer that does not parse keeps its default of 50 and logs one line.
TEST(ConfigTest, InvalidPlainIntegerIsIgnoredWithALine) {
  CapturedLog log;
  auto c = parseConfig({}, envOf({{"PYLAR_DOOR_RECORDING_MAX_FILES", "abc"}}), log.log());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->doorRecordingMaxFiles, 50);
  const std::string text = log.Text();
  const std::string want =
      "ignoring invalid PYLAR_DOOR_RECORDING_MAX_FILES=\"abc\": strconv.Atoi: parsing \"abc\": "
      "invalid syntax\n";
  ASSERT_GE(text.size(), 20u);
  // Compares only what follows the first 20 characters of the captured text, which precede the
  // message.
  EXPECT_EQ(text.substr(20), want) << text;
}

// Each reader other than envInt stops parsing; the value is quoted trimmed, and
// 99999999999999999999 overflows int64, giving "value out of range".
TEST(ConfigTest, InvalidValuesOfTheOtherReadersAreFatal) {
  struct Case {
    std::string var, value, want;
  };
  const Case cases[] = {
      {"PYLAR_DOOR_RECORDING_TAIL", "15",
       "invalid PYLAR_DOOR_RECORDING_TAIL=\"15\": time: missing unit in duration \"15\""},
      {"PYLAR_DOOR_RECORDING_MAX_DURATION", "5x",
       "invalid PYLAR_DOOR_RECORDING_MAX_DURATION=\"5x\": time: unknown unit \"x\" in duration "
       "\"5x\""},
      {"PYLAR_DOOR_RECORDING_ENABLED", "yes",
       "invalid PYLAR_DOOR_RECORDING_ENABLED=\"yes\": strconv.ParseBool: parsing \"yes\": invalid "
       "syntax"},
      {"PYLAR_DOOR_RECORDING_VIDEO_BITRATE", "1.5e6",
       "invalid PYLAR_DOOR_RECORDING_VIDEO_BITRATE=\"1.5e6\": strconv.ParseInt: parsing \"1.5e6\": "
       "invalid syntax"},
      {"PYLAR_DOOR_RECORDING_MAX_BYTES", " 99999999999999999999 ",
       "invalid PYLAR_DOOR_RECORDING_MAX_BYTES=\"99999999999999999999\": strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {"PYLAR_DOOR_RECORDING_MIN_FREE_PERCENT", "five",
       "invalid PYLAR_DOOR_RECORDING_MIN_FREE_PERCENT=\"five\": strconv.ParseFloat: parsing "
       "\"five\": invalid syntax"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    auto got = parseConfig({}, envOf({{c.var, c.value}}), log.log());
    ASSERT_FALSE(got.has_value()) << c.var;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Each case edits a copy of the parsed defaults, probing each bound from both sides: 999 ms is
// refused while 1 s passes, and a byte limit of 78750000 passes while one byte less does not.
TEST(ConfigTest, StartUpChecks) {
  const std::string kFan = "invalid fan RPM thresholds: require 0 <= critical <= warning";
  const std::string kLimits = "invalid door recording limits";
  const std::string kBudget = "door recording byte limit is too small for one maximum-duration clip";
  struct Case {
    const char* name;
    void (*change)(Config&);
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"equal thresholds", [](Config& c) { c.fanRPMCriticalBelow = c.fanRPMWarningBelow = 500; }, ""},
      {"warning below critical", [](Config& c) { c.fanRPMWarningBelow = 100; }, kFan},
      {"negative critical", [](Config& c) { c.fanRPMCriticalBelow = -1; }, kFan},
      {"zero tail", [](Config& c) { c.doorRecordingTail = 0s; }, ""},
      {"negative tail", [](Config& c) { c.doorRecordingTail = -1s; }, kLimits},
      {"zero max duration", [](Config& c) { c.doorRecordingMaxDuration = 0s; }, kLimits},
      {"max duration 999ms", [](Config& c) { c.doorRecordingMaxDuration = 999ms; }, kLimits},
      {"max duration 1s", [](Config& c) { c.doorRecordingMaxDuration = 1s; }, ""},
      {"min free NaN", [](Config& c) { c.doorRecordingMinFreePercent = std::nan(""); }, kLimits},
      {"bitrate 99999", [](Config& c) { c.doorRecordingVideoBitrate = 99999; }, kLimits},
      {"zero max files", [](Config& c) { c.doorRecordingMaxFiles = 0; }, kLimits},
      {"zero max bytes", [](Config& c) { c.doorRecordingMaxBytes = 0; }, kLimits},
      {"min free 100", [](Config& c) { c.doorRecordingMinFreePercent = 100; }, ""},
      {"min free 100.5", [](Config& c) { c.doorRecordingMinFreePercent = 100.5; }, kLimits},
      {"min free negative", [](Config& c) { c.doorRecordingMinFreePercent = -0.1; }, kLimits},
      {"budget 78750000", [](Config& c) { c.doorRecordingMaxBytes = 78750000; }, ""},
      {"budget 78749999", [](Config& c) { c.doorRecordingMaxBytes = 78749999; }, kBudget},
  };
  CapturedLog log;
  const Config defaults = *parseConfig({}, envOf({}), log.log());
  for (const Case& c : cases) {
    Config cfg = defaults;
    c.change(cfg);
    auto st = checkConfig(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
  // Ties the budget boundary above to the helper: 300 s × 2000000 × 0.125 × 1.05.
  EXPECT_EQ(maximumClipBytes(5min, 1500000), 78750000);
}

// The token files are written first: a plain line, a CRLF line, one with surrounding spaces and
// one holding only a newline.
TEST(ConfigTest, ControlTokenSources) {
  testutil::TempDir tmp;
  std::ofstream(tmp.Join("token")) << "from-file\n";
  std::ofstream(tmp.Join("crlf")) << "dos\r\n";
  std::ofstream(tmp.Join("bare")) << " spaced ";
  std::ofstream(tmp.Join("empty")) << "\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    std::string token;    // when it parses
    bool onCommandLine = false;
    std::string error;  // else
  };
  // Only the -control-token flag sets onCommandLine; a file named by the flag or by
  // PYLAR_CONTROL_TOKEN_FILE reads the same, and a file together with the variable's token is
  // refused.
  const Case cases[] = {
      {{}, {}, "", false, ""},
      {{}, {{"PYLAR_CONTROL_TOKEN", " from-env\n"}}, "from-env", false, ""},
      {{"-control-token", "flag"}, {{"PYLAR_CONTROL_TOKEN", "from-env"}}, "flag", true, ""},
      {{"-control-token-file", tmp.Join("token")}, {}, "from-file", false, ""},
      {{}, {{"PYLAR_CONTROL_TOKEN_FILE", tmp.Join("token")}}, "from-file", false, ""},
      {{"-control-token-file=" + tmp.Join("crlf")}, {}, "dos", false, ""},
      {{"-control-token-file=" + tmp.Join("bare")}, {}, " spaced ", false, ""},
      {{"-control-token-file", tmp.Join("missing")}, {}, "", false,
       "read control token: open " + tmp.Join("missing") + ": no such file or directory"},
      {{"-control-token-file", tmp.Join("empty")}, {}, "", false,
       "read control token: " + tmp.Join("empty") + " is empty"},
      {{"-control-token-file", tmp.Join("token")}, {{"PYLAR_CONTROL_TOKEN", "x"}}, "", false,
       "control token given twice: by -control-token-file and by -control-token or "
       "PYLAR_CONTROL_TOKEN"},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    auto got = parseConfig(c.args, envOf(c.env), log.log());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->token, c.token);
    EXPECT_EQ(got->tokenOnCommandLine, c.onCommandLine) << c.token;
    // No accepted source of the token logs anything.
    EXPECT_EQ(log.Text(), "");
  }
}

}  // namespace
}  // namespace pylar::modes
