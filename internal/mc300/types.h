// The MC300 environment controller's readings in the form the rest of the
// agent uses. These records know nothing of the wire: the wire client and
// the mock both build them, and every consumer works with them alone.
//
// Ownership: a client builds a fresh record for every call and hands it to
// the caller; it keeps no reference and never changes it afterwards. The
// store shares records between snapshots without a lock on the strength of
// that rule, so a caller that completes a record (smoke and rain) does so
// before it publishes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/duration.h"

namespace pylar::mc300 {

using TimePoint = std::chrono::system_clock::time_point;

// One channel's value. When Valid is false the value means nothing (the
// wire client keeps what the controller sent, the mock puts 0): test Valid
// first.
struct Reading {
  float Value = 0;
  bool Valid = false;

  // Valid and non-zero.
  bool IsSet() const;

  friend bool operator==(const Reading&, const Reading&) = default;
};

// A yes/no channel read through its Reading. Known is false when the channel
// does not exist or its reading is not valid; On is then false as well.
struct Indication {
  bool On = false;
  bool Known = false;

  friend bool operator==(const Indication&, const Indication&) = default;
};

// One status read. The lists are as long as the source reports; there is no
// fixed channel count, so check a list's length before taking an index.
//
// The optional lists tell "not filled" (nullopt) from "filled, empty": the
// diagnostic output prints the first as null and the second as []. A client
// leaves Smoke and Rain unfilled (the MC300 poller fills them), and the wire
// client leaves a drive list unfilled when the controller sent none.
struct Status {
  TimePoint ReadAt{};
  std::vector<Reading> Temperature;  // degrees Celsius, index = channel
  std::vector<Reading> Humidity;     // relative humidity as a fraction 0..1
  std::vector<Reading> Luminance;    // controller's units
  std::vector<Reading> Brightness;   // controller's units
  std::vector<Reading> FanSpeed;     // revolutions per minute
  std::vector<Reading> Vibration;    // non-zero = vibration detected
  std::vector<Reading> Door;         // non-zero = open
  std::vector<Reading> Glass;        // non-zero = broken
  std::vector<Reading> ExternControl;
  std::optional<std::vector<Reading>> Smoke;  // raw values
  std::optional<std::vector<Reading>> Rain;   // raw values
  // Index 0 the heater relay, index 1 the power relay; non-zero = driven.
  std::optional<std::vector<float>> RelayDrive;
  std::optional<std::vector<float>> LuminancePWM;
  std::optional<std::vector<float>> FanPWM;  // per fan, fraction 0..1

  // The door contact at `index`; unknown for a negative or missing index
  // and for an invalid reading.
  Indication DoorOpen(int index) const;
  // The glass-breakage detector at `index`, with the same rules.
  Indication GlassBroken(int index) const;
  // True when some vibration reading is valid and non-zero.
  bool AnyVibration() const;

  friend bool operator==(const Status&, const Status&) = default;
};

// The controller's stored regulation settings.
struct UserParameters {
  std::int32_t FanStartTemperature = 0;     // °C at which the fans start
  std::int32_t FanMaxSpeedTemperature = 0;  // °C at which they reach full speed
  std::int32_t HeaterHumidityMax = 0;       // % RH above which the heater runs
  std::int32_t HeaterTemperatureMin = 0;    // °C below which the heater runs
  std::int32_t BreakerHumidityMax = 0;      // % RH above which power is cut
  std::int32_t BreakerTemperatureMax = 0;   // °C above which power is cut
  bool Relay0Closed = false;
  bool Relay1Closed = false;

  friend bool operator==(const UserParameters&, const UserParameters&) = default;
};

struct PowerSupply {
  base::Duration WorkedDuration{0};  // total operating time, whole seconds
  float PowerConsumption = 0;        // watt-hours
  float MainVoltage = 0;
  float MainCurrent = 0;
  float MainPower = 0;  // watts
  float SubVoltage = 0;
  float SubCurrent = 0;
  float SubPower = 0;  // watts

  friend bool operator==(const PowerSupply&, const PowerSupply&) = default;
};

// The controller's identity.
struct SystemInfo {
  std::string DeviceName;
  // Raw id bytes; nullopt when the controller sent none (printed as null).
  std::optional<std::vector<std::uint8_t>> DeviceID;
  std::int32_t Version = 0;  // parameter version
  std::string CompiledDate;  // as the firmware writes it
  std::string CompiledTime;

  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

}  // namespace pylar::mc300
