/*
 * Checks decodeAgentStatus, decodeTestStatus and doorOpen against JSON rendered by the fake
 * helpers StatusOf and HealthySnapshot, so the decoder is held to the same text the agent's writer
 * produces. The tests cover a full cabinet, an agent that has read nothing, the door rule, bodies
 * that must be refused with an error naming the offending key path, the 64-level nesting limit,
 * and the test-run document.
 */
#include "cmd/pylar-modes/agent_status.h"

#include <gtest/gtest.h>

#include "cmd/pylar-modes/test_status.h"

namespace pylar::modes {
namespace {

using fakes::HealthySnapshot;
using fakes::StatusOf;

// One instant shared by every test, so each snapshot and its rendering use the same time.
const base::Time kNow = std::chrono::system_clock::now();

TEST(AgentStatusTest, DecodesWhatTheAgentWritesForAHealthyCabinet) {
  // Passing a carrier state makes StatusOf write a carrier object; the empty-agent test passes
  // none and expects Carrier to stay unset.
  const api::CarrierSerialState carrier{"12345678", true, ""};
  auto st = decodeAgentStatus(StatusOf(HealthySnapshot(kNow), kNow, &carrier));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(st->MC300.Healthy);
  const auto& s = st->MC300.Sensors;
  ASSERT_EQ(s.TemperatureC.size(), 8u);
  EXPECT_DOUBLE_EQ(s.TemperatureC[0].Value, 24.25);
  ASSERT_EQ(s.HumidityPct.size(), 1u);
  EXPECT_DOUBLE_EQ(s.HumidityPct[0].Value, 45);  // the agent writes percent
  EXPECT_EQ(s.FanRPM.size(), 2u);
  EXPECT_EQ(s.DoorOpen.size(), 1u);
  EXPECT_EQ(s.Smoke.size(), 1u);
  ASSERT_TRUE(s.Relays.has_value());
  EXPECT_TRUE(s.Relays->Heater);
  EXPECT_FALSE(s.Relays->Power);
  ASSERT_EQ(st->Controllers.size(), 2u);
  const auto& c = st->Controllers[0];
  EXPECT_TRUE(c.Healthy);
  EXPECT_EQ(c.AmbientLightLux, 840);
  EXPECT_EQ(c.BrightnessGlobal, 128);
  EXPECT_EQ(c.ReceivingCards.size(), 6u);
  ASSERT_TRUE(c.Modules.has_value());
  EXPECT_EQ(c.Modules->Total, 24);
  EXPECT_EQ(c.Modules->Present, 24);
  EXPECT_TRUE(c.Modules->Complete);
  EXPECT_TRUE(st->System.Valid);
  EXPECT_EQ(st->System.CPUTemperatureC, 52.5);
  EXPECT_EQ(st->Disk.FreePercent, 42);
  EXPECT_TRUE(st->RelayBoard.Healthy);
  // Compared as a whole array of four, with only the first relay on in the healthy snapshot.
  EXPECT_EQ(st->RelayBoard.Relays, (std::array<bool, 4>{true, false, false, false}));
  EXPECT_TRUE(st->Camera.Enabled);
  EXPECT_TRUE(st->Camera.Present);
  EXPECT_EQ(st->Camera.Device, "/dev/video0");
  EXPECT_EQ(st->Camera.Width, 1280);
  EXPECT_EQ(st->Camera.FrameRate, 25);
  ASSERT_TRUE(st->Carrier.has_value());
  EXPECT_EQ(st->Carrier->Serial, "12345678");
  EXPECT_TRUE(st->Carrier->SerialValid);
}

// An agent that has read nothing yet: null controllers, no sensors, no
// carrier object, and zero figures left out.
TEST(AgentStatusTest, EmptyAgentLeavesZeroValues) {
  // A default snapshot with only the MC300 mode and a host disk sample set, so nearly every block
  // renders empty or null.
  core::Snapshot s;
  s.MC300.Mode = "mock";
  s.Host.Enabled = true;
  auto sample = std::make_shared<host::Sample>();
  sample->Disk.Valid = true;  // valid, but 0 % free: the agent leaves the figure out
  s.Host.Sample = sample;
  const std::string text = StatusOf(s, kNow);
  // Checks that the text really holds an explicit null, so the test exercises null decoding rather
  // than a missing key.
  ASSERT_NE(text.find("\"controllers\": null"), std::string::npos) << text;
  auto st = decodeAgentStatus(text);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(st->MC300.Healthy);
  EXPECT_TRUE(st->MC300.Sensors.DoorOpen.empty());
  EXPECT_FALSE(st->MC300.Sensors.Relays.has_value());
  EXPECT_TRUE(st->Controllers.empty());
  EXPECT_FALSE(st->Carrier.has_value());
  EXPECT_FALSE(st->System.CPUTemperatureC.has_value());
  EXPECT_TRUE(st->Disk.Valid);
  EXPECT_FALSE(st->Disk.FreePercent.has_value());
  EXPECT_EQ(st->Camera.Width, 0);
  // False both because the MC300 is not healthy and because there is no door reading.
  EXPECT_FALSE(doorOpen(*st));
}

TEST(AgentStatusTest, DoorOpenNeedsAHealthyMC300AndAValidFirstReading) {
  core::Snapshot s = HealthySnapshot(kNow);
  // The copy is installed back into the snapshot, so later edits to st->Door change what the next
  // StatusOf renders.
  auto st = std::make_shared<mc300::Status>(*s.MC300.Status);
  st->Door = {fakes::R(1)};
  s.MC300.Status = st;
  EXPECT_TRUE(doorOpen(*decodeAgentStatus(StatusOf(s, kNow))));
  st->Door = {fakes::R(1, false)};
  EXPECT_FALSE(doorOpen(*decodeAgentStatus(StatusOf(s, kNow))));
  st->Door = {fakes::R(1)};
  // The reading is valid and 1 again; only the recorded failure, which makes the MC300 unhealthy,
  // turns the answer false.
  s.MC300.RecordFailure(kNow, "timeout");
  EXPECT_FALSE(doorOpen(*decodeAgentStatus(StatusOf(s, kNow))));
}

TEST(AgentStatusTest, RefusesWhatDoesNotDecode) {
  // Each body pairs with a substring its error must contain: 70000 is out of range for the 16-bit
  // lux field, 1.5 is not an integer width, and a top-level array fails at the root path "status".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "parse error"},
      {"{\"mc300\": {\"healthy\": \"yes\"}}", "status.mc300.healthy"},
      {"{\"novastar\": {\"controllers\": [{\"ambient_light_lux\": 70000}]}}",
       "ambient_light_lux"},
      {"{\"camera\": {\"width\": 1.5}}", "status.camera.width"},
      {"[1]", "status"},
      {"{} trailing", "parse error"},
  };
  for (const auto& [body, want] : cases) {
    auto st = decodeAgentStatus(body);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_NE(st.error().Message().find(want), std::string::npos) << st.error().Message();
  }
  // Unknown keys and nulls are no error.
  EXPECT_TRUE(decodeAgentStatus("{\"x\": 1, \"carrier\": null, \"mc300\": {\"sensors\": null}}"));
}

TEST(AgentStatusTest, DeepNestingIsRefusedBeforeParsing) {
  // 64 levels decode; the 65th, or 100,000 (which would overflow the
  // parser's stack), are refused like a syntax error.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s = "{\"x\":";
    for (std::size_t i = 1; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 1; i < depth; ++i) s += close;
    return s + "}";
  };
  EXPECT_TRUE(decodeAgentStatus(nested(64, "[", "]")).has_value());
  EXPECT_TRUE(decodeTestStatus(nested(64, "{\"a\":", "}")).has_value());
  // The 100,000-level bodies show the depth check runs before parsing, and both decoders report
  // the same message.
  for (const std::string& body : {nested(65, "[", "]"), nested(100'000, "[", "]"),
                                  nested(100'000, "{\"a\":", "}")}) {
    auto st = decodeAgentStatus(body);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "JSON nests deeper than 64 levels");
    auto t = decodeTestStatus(body);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), "JSON nests deeper than 64 levels");
  }
}

