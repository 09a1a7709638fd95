/*
 * Exercises the profile in two parts. Validate is driven by table cases that each edit a fresh
 * copy of the defaults and compare the exact first-failure message, and HasOverrides is tried for
 * every check and both flags. LoadProfile runs on files written into a temporary directory. Those
 * cases pin the error prefixes, show which keys survive a partial YAML, cover refusals from strict
 * decoding and hostile files, and check that the fingerprint follows the raw bytes.
 */
#include "internal/manufacturingtest/profile.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/sha256.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::manufacturingtest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Maps success to the empty string so a table case can use an empty want for a profile that
// passes.
std::string ValidateText(const Profile& p) {
  auto s = p.Validate();
  return s ? std::string() : s.error().Message();
}

// The other cases start from DefaultProfile, so they rely on the defaults both validating and
// having no overrides.
TEST(ProfileValidate, DefaultsPass) {
  EXPECT_EQ(ValidateText(DefaultProfile()), "");
  EXPECT_FALSE(DefaultProfile().HasOverrides());
}

TEST(ProfileValidate, EachRuleWithItsMessage) {
  struct Case {
    std::string_view name;
    std::function<void(Profile&)> edit;
    std::string_view want;  // empty: passes
  };
  // Cases sit on both sides of each bound: 200ms and 5s pass while 199ms fails. Several cases make
  // more than one edit to show that only the first rule in Validate's order is reported.
  const Case cases[] = {
      {"version 2", [](Profile& p) { p.Version = 2; }, "test profile version must be 1"},
      {"empty name", [](Profile& p) { p.Name = ""; }, "test profile name must be set without surrounding whitespace"},
      {"padded name", [](Profile& p) { p.Name = " x"; }, "test profile name must be set without surrounding whitespace"},
      {"name with trailing tab", [](Profile& p) { p.Name = "x\t"; },
       "test profile name must be set without surrounding whitespace"},
      {"global 8h", [](Profile& p) { p.GlobalTimeout = 8h; }, ""},
      {"global 8h1ns", [](Profile& p) { p.GlobalTimeout = 8h + 1ns; }, "global_timeout must be between 1ns and 8h"},
      {"global 0", [](Profile& p) { p.GlobalTimeout = 0s; }, "global_timeout must be between 1ns and 8h"},
      {"commissioning 0", [](Profile& p) { p.CommissioningTimeout = 0s; }, "door timeouts must be positive"},
      {"open door negative", [](Profile& p) { p.OpenDoorTimeout = -1s; }, "door timeouts must be positive"},
      {"sendings 3", [](Profile& p) { p.Thresholds.ExpectedSendings = 3; }, "expected_sendings must be 1 or 2"},
      {"sendings 1", [](Profile& p) { p.Thresholds.ExpectedSendings = 1; }, ""},
      {"modules 0", [](Profile& p) { p.Thresholds.ModulesPerScreen = 0; },
       "receiving_per_screen and modules_per_screen must be positive"},
      {"relay delay 200ms", [](Profile& p) { p.Thresholds.RelayStepDelay = 200ms; }, ""},
      {"relay delay 5s", [](Profile& p) { p.Thresholds.RelayStepDelay = 5s; }, ""},
      {"relay delay 199ms", [](Profile& p) { p.Thresholds.RelayStepDelay = 199ms; },
       "relay_step_delay must be between 200ms and 5s"},
      {"fps 2", [](Profile& p) { p.Thresholds.CameraFPS = 2; }, "camera_fps must currently be 1"},
      {"keep 0", [](Profile& p) { p.Thresholds.CameraKeepFrames = 0; }, "camera_keep_frames must be between 1 and 60"},
      {"keep 61", [](Profile& p) { p.Thresholds.CameraKeepFrames = 61; }, "camera_keep_frames must be between 1 and 60"},
      {"first frame 0 fails the range rule, not the positive rule",
       [](Profile& p) { p.Thresholds.CameraFirstFrameTimeout = 0s; },
       "camera_first_frame_timeout must be between 1ns and 1m"},
      {"first frame 61s", [](Profile& p) { p.Thresholds.CameraFirstFrameTimeout = 61s; },
       "camera_first_frame_timeout must be between 1ns and 1m"},
      {"fan -1", [](Profile& p) { p.Thresholds.FanPercent = -1; }, "fan percentages must be between 0 and 100"},
      {"pwm 101", [](Profile& p) { p.Thresholds.FanPWMMinimumPercent = 101; },
       "fan percentages must be between 0 and 100"},
      {"rpm -1", [](Profile& p) { p.Thresholds.FanRPMMinimum = -1; },
       "fan RPM threshold and consecutive samples are invalid"},
      {"samples 0", [](Profile& p) { p.Thresholds.FanConsecutiveSamples = 0; },
       "fan RPM threshold and consecutive samples are invalid"},
      {"fan timeout 0", [](Profile& p) { p.Thresholds.FanTimeout = 0s; }, "fan_timeout must be positive"},
      {"light timeout 0", [](Profile& p) { p.Thresholds.LightTimeout = 0s; }, "light_timeout must be positive"},
      {"sending on 0", [](Profile& p) { p.Thresholds.SendingOnTimeout = 0s; }, "sending_on_timeout must be positive"},
      {"off failures 0", [](Profile& p) { p.Thresholds.SendingOffFailures = 0; },
       "sending_off_failures must be positive"},
      {"flash 0", [](Profile& p) { p.Thresholds.LightFlashMinimumLux = 0; }, "light thresholds are invalid"},
      {"cover 800/800 with the cover step",
       [](Profile& p) {
         // The covered maximum of 800 equals the default flash minimum of 800, and fails because
         // the flash minimum must be strictly greater.
         p.Thresholds.LightCoverStepEnabled = true;
         p.Thresholds.LightCoveredMaximumLux = 800;
       },
       "light cover thresholds are invalid"},
      {"cover 800/800 without the cover step", [](Profile& p) { p.Thresholds.LightCoveredMaximumLux = 800; }, ""},
      {"cover negative", [](Profile& p) {
         p.Thresholds.LightCoverStepEnabled = true;
         p.Thresholds.LightCoveredMaximumLux = -1;
       },
       "light cover thresholds are invalid"},
      {"retention days 0", [](Profile& p) { p.Retention.CompletedDays = 0; }, "retention limits must be positive"},
      {"door off alone", [](Profile& p) { p.Checks.Door.Enabled = false; },
       "checks.sending_power must be disabled when checks.door is disabled"},
      {"door and power off", [](Profile& p) {
         // With sending power off, the next dependant in Validate's list, vibration, is the one
         // named.
         p.Checks.Door.Enabled = false;
         p.Checks.SendingPower.Enabled = false;
       },
       "checks.vibration must be disabled when checks.door is disabled"},
      {"door off with its dependants, fans stay", [](Profile& p) {
         // Disabling the three door-dependent checks is enough; fans may stay enabled with the
         // door off.
         p.Checks.Door.Enabled = false;
         p.Checks.SendingPower.Enabled = false;
         p.Checks.Vibration.Enabled = false;
         p.Checks.Light.Enabled = false;
       },
       ""},
      {"door not required", [](Profile& p) { p.Checks.Door.Required = false; }, ""},
      {"the first failing rule wins", [](Profile& p) {
         // Both rules fail, and the version is checked before the name, so its message wins.
         p.Version = 0;
         p.Name = "";
       },
       "test profile version must be 1"},
  };
  for (const auto& c : cases) {
    // A fresh default profile per case keeps edits from leaking between cases.
    Profile p = DefaultProfile();
    c.edit(p);
    EXPECT_EQ(ValidateText(p), c.want) << c.name;
  }
}

