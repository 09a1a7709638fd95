/*
 * Turns the controller's protobuf replies into the package's domain records, with one free
 * function per reply type. Sensor lists go through zip, which pairs each value with the fault flag
 * at the same index, and zipTemperature adds the temperature-only exclusions on top of that. Drive
 * lists become optional vectors, auxiliary lists are marked valid wholesale, and the working time
 * is clamped by wholeSeconds. Each function reads only its reply and returns a new record, so
 * nothing is shared and the functions can be called in any order.
 */
#include "internal/mc300/status_map.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace pylar::mc300 {
namespace {

namespace pb = ::com::protobuf::gen;

using FloatList = google::protobuf::RepeatedField<float>;
using FlagList = google::protobuf::RepeatedField<bool>;

// The output length follows values, never faults, so surplus flags are dropped and a value past
// the last flag is invalid. For example, values {1, 2} with faults {true} give 1 invalid because
// its flag is set, and 2 invalid because it has no flag.
std::vector<Reading> zip(const FloatList& values, const FlagList& faults) {
  std::vector<Reading> out;
  out.reserve(static_cast<std::size_t>(values.size()));
  for (int i = 0; i < values.size(); ++i) {
    out.push_back({.Value = values.Get(i), .Valid = i < faults.size() && !faults.Get(i)});
  }
  return out;
}

// This only ever clears Valid, so a reading the controller already flagged stays invalid. The
// -20.0 check is an exact float comparison, so -19.9 passes through.
std::vector<Reading> zipTemperature(const FloatList& values, const FlagList& faults) {
  std::vector<Reading> out = zip(values, faults);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Neither channel 1 nor a value of exactly -20.0 is a real
    // measurement, whatever the controller's flag says.
    if (i == 1 || out[i].Value == -20.0f) out[i].Valid = false;
  }
  return out;
}

// An empty repeated field gives nullopt rather than an empty vector, because protobuf cannot tell
// an empty list from one that was not sent.
std::optional<std::vector<float>> drive(const FloatList& values) {
  if (values.empty()) return std::nullopt;
  return std::vector<float>(values.begin(), values.end());
}

std::vector<Reading> allValid(const FloatList& values) {
  std::vector<Reading> out;
  out.reserve(static_cast<std::size_t>(values.size()));
  for (float v : values) out.push_back({.Value = v, .Valid = true});
  return out;
}

// Whole seconds toward zero, held to what a Duration can represent so that
// a wild value from the controller cannot overflow; NaN reads as zero.
base::Duration wholeSeconds(float seconds) {
  // This is the largest whole-second count whose value times 1'000'000'000 still fits in the
  // Duration's rep. The integer division truncates, so the product never exceeds the maximum.
  constexpr double kMaxSeconds =
      static_cast<double>(std::numeric_limits<base::Duration::rep>::max() / 1'000'000'000);
  // Truncating first turns 3599.9 into 3599 and -1.5 into -1. Infinity survives trunc and is
  // caught by the clamp because it compares greater than the bound.
  const double s = std::trunc(static_cast<double>(seconds));
  if (std::isnan(s)) return base::Duration{0};
  if (s >= kMaxSeconds) return std::chrono::seconds(static_cast<std::int64_t>(kMaxSeconds));
  if (s <= -kMaxSeconds) return std::chrono::seconds(-static_cast<std::int64_t>(kMaxSeconds));
  return std::chrono::seconds(static_cast<std::int64_t>(s));
}

}  // namespace

mc300::Status StatusFromProto(const pb::GetControlCardStatusResponse& resp, TimePoint read_at) {
  mc300::Status s;
  s.ReadAt = read_at;
  s.Temperature = zipTemperature(resp.temperature_sensor(), resp.temperature_valid());
  s.Humidity = zip(resp.hummidy_sensor(), resp.hummidy_valid());
  s.Luminance = zip(resp.luminance_sensor(), resp.luminance_valid());
  s.Brightness = zip(resp.brightness_sensor(), resp.brightness_valid());
  s.FanSpeed = zip(resp.fan_speed_sensor(), resp.fan_speed_valid());
  s.Vibration = zip(resp.virbration_sensor(), resp.virbration_valid());
  s.Door = zip(resp.door_sensor(), resp.door_valid());
  s.Glass = zip(resp.glass_sensor(), resp.glass_valid());
  s.ExternControl = zip(resp.extern_control_sensor(), resp.extern_control_valid());
  s.RelayDrive = drive(resp.relay_drive());
  s.LuminancePWM = drive(resp.luminance_pwm_drive());
  s.FanPWM = drive(resp.fan_pwm_drive());
  return s;
}

// DeviceID is set only when the uuid field is present, so a present but empty uuid gives an empty
// vector while an absent one leaves the record's default.
mc300::SystemInfo SystemInfoFromProto(const pb::GetSystemConfigResponse& resp) {
  mc300::SystemInfo info;
  info.DeviceName = resp.device_name();
  if (resp.has_device_uuid()) {
    const std::string& id = resp.device_uuid();
    info.DeviceID = std::vector<std::uint8_t>(id.begin(), id.end());
  }
  // param_version is unsigned on the wire, so the cast wraps values above INT32_MAX; for example,
  // 4294967295 becomes -1.
  info.Version = static_cast<std::int32_t>(resp.param_version());
  info.CompiledDate = resp.compiled_date();
  info.CompiledTime = resp.compiled_time();
  return info;
}

mc300::UserParameters UserParametersFromProto(const pb::GetUserParameterResponse& resp) {
  return {
      .FanStartTemperature = resp.start_run_temperature(),
      .FanMaxSpeedTemperature = resp.max_speed_temperature(),
      .HeaterHumidityMax = resp.heater_humidity_max(),
      .HeaterTemperatureMin = resp.heater_temperature_min(),
      .BreakerHumidityMax = resp.breaker_humidity_max(),
      .BreakerTemperatureMax = resp.breaker_temperature_max(),
      .Relay0Closed = resp.relay0_status(),
      .Relay1Closed = resp.relay1_status(),
  };
}

mc300::PowerSupply PowerSupplyFromProto(const pb::GetPowerSupplyResponse& resp) {
  return {
      .WorkedDuration = wholeSeconds(resp.worked_duration()),
      .PowerConsumption = resp.power_consumption(),
      .MainVoltage = resp.main_voltage(),
      .MainCurrent = resp.main_current(),
      .MainPower = resp.main_power(),
      .SubVoltage = resp.sub_voltage(),
      .SubCurrent = resp.sub_current(),
      .SubPower = resp.sub_power(),
  };
}

AuxiliarySensorReadings AuxiliaryFromProto(const pb::GetSlaveShareResponse& resp) {
  return {.Smoke = allValid(resp.smog()), .Rain = allValid(resp.rain())};
}

}  // namespace pylar::mc300
