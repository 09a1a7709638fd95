/*
 * Turns a YAML test profile into a Profile and checks it. LoadProfile reads the file under a byte
 * limit and hands the text to DecodeProfile. DecodeProfile starts from DefaultProfile and lets
 * ReadProfile and its per-section helpers overwrite only the keys present. LoadProfile then runs
 * Validate and pairs the result with a SHA-256 of the raw bytes. Validate applies its rules in a
 * fixed order and returns only the first failure, so the order of its messages is part of the
 * behaviour; HasOverrides and ReadChecks both walk kCheckEntries, so the accepted YAML keys and
 * the override scan follow the same table.
 */
#include "internal/manufacturingtest/profile.h"

#include <chrono>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/base/bounded_file.h"
#include "internal/base/quote.h"
#include "internal/base/sha256.h"
#include "internal/config/yaml_decode.h"

namespace pylar::manufacturingtest {
namespace {

using base::Errorf;
using base::Fail;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Wraps a fixed message in a failed Status; rules whose message names a key build theirs with
// Errorf instead.
base::Status Invalid(std::string_view message) { return Fail(base::Error::New(std::string(message))); }

// Strictly greater than zero, so 0s and any negative duration fail.
bool Positive(Duration d) { return d.D() > nanoseconds(0); }

// Inclusive at both ends: with 1ns and 8h, exactly 8h passes and 8h plus 1ns fails.
bool Between(Duration d, base::Duration low, base::Duration high) { return d.D() >= low && d.D() <= high; }

}  // namespace

// A value-initialised Profile, so every default comes from the member initialisers in the header.
Profile DefaultProfile() { return Profile{}; }

base::Status Profile::Validate() const {
  const auto& t = Thresholds;
  if (Version != 1) return Invalid("test profile version must be 1");
  // TrimSpace shortens a padded name, so a length mismatch means leading or trailing whitespace: "
  // x" trims to one byte against two and fails. An empty name fails before trimming matters.
  if (Name.empty() || base::TrimSpace(Name).size() != Name.size()) {
    return Invalid("test profile name must be set without surrounding whitespace");
  }
  // Zero and negative timeouts fall below the 1ns floor, and the 8h ceiling is inclusive.
  if (!Between(GlobalTimeout, nanoseconds(1), hours(8))) return Invalid("global_timeout must be between 1ns and 8h");
  if (!Positive(OpenDoorTimeout) || !Positive(CloseDoorTimeout) || !Positive(SerialEntryTimeout) ||
      !Positive(CommissioningTimeout)) {
    return Invalid("door timeouts must be positive");
  }
  if (t.ExpectedSendings != 1 && t.ExpectedSendings != 2) return Invalid("expected_sendings must be 1 or 2");
  if (t.ReceivingPerScreen <= 0 || t.ModulesPerScreen <= 0) {
    return Invalid("receiving_per_screen and modules_per_screen must be positive");
  }
  if (!Between(t.RelayStepDelay, milliseconds(200), seconds(5))) {
    return Invalid("relay_step_delay must be between 200ms and 5s");
  }
  if (t.CameraFPS != 1) return Invalid("camera_fps must currently be 1");
  if (t.CameraKeepFrames < 1 || t.CameraKeepFrames > 60) return Invalid("camera_keep_frames must be between 1 and 60");
  // Checked here first, so a zero value reports this range message and never reaches the positive
  // loop below, which lists the same field again.
  if (!Between(t.CameraFirstFrameTimeout, nanoseconds(1), minutes(1))) {
    return Invalid("camera_first_frame_timeout must be between 1ns and 1m");
  }
  if (t.FanPercent < 0 || t.FanPercent > 100 || t.FanPWMMinimumPercent < 0 || t.FanPWMMinimumPercent > 100) {
    return Invalid("fan percentages must be between 0 and 100");
  }
  if (t.FanRPMMinimum < 0 || t.FanConsecutiveSamples <= 0) {
    return Invalid("fan RPM threshold and consecutive samples are invalid");
  }
  // Pairs key names with values so the loop can name the offending key; entries are checked in
  // this order and the first non-positive one is reported.
  const std::pair<std::string_view, Duration> step_limits[] = {
      {"fan_timeout", t.FanTimeout},
      {"sending_off_timeout", t.SendingOffTimeout},
      {"sending_on_timeout", t.SendingOnTimeout},
      {"vibration_timeout", t.VibrationTimeout},
      {"light_timeout", t.LightTimeout},
      {"camera_first_frame_timeout", t.CameraFirstFrameTimeout},
  };
  for (const auto& [key, d] : step_limits) {
    if (!Positive(d)) return Fail(Errorf("{} must be positive", key));
  }
  if (t.SendingOffFailures <= 0) return Invalid("sending_off_failures must be positive");
  // Written so that NaN fails as well.
  if (!(t.LightFlashMinimumLux > 0)) return Invalid("light thresholds are invalid");
  // The cover bounds matter only when the cover step runs. Then the covered maximum must be
  // non-negative and the flash minimum strictly above it, so 800 and 800 fail while 100 and 800
  // pass; with the step off, any covered value is accepted.
  if (t.LightCoverStepEnabled &&
      !(t.LightCoveredMaximumLux >= 0 && t.LightFlashMinimumLux > t.LightCoveredMaximumLux)) {
    return Invalid("light cover thresholds are invalid");
  }
  if (Retention.CompletedDays <= 0 || Retention.CompletedRuns <= 0) {
    return Invalid("retention limits must be positive");
  }
  // With the door disabled, sending power, vibration and light must be disabled too. They are
  // tested in this order and the first still enabled is named; other checks, and the door's
  // Required flag, are not constrained.
  if (!Checks.Door.Enabled) {
    const CheckEntry door_bound[] = {
        {"sending_power", &manufacturingtest::Checks::SendingPower},
        {"vibration", &manufacturingtest::Checks::Vibration},
        {"light", &manufacturingtest::Checks::Light},
    };
    for (const auto& entry : door_bound) {
      // entry.field is a pointer to member, so .* selects the matching Check out of this profile's
      // Checks.
      if ((Checks.*entry.field).Enabled) {
        return Fail(Errorf("checks.{} must be disabled when checks.door is disabled", entry.key));
      }
    }
  }
  return {};
}

// Any check that is disabled or merely optional counts as an override. The defaults have every
// check enabled and required, so they yield false.
bool Profile::HasOverrides() const {
  for (const auto& entry : kCheckEntries) {
    const Check& c = Checks.*entry.field;
    if (!c.Enabled || !c.Required) return true;
  }
  return false;
}

}  // namespace pylar::manufacturingtest

