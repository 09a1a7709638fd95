/*
 * Unit tests for the reply-to-record mapping and for the generated schema's wire behaviour as seen
 * through MarshalMessage and UnmarshalMessage. The mapping tests build protobuf replies directly
 * and compare whole Reading vectors built with the R helper. The table-driven tests stream each
 * case's name or input into the failure message, so a failing row identifies itself. The schema
 * tests pin the rules for required fields, defaults, packed and unpacked repeated fields, and
 * unknown data.
 */
#include "internal/mc300/status_map.h"

#include <gtest/gtest.h>

#include "internal/mc300/proto_codec.h"
#include "internal/mc300/test_util.h"

namespace pylar::mc300 {
namespace {

namespace pb = ::com::protobuf::gen;
using testing::Bytes;
using testing::Hex;

// Builds expected Reading vectors from value/validity pairs, so a whole list can be compared with
// one EXPECT_EQ.
std::vector<Reading> R(std::initializer_list<std::pair<float, bool>> list) {
  std::vector<Reading> out;
  for (auto [v, ok] : list) out.push_back({.Value = v, .Valid = ok});
  return out;
}

// Each case sets only temperature_sensor and temperature_valid, so any difference comes from the
// temperature rules alone. In the four-value case, index 1 fails by the channel rule while indexes
// 2 and 3 fail because they have no flag.
TEST(StatusFromProtoTest, TemperatureRules) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<bool> faults;
    std::vector<Reading> want;
  } cases[] = {
      {"channel 1 and -20 are invalid",
       {21.5f, 22.0f, -20.0f},
       {false, false, false},
       R({{21.5f, true}, {22.0f, false}, {-20.0f, false}})},
      {"missing flags mean invalid",
       {21.5f, 22.0f, 23.0f, 24.0f},
       {false, false},
       R({{21.5f, true}, {22.0f, false}, {23.0f, false}, {24.0f, false}})},
      {"a true flag is a fault", {21.5f}, {true}, R({{21.5f, false}})},
      {"extra flags are ignored", {21.5f}, {false, true, true}, R({{21.5f, true}})},
      {"-20 on channel 0", {-20.0f}, {false}, R({{-20.0f, false}})},
      {"-19.9 is a reading", {-19.9f}, {false}, R({{-19.9f, true}})},
      {"nothing sent", {}, {}, {}},
  };
  // A fresh reply per case keeps one case's repeated fields out of the next. The default TimePoint
  // is enough because only Temperature is checked.
  for (const auto& c : cases) {
    pb::GetControlCardStatusResponse resp;
    for (float v : c.values) resp.add_temperature_sensor(v);
    for (bool f : c.faults) resp.add_temperature_valid(f);
    EXPECT_EQ(StatusFromProto(resp, {}).Temperature, c.want) << c.name;
  }
}

