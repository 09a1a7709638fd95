// The manufacturing-test profile: which checks run, which must pass, and the
// time limits and thresholds of the steps. The manager loads, checks and
// fingerprints it at the start of every run, so an edited file takes effect
// at the next run and a run keeps the profile it started with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace pylar::manufacturingtest {

// Durations in the profile use the configuration's notation and rules
// (250ms, 20s, 1h30m; a bare number other than 0 is refused).
using Duration = config::Duration;

struct Check {
  bool Enabled = true;
  bool Required = true;

  bool operator==(const Check&) const = default;
};

// One check per step; the order is the order of the YAML keys below and of
// the override rule.
struct Checks {
  Check RPi;
  Check Network;
  Check Platform;
  Check Commissioning;
  Check Watchdog;
  Check Serial;
  Check MC300;
  Check Sensors;
  Check NovaStar;
  Check Modules;
  Check RelayBoard;
  Check Camera;
  Check Door;
  Check SendingPower;
  Check Fans;
  Check Vibration;
  Check Light;

  bool operator==(const Checks&) const = default;
};

struct CheckEntry {
  std::string_view key;
  Check Checks::*field;
};

// The 17 checks with their YAML keys, in order.
inline constexpr CheckEntry kCheckEntries[] = {
    {"rpi", &Checks::RPi},
    {"network", &Checks::Network},
    {"platform", &Checks::Platform},
    {"commissioning", &Checks::Commissioning},
    {"watchdog", &Checks::Watchdog},
    {"serial", &Checks::Serial},
    {"mc300", &Checks::MC300},
    {"sensors", &Checks::Sensors},
    {"novastar", &Checks::NovaStar},
    {"modules", &Checks::Modules},
    {"relay_board", &Checks::RelayBoard},
    {"camera", &Checks::Camera},
    {"door", &Checks::Door},
    {"sending_power", &Checks::SendingPower},
    {"fans", &Checks::Fans},
    {"vibration", &Checks::Vibration},
    {"light", &Checks::Light},
};

struct Thresholds {
  std::int64_t ExpectedSendings = 2;
  std::int64_t ReceivingPerScreen = 6;
  std::int64_t ModulesPerScreen = 24;
  Duration RelayStepDelay = std::chrono::milliseconds(250);
  std::int64_t CameraFPS = 1;
  std::int64_t CameraKeepFrames = 60;
  Duration CameraFirstFrameTimeout = std::chrono::seconds(20);
  std::int64_t FanPercent = 100;
  std::int64_t FanPWMMinimumPercent = 95;
  std::int64_t FanRPMMinimum = 4500;
  std::int64_t FanConsecutiveSamples = 2;
  Duration FanTimeout = std::chrono::seconds(10);
  Duration SendingOffTimeout = std::chrono::seconds(10);
  Duration SendingOnTimeout = std::chrono::minutes(1);
  std::int64_t SendingOffFailures = 2;
  Duration VibrationTimeout = std::chrono::minutes(30);
  Duration LightTimeout = std::chrono::minutes(30);
  bool LightCoverStepEnabled = false;
  double LightCoveredMaximumLux = 100;
  double LightFlashMinimumLux = 800;

  bool operator==(const Thresholds&) const = default;
};

// Validated only; finished runs are never deleted by the agent.
struct Retention {
  std::int64_t CompletedDays = 30;
  std::int64_t CompletedRuns = 20;

  bool operator==(const Retention&) const = default;
};

struct Profile {
  std::int64_t Version = 1;
  std::string Name = "production-v1";
  Duration GlobalTimeout = std::chrono::hours(4);
  Duration OpenDoorTimeout = std::chrono::minutes(30);
  Duration CloseDoorTimeout = std::chrono::minutes(30);
  Duration SerialEntryTimeout = std::chrono::minutes(30);
  Duration CommissioningTimeout = std::chrono::minutes(30);
  manufacturingtest::Checks Checks;
  manufacturingtest::Thresholds Thresholds;
  manufacturingtest::Retention Retention;

  // The first rule that fails, with its message; see profile.cpp.
  base::Status Validate() const;
  // True when any of the 17 checks is not both enabled and required.
  bool HasOverrides() const;

  bool operator==(const Profile&) const = default;
};

// Every check enabled and required, the thresholds' defaults.
Profile DefaultProfile();

struct LoadedProfile {
  Profile profile;
  // SHA-256 of the file's bytes exactly as read, 64 lower-case hex digits.
  std::string SHA256;
};

// Reads, decodes (strictly, over the defaults), validates and fingerprints
// the profile at `path`. Errors: "read test profile <path>: <cause>",
// "parse test profile <path>: <cause>", or a validation message unchanged.
base::Result<LoadedProfile> LoadProfile(const std::string& path);

// Decodes profile YAML over the defaults without validating; the cause of
// "parse test profile" (exposed for the fuzz target).
base::Result<Profile> DecodeProfile(std::string_view text);

}  // namespace pylar::manufacturingtest