namespace pylar::manufacturingtest {
namespace {

using base::Status;
using config::strict::DecodeMapping;
using config::strict::Into;
using config::strict::ReadBool;
using config::strict::ReadDuration;
using config::strict::ReadFloat;
using config::strict::ReadInt;

// Each check is a mapping of at most enabled and required; a flag left out keeps its current
// value.
Status ReadCheck(const YAML::Node& v, const std::string& path, Check& c) {
  return DecodeMapping(v, path, {
      {"enabled", Into(c.Enabled, ReadBool)},
      {"required", Into(c.Required, ReadBool)},
  });
}

Status ReadChecks(const YAML::Node& v, const std::string& path, Checks& c) {
  std::vector<config::strict::Field> fields;
  fields.reserve(std::size(kCheckEntries));
  // Builds the field list from kCheckEntries so the accepted keys are exactly those of the table;
  // each entry's member pointer selects the Check that ReadCheck fills.
  for (const auto& entry : kCheckEntries) fields.push_back({entry.key, Into(c.*entry.field, ReadCheck)});
  return DecodeMapping(v, path, fields);
}

// Each key maps to one Thresholds member, and a key left out leaves that member's default in
// place.
Status ReadThresholds(const YAML::Node& v, const std::string& path, Thresholds& t) {
  return DecodeMapping(v, path, {
      {"expected_sendings", Into(t.ExpectedSendings, ReadInt<std::int64_t>)},
      {"receiving_per_screen", Into(t.ReceivingPerScreen, ReadInt<std::int64_t>)},
      {"modules_per_screen", Into(t.ModulesPerScreen, ReadInt<std::int64_t>)},
      {"relay_step_delay", Into(t.RelayStepDelay, ReadDuration)},
      {"camera_fps", Into(t.CameraFPS, ReadInt<std::int64_t>)},
      {"camera_keep_frames", Into(t.CameraKeepFrames, ReadInt<std::int64_t>)},
      {"camera_first_frame_timeout", Into(t.CameraFirstFrameTimeout, ReadDuration)},
      {"fan_percent", Into(t.FanPercent, ReadInt<std::int64_t>)},
      {"fan_pwm_minimum_percent", Into(t.FanPWMMinimumPercent, ReadInt<std::int64_t>)},
      {"fan_rpm_minimum", Into(t.FanRPMMinimum, ReadInt<std::int64_t>)},
      {"fan_consecutive_samples", Into(t.FanConsecutiveSamples, ReadInt<std::int64_t>)},
      {"fan_timeout", Into(t.FanTimeout, ReadDuration)},
      {"sending_off_timeout", Into(t.SendingOffTimeout, ReadDuration)},
      {"sending_on_timeout", Into(t.SendingOnTimeout, ReadDuration)},
      {"sending_off_failures", Into(t.SendingOffFailures, ReadInt<std::int64_t>)},
      {"vibration_timeout", Into(t.VibrationTimeout, ReadDuration)},
      {"light_timeout", Into(t.LightTimeout, ReadDuration)},
      {"light_cover_step_enabled", Into(t.LightCoverStepEnabled, ReadBool)},
      {"light_covered_maximum_lux", Into(t.LightCoveredMaximumLux, ReadFloat)},
      {"light_flash_minimum_lux", Into(t.LightFlashMinimumLux, ReadFloat)},
  });
}

Status ReadRetention(const YAML::Node& v, const std::string& path, Retention& r) {
  return DecodeMapping(v, path, {
      {"completed_days", Into(r.CompletedDays, ReadInt<std::int64_t>)},
      {"completed_runs", Into(r.CompletedRuns, ReadInt<std::int64_t>)},
  });
}

Status ReadProfile(const YAML::Node& v, Profile& p) {
  // A null root is passed on to DecodeMapping. Any other non-mapping, such as the scalar 42, is
  // refused here with a message naming its kind.
  if (!v.IsNull() && !v.IsMap()) {
    return base::Fail(config::strict::At(
        v, fmt::format("the test profile must be a mapping, got {}", config::strict::KindOf(v))));
  }
  // The empty path marks the top level in messages, as in a duplicate key reported "at the top
  // level".
  return DecodeMapping(v, "", {
      {"version", Into(p.Version, ReadInt<std::int64_t>)},
      {"name", Into(p.Name, config::strict::ReadText)},
      {"global_timeout", Into(p.GlobalTimeout, ReadDuration)},
      {"open_door_timeout", Into(p.OpenDoorTimeout, ReadDuration)},
      {"close_door_timeout", Into(p.CloseDoorTimeout, ReadDuration)},
      {"serial_entry_timeout", Into(p.SerialEntryTimeout, ReadDuration)},
      {"commissioning_timeout", Into(p.CommissioningTimeout, ReadDuration)},
      {"checks", Into(p.Checks, ReadChecks)},
      {"thresholds", Into(p.Thresholds, ReadThresholds)},
      {"retention", Into(p.Retention, ReadRetention)},
  });
}

}  // namespace

base::Result<Profile> DecodeProfile(std::string_view text) {
  // Decoding over the defaults means absent keys keep them. The result is not validated, so a
  // caller needing a checked profile must call Validate itself.
  Profile p = DefaultProfile();
  auto s = config::strict::DecodeDocument(std::string(text), [&p](const YAML::Node& root) { return ReadProfile(root, p); });
  // On failure the partly filled profile is dropped and only the error is returned.
  if (!s) return base::Fail(s.error());
  return p;
}

base::Result<LoadedProfile> LoadProfile(const std::string& path) {
  // Reads with the same byte limit as configuration documents. Any failure here, including a
  // missing or non-regular file, gets the "read test profile <path>" prefix.
  auto bytes = base::ReadBoundedFile(path, {.max_bytes = config::strict::kMaxDocumentBytes});
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "read test profile {}", path));
  auto profile = DecodeProfile(*bytes);
  if (!profile) return base::Fail(base::Wrapf(profile.error(), "parse test profile {}", path));
  // Validation messages pass through without the path prefix, unlike read and parse errors.
  if (auto s = profile->Validate(); !s) return base::Fail(s.error());
  // The hash covers the raw bytes, not the decoded profile, so edits to comments or spacing change
  // the fingerprint even when the profile compares equal.
  return LoadedProfile{std::move(*profile), base::Sha256Hex(*bytes)};
}

}  // namespace pylar::manufacturingtest