TEST(ProfileOverrides, AnyCheckNotEnabledOrNotRequired) {
  for (const auto& entry : kCheckEntries) {
    // enabled_off chooses which flag is cleared, so each check in kCheckEntries is tried once
    // disabled and once optional.
    for (bool enabled_off : {true, false}) {
      Profile p = DefaultProfile();
      Check& c = p.Checks.*entry.field;
      (enabled_off ? c.Enabled : c.Required) = false;
      EXPECT_TRUE(p.HasOverrides()) << entry.key;
    }
  }
}

class LoadProfileTest : public ::testing::Test {
 protected:
  // Writes in binary mode so the bytes on disk, and thus their hash, match text exactly. Reusing a
  // name overwrites the earlier file.
  std::string Write(std::string_view text, std::string_view name = "profile.yaml") {
    std::string path = dir_.Join(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testutil::TempDir dir_;
};

TEST_F(LoadProfileTest, VersionAndNameKeepEveryOtherDefault) {
  const std::string text = "version: 1\nname: line-2\n";
  auto got = LoadProfile(Write(text));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Profile want = DefaultProfile();
  want.Name = "line-2";
  EXPECT_EQ(got->profile, want);
  // The fingerprint equals the hash of the text itself and is 64 hex digits long.
  EXPECT_EQ(got->SHA256, base::Sha256Hex(text));
  EXPECT_EQ(got->SHA256.size(), 64u);
}

TEST_F(LoadProfileTest, NestedKeysKeepTheirSiblings) {
  auto got = LoadProfile(Write(
      "checks:\n"
      "  light:\n"
      "    required: false\n"
      "thresholds:\n"
      "  fan_timeout: 1m30s\n"
      "  light_flash_minimum_lux: 950.5\n"
      "retention: {completed_runs: 5}\n"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  Profile want = DefaultProfile();
  want.Checks.Light.Required = false;
  // 1m30s in the YAML decodes to 90s, and the other keys in each nested section keep their
  // defaults.
  want.Thresholds.FanTimeout = 90s;
  want.Thresholds.LightFlashMinimumLux = 950.5;
  want.Retention.CompletedRuns = 5;
  EXPECT_EQ(got->profile, want);
  // Making light optional is enough for HasOverrides.
  EXPECT_TRUE(got->profile.HasOverrides());
}

TEST_F(LoadProfileTest, Refusals) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // Only a substring is pinned, since the full text, such as the reason after an invalid
    // duration, is not fixed by these cases.
    std::string_view want;  // after "parse test profile <path>: "
  };
  const Case cases[] = {
      {"unknown nested key", "thresholds:\n  fan_speed: 3\n", "line 2, column 3: unknown key \"fan_speed\" in thresholds"},
      {"unknown check", "checks:\n  toaster: {}\n", "line 2, column 3: unknown key \"toaster\" in checks"},
      {"unknown check flag", "checks:\n  door: {optional: true}\n", "unknown key \"optional\" in checks.door"},
      {"bare number duration", "open_door_timeout: 30\n", "invalid duration \"30\": "},
      {"duplicate key", "name: a\nname: b\n", "line 2, column 1: duplicate key \"name\" at the top level"},
      {"wrong type", "version: one\n", "version: cannot read \"one\" as an integer"},
      {"quoted bool", "checks:\n  door:\n    enabled: \"false\"\n", "checks.door.enabled: cannot read"},
      {"empty file", "", "end of input"},
      {"comments only", "# nothing\n", "end of input"},
      {"scalar document", "42\n", "the test profile must be a mapping, got a scalar"},
      {"broken YAML", "name: [a\n", "line "},
  };
  for (const auto& c : cases) {
    // Every case reuses profile.yaml, which is overwritten before each load.
    const std::string path = Write(c.text);
    auto got = LoadProfile(path);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().Message(), StartsWith("parse test profile " + path + ": ")) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr(std::string(c.want))) << c.name;
  }
}