// Each list gets its own values so that a field routed to the wrong list would show.
// extern_control gets a value but no flag, and luminance_pwm_drive and the temperature lists are
// left unset.
TEST(StatusFromProtoTest, EveryListFromItsOwnFields) {
  pb::GetControlCardStatusResponse resp;
  resp.add_hummidy_sensor(0.45f);
  resp.add_hummidy_valid(false);
  resp.add_luminance_sensor(300);
  resp.add_luminance_valid(false);
  resp.add_brightness_sensor(70);
  resp.add_brightness_valid(true);
  resp.add_fan_speed_sensor(1850);
  resp.add_fan_speed_sensor(1920);
  resp.add_fan_speed_valid(false);
  resp.add_fan_speed_valid(false);
  resp.add_virbration_sensor(1);
  resp.add_virbration_valid(false);
  resp.add_door_sensor(1);
  resp.add_door_valid(true);
  resp.add_glass_sensor(0);
  resp.add_glass_valid(false);
  resp.add_extern_control_sensor(5);
  resp.add_relay_drive(0);
  resp.add_relay_drive(1);
  resp.add_fan_pwm_drive(0.35f);

  const TimePoint at = TimePoint{} + std::chrono::seconds(42);
  mc300::Status s = StatusFromProto(resp, at);
  EXPECT_EQ(s.ReadAt, at);
  EXPECT_EQ(s.Humidity, R({{0.45f, true}}));  // a fraction, not scaled
  EXPECT_EQ(s.Luminance, R({{300, true}}));
  EXPECT_EQ(s.Brightness, R({{70, false}}));
  // Two values with two false flags give two valid readings.
  EXPECT_EQ(s.FanSpeed, R({{1850, true}, {1920, true}}));
  EXPECT_EQ(s.Vibration, R({{1, true}}));
  EXPECT_EQ(s.Door, R({{1, false}}));  // door_valid true: the reading is invalid
  EXPECT_EQ(s.Glass, R({{0, true}}));
  // No extern_control_valid was added, so the missing flag makes the reading invalid.
  EXPECT_EQ(s.ExternControl, R({{5, false}}));
  EXPECT_EQ(s.RelayDrive, (std::vector<float>{0, 1}));
  EXPECT_EQ(s.LuminancePWM, std::nullopt);  // not sent
  EXPECT_EQ(s.FanPWM, (std::vector<float>{0.35f}));
  EXPECT_EQ(s.Smoke, std::nullopt);
  EXPECT_EQ(s.Rain, std::nullopt);
  // With no temperature sent, the list is empty rather than absent.
  EXPECT_TRUE(s.Temperature.empty());
}

// Each float is truncated toward zero, not rounded. The limit rows expect the clamp bound that
// wholeSeconds derives from the Duration's rep divided by 1'000'000'000.
TEST(PowerSupplyFromProtoTest, WorkedDurationIsCutToWholeSeconds) {
  struct Case {
    float seconds;
    std::int64_t want;
  } cases[] = {
      {3599.9f, 3599},
      {0.5f, 0},
      {-1.5f, -1},
      {259200.0f, 259200},
      // Values no Duration can hold are held at its limit instead of
      // overflowing; NaN reads as zero.
      {3.0e38f, 9223372036},
      {-3.0e38f, -9223372036},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 9223372036},
  };
  // result is required by the schema, so each reply sets it even though the mapper never reads it.
  for (const auto& c : cases) {
    pb::GetPowerSupplyResponse resp;
    resp.set_result(true);
    resp.set_worked_duration(c.seconds);
    EXPECT_EQ(PowerSupplyFromProto(resp).WorkedDuration, std::chrono::seconds(c.want)) << c.seconds;
  }
}

// A false result must not stop the copy. worked_duration is left unset here, so its zero default
// maps to a zero Duration.
TEST(PowerSupplyFromProtoTest, CopiesReadingsAndIgnoresResult) {
  pb::GetPowerSupplyResponse resp;
  resp.set_result(false);
  resp.set_power_consumption(12450);
  resp.set_main_voltage(12.1f);
  resp.set_main_current(3.4f);
  resp.set_main_power(41.1f);
  resp.set_sub_voltage(5.02f);
  resp.set_sub_current(0.8f);
  resp.set_sub_power(4.0f);
  mc300::PowerSupply want{.WorkedDuration = base::Duration{0},
                          .PowerConsumption = 12450,
                          .MainVoltage = 12.1f,
                          .MainCurrent = 3.4f,
                          .MainPower = 41.1f,
                          .SubVoltage = 5.02f,
                          .SubCurrent = 0.8f,
                          .SubPower = 4.0f};
  EXPECT_EQ(PowerSupplyFromProto(resp), want);
}

// Decoding zero bytes leaves every field unset, so each accessor returns the schema's declared
// default, and the want values are those defaults.
TEST(UserParametersFromProtoTest, AbsentFieldsReadAsSchemaDefaults) {
  pb::GetUserParameterResponse resp;
  ASSERT_TRUE(UnmarshalMessage({}, &resp));
  mc300::UserParameters want{.FanStartTemperature = 40,
                             .FanMaxSpeedTemperature = 55,
                             .HeaterHumidityMax = 80,
                             .HeaterTemperatureMin = 5,
                             .BreakerHumidityMax = 95,
                             .BreakerTemperatureMax = 65,
                             .Relay0Closed = true,
                             .Relay1Closed = true};
  EXPECT_EQ(UserParametersFromProto(resp), want);

  // Explicitly set values win over the defaults, even zero and false.
  resp.set_start_run_temperature(0);  // set to zero is not absent
  resp.set_relay1_status(false);
  resp.set_heater_humidity_max(85);
  want.FanStartTemperature = 0;
  want.Relay1Closed = false;
  want.HeaterHumidityMax = 85;
  EXPECT_EQ(UserParametersFromProto(resp), want);
}

