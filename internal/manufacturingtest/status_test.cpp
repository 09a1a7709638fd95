/*
 * Tests the functions behind the status document: the default row table, the start document a
 * profile produces, EncodeStatus's exact text and member order, DecodeStatus's round trip and
 * refusals, and the one-line summaries and compact forms of step values. No file system is
 * involved. The encoding tests set TZ to UTC so that time stamps print in a fixed zone.
 */
#include "internal/manufacturingtest/status.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pylar::manufacturingtest {
namespace {

using namespace std::chrono_literals;

// Builds a time from nanoseconds since the Unix epoch, so fractions such as 250 ms reach the
// encoding.
base::Time At(std::int64_t unix_ns) { return base::Time(std::chrono::nanoseconds(unix_ns)); }

// status_document relies on these ids and this order: index 3 is rpi, and sending_power and light
// are the rows that phase families map to.
TEST(DefaultRows, NineteenPendingRowsInOrder) {
  auto rows = defaultRows();
  ASSERT_EQ(rows.size(), 19u);
  const std::pair<std::string_view, std::string_view> want[] = {
      {"serial", "SERIAL"}, {"hostname", "HOSTNAME"}, {"mesh", "REMOTE"}, {"rpi", "RPI"},
      {"network", "NETWORK"}, {"platform", "PLATFORM"}, {"sending", "SENDING"}, {"receiving", "RECEIVING"},
      {"modules", "MODULES"}, {"mc300", "MC30"}, {"sensors", "SENSORS"}, {"relay_board", "RELAY BOARD"},
      {"camera", "CAM"}, {"door", "DOOR"}, {"sending_power", "SCREEN POWER"}, {"fans", "FANS"},
      {"vibration", "VIBRATION"}, {"light", "LIGHT SENSOR"}, {"watchdog", "WATCHDOG"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ID, want[i].first);
    EXPECT_EQ(rows[i].Label, want[i].second);
    EXPECT_EQ(rows[i].State, "PENDING");
    EXPECT_TRUE(rows[i].Detail.empty());
    EXPECT_FALSE(rows[i].Active);
  }
}

// Disabling the two check groups together skips exactly four rows, with detail "profile override",
// and adds one override note. A check that stays enabled but is not required still leaves every
// row pending, yet it also yields one override.
TEST(StartStatus, DisabledChecksSkipTheirRowsAndOverridesAreNoted) {
  LoadedProfile loaded{DefaultProfile(), std::string(64, 'a')};
  loaded.profile.Checks.Commissioning.Enabled = false;
  loaded.profile.Checks.NovaStar.Enabled = false;
  Status s = startStatus("1700000000000000000", loaded, At(5));
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Phase, "starting");
  EXPECT_EQ(s.Result, "RUNNING");
  EXPECT_EQ(s.ProfileName, "production-v1");
  EXPECT_EQ(s.Overrides, std::vector<std::string>{"profile contains disabled or non-required checks"});
  for (const auto& row : s.Rows) {
    bool skipped = row.ID == "hostname" || row.ID == "mesh" || row.ID == "sending" || row.ID == "receiving";
    EXPECT_EQ(row.State, skipped ? "SKIPPED" : "PENDING") << row.ID;
    EXPECT_EQ(row.Detail, skipped ? "profile override" : "") << row.ID;
  }

  // Not required but enabled: still pending, yet an override.
  LoadedProfile relaxed{DefaultProfile(), ""};
  relaxed.profile.Checks.Door.Required = false;
  Status r = startStatus("1", relaxed, At(5));
  EXPECT_EQ(r.Overrides.size(), 1u);
  for (const auto& row : r.Rows) EXPECT_EQ(row.State, "PENDING") << row.ID;
}