TEST(AgentStatusTest, DecodesTheTestDocument) {
  // Keys the decoder does not read, such as schema_version, id and taken_at, are ignored; the
  // second row has no detail, so it decodes as empty.
  auto t = decodeTestStatus(R"({"schema_version":1,"local_run_id":"1765900000000000000",
    "running":false,"phase":"done","result":"PASS","prompt":"remove the key",
    "error":"","rows":[{"id":"door","label":"Door","state":"PASS","detail":"closed"},
    {"id":"fans","label":"Fans","state":"PENDING"}],
    "photos":[{"path":"/a.jpg","taken_at":"x"},{"path":"/b.jpg"}]})");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->LocalRunID, "1765900000000000000");
  EXPECT_FALSE(t->Running);
  EXPECT_EQ(t->Result, "PASS");
  EXPECT_EQ(t->Phase, "done");
  EXPECT_EQ(t->Prompt, "remove the key");
  ASSERT_EQ(t->Rows.size(), 2u);
  EXPECT_EQ(t->Rows[0].Label, "Door");
  EXPECT_EQ(t->Rows[1].Detail, "");
  ASSERT_EQ(t->Photos.size(), 2u);
  EXPECT_EQ(t->Photos[1].Path, "/b.jpg");
  // A rows value of the wrong JSON type fails the whole decode rather than yielding no rows.
  EXPECT_FALSE(decodeTestStatus("{\"rows\": {}}").has_value());
}

}  // namespace
}  // namespace pylar::modes