// A default-constructed reply has no uuid, so the whole record equals a default SystemInfo.
TEST(SystemInfoFromProtoTest, Fields) {
  pb::GetSystemConfigResponse resp;
  EXPECT_EQ(SystemInfoFromProto(resp), mc300::SystemInfo{});  // no id bytes: nullopt

  resp.set_device_name("MC300");
  resp.set_device_uuid(std::string("\xDE\xAD\x00\xEF", 4));
  // 4294967295 is 2^32 - 1, which the int32 cast turns into 2^32 - 1 - 2^32 = -1.
  resp.set_param_version(4294967295u);
  resp.set_compiled_date("Jan  1 2025");
  resp.set_compiled_time("12:00:00");
  mc300::SystemInfo info = SystemInfoFromProto(resp);
  EXPECT_EQ(info.DeviceName, "MC300");
  EXPECT_EQ(info.DeviceID, (std::vector<std::uint8_t>{0xDE, 0xAD, 0x00, 0xEF}));
  EXPECT_EQ(info.Version, -1);  // taken as signed
  EXPECT_EQ(info.CompiledDate, "Jan  1 2025");
  EXPECT_EQ(info.CompiledTime, "12:00:00");

  // Setting an empty uuid still marks the field present, so DeviceID becomes an empty vector
  // instead of staying unset.
  resp.set_device_uuid("");
  EXPECT_EQ(SystemInfoFromProto(resp).DeviceID, std::vector<std::uint8_t>{});
}

// temperature exists on this reply but must not reach the result.
TEST(AuxiliaryFromProtoTest, SmogIsSmokeAndEveryReadingIsValid) {
  pb::GetSlaveShareResponse resp;
  resp.add_smog(0);
  resp.add_smog(3);
  resp.add_rain(1);
  resp.add_temperature(30);  // not part of the result
  AuxiliarySensorReadings got = AuxiliaryFromProto(resp);
  EXPECT_EQ(got.Smoke, R({{0, true}, {3, true}}));
  EXPECT_EQ(got.Rain, R({{1, true}}));
}

// ---- the schema's encoding rules ----

TEST(SchemaTest, RequestEncodings) {
  // A request with no fields set serialises to no bytes at all.
  pb::GetControlCardStatusRequest status;
  EXPECT_EQ(*MarshalMessage(status), "");
  pb::GetTemperatureRequest temp;
  temp.set_ch(0);
  EXPECT_EQ(testing::ToBytes(*MarshalMessage(temp)), Hex("08 00"));
  pb::GetSensorStatusRequest sensor;
  sensor.set_type(pb::SENSOR_TYPE_TEMPERATURE);
  EXPECT_EQ(testing::ToBytes(*MarshalMessage(sensor)), Hex("08 00"));
  pb::SetHeaterRelayDriveStatusRequest relay;
  relay.set_status(false);  // set fields are written even at their defaults
  relay.set_is_manual(false);
  EXPECT_EQ(testing::ToBytes(*MarshalMessage(relay)), Hex("08 00 10 00"));
}

// A request missing its required ch is reported through the Result error rather than by a crash,
// and the message names the field.
TEST(SchemaTest, UnsetRequiredFieldIsAnErrorNotAnAbort) {
  pb::GetTemperatureRequest temp;
  auto got = MarshalMessage(temp);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "missing required fields: ch");
}