// The idle document is cut to one row to keep the expected text short. Zero times encode as year
// one, updated_at carries .25 with trailing zeros dropped, empty strings and a false Active are
// omitted while running false is kept, and the text ends with a newline.
TEST(EncodeStatus, IdleDocumentWithZeroTimes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Status s = idleStatus(At(1'700'000'000'250'000'000));
  s.Rows.resize(1);
  EXPECT_EQ(EncodeStatus(s),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"ended_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"updated_at\": \"2023-11-14T22:13:20.25Z\",\n"
            "  \"running\": false,\n"
            "  \"phase\": \"idle\",\n"
            "  \"rows\": [\n"
            "    {\n"
            "      \"id\": \"serial\",\n"
            "      \"label\": \"SERIAL\",\n"
            "      \"state\": \"PENDING\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// Fills every member so that none is omitted: a step whose error holds <, & and >, values of five
// kinds, and a skipped step with neither error nor values.
Status FullStatus() {
  Status s;
  s.LocalRunID = "1700000000000000001";
  s.ProfileName = "p";
  s.ProfileSHA256 = std::string(64, 'f');
  s.StartedAt = At(1'700'000'000'000'000'001);
  s.EndedAt = At(1'700'000'001'000'000'000);
  s.UpdatedAt = At(1'700'000'001'000'000'000);
  s.Phase = "FAIL";
  s.Prompt = "FAN 100%";
  s.Result = "FAIL";
  s.Error = "fans did not reach required PWM/RPM";
  s.Serial = "12345678";
  s.Overrides = {"profile contains disabled or non-required checks"};
  s.Rows = {Row{"fans", "FANS", "ACTIVE", "FAN 100%", true}};
  StepRecord step;
  step.ID = "relay_board";
  step.StartedAt = At(1'700'000'000'500'000'000);
  step.EndedAt = At(1'700'000'000'600'000'000);
  step.Passed = false;
  step.Error = "boom <&>";
  step.Values = {{"states", std::array<bool, 4>{true, false, false, true}},
                 {"a_float", 2.5},
                 {"count", std::int64_t{-3}},
                 {"ok", true},
                 {"text", std::string("x")}};
  s.Steps = {step, StepRecord{"camera", At(1), At(1), true, true, "", {}}};
  s.Photos = {PhotoRecord{"manufacturing-tests/runs/1/photos/frame-000.jpg", std::string(64, '0')}};
  return s;
}

TEST(EncodeStatus, MembersInOrderAndOmittedWhenEmpty) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string text = EncodeStatus(FullStatus());
  const char* keys[] = {"\"schema_version\"", "\"local_run_id\"", "\"profile_name\"", "\"profile_sha256\"",
                        "\"started_at\"",     "\"ended_at\"",     "\"updated_at\"",   "\"running\"",
                        "\"phase\"",          "\"prompt\"",       "\"result\"",       "\"error\"",
                        "\"serial\"",         "\"overrides\"",    "\"rows\"",         "\"steps\"",
                        "\"photos\""};
  // Each key is searched from where the previous one was found, so any key that appears before its
  // predecessor fails the order check.
  std::size_t at = 0;
  for (const char* key : keys) {
    auto found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in order";
    at = found;
  }
  // Values come out in key order, a_float first although states was inserted first; booleans in an
  // array print one per line.
  EXPECT_NE(text.find("\"values\": {\n        \"a_float\": 2.5,\n        \"count\": -3,\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"states\": [\n          true,\n          false,"), std::string::npos);
  EXPECT_NE(text.find("\"error\": \"boom \\u003c\\u0026\\u003e\""), std::string::npos);
  // The skipped record has no error and no values, and says so.
  EXPECT_NE(text.find("\"passed\": true,\n      \"skipped\": true\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(DecodeStatus, ReadsBackWhatWasWritten) {
  Status s = FullStatus();
  auto got = DecodeStatus(EncodeStatus(s));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, s);
  auto idle = idleStatus(At(7));
  auto back = DecodeStatus(EncodeStatus(idle));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, idle);
}

TEST(DecodeStatus, RefusesWhatIsNotADocument) {
  // Each text fails for its own reason: empty input, an array, a string for a bool, an object for
  // rows, an unparsable time, a null value, and trailing text. An unknown member on its own is
  // accepted.
  for (std::string_view text : {"", "[]", "{\"running\": \"yes\"}", "{\"rows\": {}}", "{\"started_at\": \"soon\"}",
                                "{\"steps\": [{\"values\": {\"x\": null}}]}", "{\"schema_version\": 1} trailing"}) {
    EXPECT_FALSE(DecodeStatus(text).has_value()) << text;
  }
  auto unknown = DecodeStatus("{\"schema_version\": 1, \"future\": 3, \"running\": true}");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_TRUE(unknown->Running);
}

TEST(DecodeStatus, RefusesNestingDeeperThan64Levels) {
  // An unknown member is ignored, so only its depth can refuse the document.
  auto running_with = [](int arrays) {
    return "{\"running\": true, \"future\": " + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // 63 arrays inside the object make 64 levels, the most accepted; 64 arrays make 65 and are
  // refused with that message; 100,000 levels are refused too.
  auto at_limit = DecodeStatus(running_with(63));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().Message();
  EXPECT_TRUE(at_limit->Running);
  auto deeper = DecodeStatus(running_with(64));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().Message(), "JSON nests deeper than 64 levels");
  EXPECT_FALSE(DecodeStatus(running_with(100'000)).has_value());
}

// Rules are tried in order and the first whose keys match wins. The host rule rounds 12.6 to 13
// and prints missing temperature and disk as 0.0. A text cpu_percent falls through to the
// fallback, which sorts keys, upper-cases them and turns underscores into spaces, so b_c 12 and a
// 2.5 give "A 2.5  B C 12".
TEST(SummarizeValues, FirstMatchingRule) {
  struct Case {
    std::string_view name;
    StepValues values;
    std::string_view want;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"host", {{"cpu_percent", 12.6}, {"cpu_temperature_c", float{48.3f}}, {"disk_free_bytes", std::uint64_t{3} << 30}},
       "CPU 13  TEMP 48.3  DISK 3.0G"},
      {"host with a missing temperature", {{"cpu_percent", std::int64_t{5}}}, "CPU 5  TEMP 0.0  DISK 0.0G"},
      {"text cpu_percent is not the host rule", {{"cpu_percent", std::string("x")}}, "CPU PERCENT x"},
      {"network", {{"target", std::string("platform.example")}, {"port", std::int64_t{443}}}, "platform.example:443"},
      {"identity", {{"identity_ready", true}}, "IDENTITY OK"},
      {"identity missing", {{"identity_ready", false}}, "IDENTITY FAIL"},
      {"mc300", {{"device", std::string("MC30")}, {"temperature_channels", std::int64_t{6}}, {"fan_channels", 2.0}},
       "MC30  T6  F2"},
      {"sensors",
       {{"temperature_channels", std::int64_t{6}}, {"humidity", true}, {"door", true}, {"vibration", true},
        {"fans", std::int64_t{2}}},
       "T6 HOK DOK VOK F2"},
      {"novastar", {{"sendings", std::int64_t{2}}, {"receiving", std::int64_t{12}}}, "2 SENDING  12 RECEIVING"},
      {"modules", {{"modules", std::int64_t{48}}}, "48 MODULES"},
      {"relay board", {{"states", std::array<bool, 4>{true, false, false, true}}}, "ON OFF OFF ON"},
      {"serial", {{"serial", std::string("12345678")}}, "SN 12345678"},
      {"watchdog byte", {{"raw_status", std::uint8_t{7}}}, "STATUS 7"},
      {"fallback", {{"b_c", std::int64_t{12}}, {"a", 2.5}}, "A 2.5  B C 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeValues(c.values), c.want) << c.name;
}

// Floating values keep at most one decimal and drop a trailing .0 (2.26 gives 2.3, 2.0 gives 2).
// Bools print as OK or FAIL, a uint8 prints as a number rather than a character, and a bool array
// falls back to bracketed words.
TEST(CompactValue, NumbersBoolsTextsAndTheRest) {
  EXPECT_EQ(compactValue(2.0), "2");
  EXPECT_EQ(compactValue(2.26), "2.3");
  EXPECT_EQ(compactValue(float{0.5f}), "0.5");
  EXPECT_EQ(compactValue(std::int64_t{-4}), "-4");
  EXPECT_EQ(compactValue(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(compactValue(true), "OK");
  EXPECT_EQ(compactValue(false), "FAIL");
  EXPECT_EQ(compactValue(std::string("abc")), "abc");
  EXPECT_EQ(compactValue(std::uint8_t{200}), "200");
  EXPECT_EQ(compactValue(std::array<bool, 4>{true, false, true, true}), "[true false true true]");
}

}  // namespace
}  // namespace pylar::manufacturingtest
