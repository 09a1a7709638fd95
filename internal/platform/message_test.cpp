/*
 * Tests the message codec under a fixed +05:30 zone, so local time stamps come out predictably. It
 * pins the exact encoded text for a heartbeat, a minimal telemetry message and a full telemetry
 * message. It checks that decoding then encoding reproduces text and values, including awkward
 * floats, integer extremes and non-finite readings. It also covers null lists and unknown members,
 * the refusal of wrong types and over-deep nesting, and the batch envelope, which is stamped in
 * UTC.
 */
#include "internal/platform/message.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/batch.h"
#include "internal/platform/test_util.h"

namespace pylar::platform {
namespace {

using testing::FullTelemetry;
using testing::Heartbeat;
using testing::kFullTelemetryJSON;
using testing::T;

class MessageTest : public ::testing::Test {
 protected:
  // "IST-5:30" is five and a half hours ahead of UTC, so 12:30:05Z is written as 18:00:05+05:30.
  testing::ScopedTZ tz_{"IST-5:30"};
};

TEST_F(MessageTest, FullTelemetryDocument) {
  EXPECT_EQ(EncodeMessage(FullTelemetry()), kFullTelemetryJSON);
}

// Pins the header-only form of a message: with no readings, host or alerts, only the five
// always-written keys appear.
TEST_F(MessageTest, HeartbeatHasExactlyFiveKeys) {
  EXPECT_EQ(EncodeMessage(Heartbeat("cab-1", 1)),
            R"({"pylar_id":"cab-1","seq":1,"kind":"heartbeat","at":"2026-03-01T18:00:05+05:30",)"
            R"("agent_version":"20260914-v1"})");
}

TEST_F(MessageTest, MinimalReadingsKeepAlwaysWrittenMembers) {
  Message m = Heartbeat("cab-1", 2);
  m.Kind = std::string(kTelemetry);
  Readings r;
  r.Mode = "serial";
  r.ReadAt = T("2026-03-01T12:30:05Z");
  LEDControllerReadings c;
  c.ID = "n";
  // Empty receiving-card and module-voltage records are engaged here to show that their arrays are
  // written as [] rather than omitted.
  c.ReceivingCards = ReceivingCards{};
  ReceivingCardReading card;
  card.ModuleVoltages = ModuleVoltageMonitoring{};
  c.ReceivingCards->Cards.push_back(card);
  r.LEDControllers = {c};
  m.Readings = r;
  // No alerts key; serial_number and expected null; empty lists as [].
  EXPECT_EQ(EncodeMessage(m),
            R"({"pylar_id":"cab-1","seq":2,"kind":"telemetry","at":"2026-03-01T18:00:05+05:30",)"
            R"("agent_version":"20260914-v1","readings":{"mode":"serial","healthy":false,)"
            R"("read_at":"2026-03-01T18:00:05+05:30","serial_number":null,"led_controllers":[)"
            R"({"id":"n","model":"","required":false,"healthy":false,"receiving_cards":{)"
            R"("expected":null,"cards":[{"output":0,"board":0,"healthy":false,)"
            R"("module_voltages":{"marker":0,"modules":[]}}]}}]}})");
}

// The full document must decode to the same value the fixture builds, and re-encoding that value
// must give back the identical text.
TEST_F(MessageTest, DecodeThenEncodeGivesTheSameText) {
  auto decoded = DecodeMessage(kFullTelemetryJSON);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(*decoded, FullTelemetry());
  EXPECT_EQ(EncodeMessage(*decoded), kFullTelemetryJSON);

  // Awkward floats survive both ways: each is the shortest text of its float.
  Message m = Heartbeat("cab-1", 3);
  Readings r;
  // Each float must read back as the same float from its shortest text. -0.0f is written as 0 and
  // still compares equal, because -0.0f == 0.0f. 16777217.0f already rounds to 16777216 when
  // stored as a float.
  r.TemperatureC = {0.1f, 1e-7f, 3.4028235e38f, -0.0f, 16777217.0f};
  r.HumidityPct = {0.3f * 100.0f};
  m.Readings = r;
  HostReadings h;
  h.SystemCPUPercent = 0.1 + 0.2;
  // The signed and unsigned maxima exercise the bounds checks in Signed and Unsigned without
  // rejection.
  h.SystemUptimeSec = std::numeric_limits<std::int64_t>::max();
  h.MemoryTotalBytes = std::numeric_limits<std::uint64_t>::max();
  m.Host = h;
  m.Seq = std::numeric_limits<std::uint64_t>::max();
  const std::string text = EncodeMessage(m);
  auto back = DecodeMessage(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(EncodeMessage(*back), text);
}

TEST_F(MessageTest, NonFiniteValuesAreNullInListsAndLeftOutAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Message m = Heartbeat("cab-1", 4);
  Readings r;
  r.Mode = "serial";
  r.ReadAt = T("2026-03-01T12:30:05Z");
  r.TemperatureC = {nan, 20.0f, -inf};
  r.PowerW = nan;
  LEDControllerReadings c;
  ReceivingCardReading card;
  card.TemperatureC = inf;
  // The NaN voltage_1_v is left out while voltage_2_v of 5 is kept, as the check on the modules
  // text expects.
  card.ModuleVoltages = ModuleVoltageMonitoring{1, {{1, nan, 5.0f}}};
  c.ReceivingCards = ReceivingCards{std::nullopt, {card}};
  r.LEDControllers = {c};
  m.Readings = r;
  HostReadings h;
  h.SystemLoad1 = std::numeric_limits<double>::infinity();
  h.MemoryUsedPercent = std::numeric_limits<double>::quiet_NaN();
  m.Host = h;

  const std::string text = EncodeMessage(m);
  EXPECT_NE(text.find(R"("temperature_c":[null,20,null])"), std::string::npos) << text;
  EXPECT_EQ(text.find("power_w"), std::string::npos);
  EXPECT_NE(text.find(R"("modules":[{"module":1,"voltage_2_v":5}])"), std::string::npos) << text;
  EXPECT_EQ(text.find("system_load_1"), std::string::npos);
  EXPECT_EQ(text.find("memory_used_percent"), std::string::npos);
  // The infinite card temperature is left out, so "board":0 must not be followed directly by
  // temperature_c.
  EXPECT_EQ(text.find(R"("output":0,"board":0,"temperature_c")"), std::string::npos);
  auto back = DecodeMessage(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(EncodeMessage(*back), text);
}

// Null modules and null cards read back as empty lists, and the writer then writes them as []. The
// unknown member is dropped.
TEST_F(MessageTest, NullListsReadBackAsEmptyLists) {
  auto m = DecodeMessage(
      R"({"pylar_id":"p","seq":5,"kind":"telemetry","at":"2026-03-01T18:00:05+05:30",)"
      R"("agent_version":"v","readings":{"mode":"serial","healthy":false,)"
      R"("read_at":"2026-03-01T18:00:05+05:30","serial_number":null,"led_controllers":[{)"
      R"("id":"n","model":"","required":false,"healthy":false,"receiving_cards":{)"
      R"("expected":null,"cards":[{"output":1,"board":2,"healthy":true,)"
      R"("module_voltages":{"marker":3,"modules":null}}]}},{"id":"m","model":"",)"
      R"("required":false,"healthy":false,"receiving_cards":{"expected":4,"cards":null}}]},)"
      R"("unknown":{"ignored":true}})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  const std::string text = EncodeMessage(*m);
  EXPECT_NE(text.find(R"("module_voltages":{"marker":3,"modules":[]})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("receiving_cards":{"expected":4,"cards":[]})"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("unknown"), std::string::npos);
}

// Each case must fail with the common prefix: empty text, non-JSON, a non-object top level,
// integers out of range or of the wrong kind, bad times, wrong member and element types, float
// overflow, and an 8-bit value of 256.
TEST_F(MessageTest, DecodeRefusesWrongTypes) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      R"({"seq":-1})",
      R"({"seq":"1"})",
      R"({"seq":1.5})",
      R"({"at":"yesterday"})",
      R"({"readings":[]})",
      R"({"readings":{"temperature_c":[true]}})",
      R"({"readings":{"door_open":[1]}})",
      R"({"readings":{"power_w":1e39}})",
      R"({"readings":{"led_controllers":[{"brightness":{"red":256}}]}})",
      R"({"host":{"processes":{"mpv":"yes"}}})",
      R"({"alerts":[{"code":7}]})",
  };
  // A readings member nested 100000 braces deep is refused by the depth check. This is the one
  // case whose full message is compared.
  const std::string deep = R"({"readings":)" + std::string(100000, '{') + "}";
  EXPECT_EQ(DecodeMessage(deep).error().Message(),
            "decode message: JSON nests deeper than 64 levels");
  for (const char* text : cases) {
    auto m = DecodeMessage(text);
    EXPECT_FALSE(m.has_value()) << text;
    if (!m) {
      // rfind with position 0 can match only at the start, so this is a starts-with check.
      EXPECT_EQ(m.error().Message().rfind("decode message: ", 0), 0u);
    }
  }
}

// The envelope's sent_at is in UTC with nanoseconds, while the messages inside keep their
// local-zone stamps.
TEST_F(MessageTest, BatchEnvelopeIsInUTC) {
  Message a = Heartbeat("cab-1", 1);
  Message b = Heartbeat("cab-1", 2);
  EXPECT_EQ(EncodeBatch({a, b}, T("2026-03-01T12:30:05.250000001Z")),
            R"({"schema_version":1,"profile":"pylar-monitor/v1",)"
            R"("sent_at":"2026-03-01T12:30:05.250000001Z","messages":[)" +
                EncodeMessage(a) + "," + EncodeMessage(b) + "]}");
  // A time half a second before the epoch keeps its fraction and does not roll into the wrong
  // second.
  EXPECT_EQ(FormatRFC3339NanoUTC(T("1969-12-31T23:59:59.5Z")), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(T("2026-03-01T00:00:00+05:30")), "2026-02-28T18:30:00Z");
}

}  // namespace
}  // namespace pylar::platform