// SerializePartialAsString skips the required-field check, which produces bytes that lack result;
// decoding them must fail.
TEST(SchemaTest, MissingRequiredFieldFailsToDecode) {
  pb::GetPowerSupplyResponse full;
  full.set_worked_duration(10);
  full.set_main_voltage(12);
  const std::string bytes = full.SerializePartialAsString();  // no result
  pb::GetPowerSupplyResponse resp;
  auto st = UnmarshalMessage(testing::ToBytes(bytes), &resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "missing required fields: result");
  EXPECT_FALSE(resp.has_main_voltage());  // nothing half-read is left behind

  // An empty buffer decodes to a wrapper with nothing set, and cmd is required.
  pb::Mc30UserProWrapper wrapper;
  st = UnmarshalMessage({}, &wrapper);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "missing required fields: cmd");
}

TEST(SchemaTest, MalformedInputFailsToDecode) {
  pb::GetControlCardStatusResponse resp;
  auto st = UnmarshalMessage(Hex("6a 05 00"), &resp);  // length runs past the end
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid wire-format data");
}

// Each encoding of the repeated float list, including both forms mixed in one message, must decode
// to the same two values.
TEST(SchemaTest, PackedAndUnpackedRepeatedFieldsDecodeAlike) {
  // Field 13 (temperature_sensor), values 1.0 and 2.0.
  const Bytes unpacked = Hex("6d 0000803f 6d 00000040");
  const Bytes packed = Hex("6a 08 0000803f 00000040");
  const Bytes mixed = Hex("6d 0000803f 6a 04 00000040");
  for (const Bytes& b : {unpacked, packed, mixed}) {
    pb::GetControlCardStatusResponse resp;
    ASSERT_TRUE(UnmarshalMessage(b, &resp));
    ASSERT_EQ(resp.temperature_sensor_size(), 2);
    EXPECT_EQ(resp.temperature_sensor(0), 1.0f);
    EXPECT_EQ(resp.temperature_sensor(1), 2.0f);
  }
}

// An unknown enum value must not fail the decode; the accessor then reports the enum's default.
TEST(SchemaTest, UnknownFieldsAndEnumValuesAreSkipped) {
  // GetAutoRunEntryResponse: enable = true, condition_type = 99 (unknown),
  // then an unknown field 50.
  pb::GetAutoRunEntryResponse resp;
  ASSERT_TRUE(UnmarshalMessage(Hex("08 01 10 63 90 03 07"), &resp));
  EXPECT_TRUE(resp.enable());
  EXPECT_EQ(resp.condition_type(), pb::AUTO_CONDITIN_LUMINANCE);  // the default
}

// Pins the schema's file name, package, type counts and some field spellings, so any change to the
// schema's shape fails here.
TEST(SchemaTest, DeclaresTheControllerSchema) {
  const auto* file = pb::Mc30UserProWrapper::descriptor()->file();
  EXPECT_EQ(file->name(), "mc300.proto");
  EXPECT_EQ(file->package(), "com.protobuf.gen");
  EXPECT_EQ(file->message_type_count(), 132);
  EXPECT_EQ(file->enum_type_count(), 11);
  // Spellings the scan output depends on.
  EXPECT_NE(pb::GetControlCardStatusResponse::descriptor()->FindFieldByName("hummidy_sensor"),
            nullptr);
  EXPECT_NE(pb::GetControlCardStatusResponse::descriptor()->FindFieldByName("virbration_valid"),
            nullptr);
  EXPECT_NE(file->FindMessageTypeByName("GetMesterShareRequest"), nullptr);
  EXPECT_NE(pb::GetMesterShareResponse::descriptor()->FindFieldByName("fanSpeed_max"), nullptr);
  // json_name is the camel-case form that protobuf derives from the field name.
  EXPECT_EQ(pb::GetMesterShareResponse::descriptor()->FindFieldByName("fanSpeed_max")->json_name(),
            "fanSpeedMax");
  EXPECT_EQ(pb::SystemControlType_Name(pb::SYSTEM_CONTROL_TYPE_DEFULT),
            "SYSTEM_CONTROL_TYPE_DEFULT");
  pb::Mc30UserProWrapper w;
  EXPECT_TRUE(w.has_response());  // absent reads as true
}

}  // namespace
}  // namespace pylar::mc300