TEST_F(LoadProfileTest, ValidationErrorIsNotPrefixed) {
  // Eight hours plus one nanosecond decodes fine, and only the inclusive 8h ceiling in Validate
  // refuses it.
  auto got = LoadProfile(Write("global_timeout: 8h0m0.000000001s\n"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "global_timeout must be between 1ns and 8h");

  // A disabled door alone trips the dependency rule, naming sending power as the first dependant.
  auto door = LoadProfile(Write("checks: {door: {enabled: false}}\n"));
  ASSERT_FALSE(door.has_value());
  EXPECT_EQ(door.error().Message(), "checks.sending_power must be disabled when checks.door is disabled");
}

TEST_F(LoadProfileTest, MissingFileNamesThePath) {
  const std::string path = dir_.Join("absent.yaml");
  auto got = LoadProfile(path);
  ASSERT_FALSE(got.has_value());
  // The read prefix names the path, and the cause names it again with the open error.
  EXPECT_EQ(got.error().Message(), "read test profile " + path + ": open " + path + ": no such file or directory");
}

// The profile is read under the configuration's limits: regular files of
// at most 1 MiB, opened without blocking, and a bounded number of nodes.
TEST_F(LoadProfileTest, HostileFilesAreRefused) {
  const std::string fifo = dir_.Join("fifo.yaml");
  // The FIFO has no writer, so a blocking open for reading would wait forever; the load must
  // return promptly with a read error instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = LoadProfile(fifo);
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_THAT(from_fifo.error().Message(), StartsWith("read test profile " + fifo + ": "));

  // A comment of 1 << 20 bytes pushes the file just over 1 MiB, so the size limit refuses it
  // although the YAML itself is tiny.
  auto big = LoadProfile(Write("name: x\n# " + std::string(1 << 20, 'x') + "\n", "big.yaml"));
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error().Message(), HasSubstr("larger than"));

  // Nine levels of nine aliases each: a few hundred bytes, 9^9 nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Each level lists nine aliases of the one before, so a{i} expands to 9^(i+1) scalars. The node
  // cap must stop this during decoding, which is why the parse prefix is expected.
  for (int i = 1; i < 9; ++i) {
    bomb += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  }
  const std::string path = Write(bomb, "bomb.yaml");
  auto exploded = LoadProfile(path);
  ASSERT_FALSE(exploded.has_value());
  EXPECT_THAT(exploded.error().Message(), StartsWith("parse test profile " + path + ": "));
  EXPECT_THAT(exploded.error().Message(), HasSubstr("more than 100000 nodes"));
}

TEST_F(LoadProfileTest, OnlyTheFirstDocumentCounts) {
  // The broken second document is never decoded; only the first one sets the profile.
  auto got = LoadProfile(Write("name: first\n---\nname: [broken\n"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->profile.Name, "first");
}

TEST_F(LoadProfileTest, FingerprintCoversCommentsAndWhiteSpace) {
  auto a = LoadProfile(Write("name: x\n", "a.yaml"));
  auto b = LoadProfile(Write("name: x  # edited\n", "b.yaml"));
  auto c = LoadProfile(Write("name:  x\n", "c.yaml"));
  // Adding a comment or an extra space leaves the decoded profile equal but changes the hash.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->profile, b->profile);
  EXPECT_NE(a->SHA256, b->SHA256);
  EXPECT_NE(a->SHA256, c->SHA256);
}

}  // namespace
}  // namespace pylar::manufacturingtest
