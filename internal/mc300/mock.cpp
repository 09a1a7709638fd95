/*
 * Implements Mock, an in-memory MC300 whose readings come from fields a test sets plus a seeded
 * generator. Each operation takes mu_, then GateLocked, which fails once with a queued FailNext
 * error or with Canceled after Close, before building a fresh record. Status moves temperatures,
 * humidity and fan speeds by random steps, so the same seed and call sequence give the same
 * values, and ChannelLocked marks any channel flagged through SetChannelInvalid as invalid. Index
 * setters ignore indices out of range.
 */
#include "internal/mc300/mock.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace pylar::mc300 {
namespace {

template <class Array>
bool InRange(const Array& a, int index) {
  // A negative index is rejected before the cast, which would otherwise wrap it to a huge size.
  return index >= 0 && static_cast<std::size_t>(index) < a.size();
}

std::string ChannelKey(std::string_view name, std::size_t index) {
  // Keys such as "fan_speed:1"; SetChannelInvalid formats the same way, so its entries match these
  // lookups.
  return fmt::format("{}:{}", name, index);
}

}  // namespace

// Advances state_ by a fixed step and scrambles the result with xor-shifts and multiplies; equal
// seeds give equal sequences.
std::uint64_t MockRandom::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The top 53 bits scaled by 2^-53 give a double in [0, 1); all ones gives 1 − 2^-53, never 1.
double MockRandom::Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

// Without a clock in the options the system clock stamps readings; sensors start from fixed
// values.
Mock::Mock(MockOptions options)
    : now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }),
      temps_{22.5, 23.1, 24.8, 22.9, 26.2, 23.4},
      humidity_(45.0),
      fan_rpm_{1850, 1920},
      fan_pwm_{0.35f, 0.35f},
      door_open_{false, false},
      glass_{false, false},
      fan_seized_{false, false},
      rng_(options.seed) {}

std::unique_ptr<Mock> NewMock(MockOptions options) {
  return std::make_unique<Mock>(std::move(options));
}

base::Status Mock::GateLocked() {
  // The error is moved out and FailNext cleared, so it fails exactly one call; it is checked
  // before closed_.
  if (FailNext) {
    base::Error err = std::move(*FailNext);
    FailNext.reset();
    return base::Fail(std::move(err));
  }
  // After Close every operation fails with Canceled.
  if (closed_) return base::Fail(base::Canceled());
  return {};
}

Reading Mock::ChannelLocked(std::string_view name, std::size_t index, float value) const {
  auto it = invalid_.find(ChannelKey(name, index));
  // An invalid channel reports value 0 regardless of the state behind it.
  if (it != invalid_.end() && it->second) return {.Value = 0, .Valid = false};
  return {.Value = value, .Valid = true};
}

base::Status Mock::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {};
}

base::Result<PowerSupply> Mock::PowerSupply(const base::Context&) {
  std::lock_guard lock(mu_);
  if (auto gate = GateLocked(); !gate) return base::Fail(gate.error());
  return mc300::PowerSupply{
      .WorkedDuration = std::chrono::hours(72),
      .PowerConsumption = 12450.0f,
      .MainVoltage = 12.1f,
      .MainCurrent = 3.4f,
      .MainPower = 41.1f,
      .SubVoltage = 5.02f,
      .SubCurrent = 0.8f,
      .SubPower = 4.0f,
  };
}

base::Result<Status> Mock::Status(const base::Context&) {
  std::lock_guard lock(mu_);
  if (auto gate = GateLocked(); !gate) return base::Fail(gate.error());

  // The draws happen in this order: temperatures, humidity, then fans.
  for (double& t : temps_) t += (rng_.Uniform() - 0.5) * 0.3;
  humidity_ = std::clamp(humidity_ + (rng_.Uniform() - 0.5) * 1.5, 0.0, 100.0);

  mc300::Status s;
  s.ReadAt = now_();
  for (std::size_t i = 0; i < temps_.size(); ++i) {
    // std::round takes halves away from zero.
    s.Temperature.push_back(
        ChannelLocked("temperature", i, static_cast<float>(std::round(temps_[i] * 10) / 10)));
  }
  // Humidity is reported as a fraction: 45 % reads 0.45.
  s.Humidity.push_back(ChannelLocked("humidity", 0, static_cast<float>(humidity_) / 100.0f));
  for (std::size_t i = 0; i < door_open_.size(); ++i) {
    s.Door.push_back(ChannelLocked("door", i, door_open_[i] ? 1.0f : 0.0f));
  }
  for (std::size_t i = 0; i < glass_.size(); ++i) {
    s.Glass.push_back(ChannelLocked("glass", i, glass_[i] ? 1.0f : 0.0f));
  }
  s.Vibration.push_back(ChannelLocked("vibration", 0, vibrating_ ? 1.0f : 0.0f));

  std::vector<float> fan_pwm;
  for (std::size_t i = 0; i < fan_rpm_.size(); ++i) {
    // Drawn for a seized fan too, so seizing one fan leaves the other's
    // sequence as it was.
    double u = rng_.Uniform();
    // Speed jitters by up to ±20 rpm around the set value: u = 0.75 turns 1850 into 1860. A seized
    // fan reads 0.
    double rpm = fan_seized_[i] ? 0.0 : std::round(fan_rpm_[i] + (u - 0.5) * 40);
    s.FanSpeed.push_back(ChannelLocked("fan_speed", i, static_cast<float>(rpm)));
    fan_pwm.push_back(fan_pwm_[i]);
  }
  s.FanPWM = std::move(fan_pwm);
  // RelayDrive lists the heater relay first, then the power relay.
  s.RelayDrive = std::vector<float>{heater_relay_ ? 1.0f : 0.0f, power_relay_ ? 1.0f : 0.0f};
  s.LuminancePWM = std::vector<float>{0.0f};
  // Luminance, Brightness and ExternControl stay empty; Smoke and Rain
  // stay unfilled.
  return s;
}

base::Result<SystemInfo> Mock::SystemInfo(const base::Context&) {
  std::lock_guard lock(mu_);
  if (auto gate = GateLocked(); !gate) return base::Fail(gate.error());
  return mc300::SystemInfo{
      .DeviceName = "MC300-MOCK",
      .DeviceID = std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF},
      .Version = 13,
      .CompiledDate = "Jan  1 2025",
      .CompiledTime = "00:00:00",
  };
}

base::Result<UserParameters> Mock::UserParameters(const base::Context&) {
  std::lock_guard lock(mu_);
  if (auto gate = GateLocked(); !gate) return base::Fail(gate.error());
  // Relay 0 is the power relay here, the reverse of RelayDrive's order.
  return mc300::UserParameters{
      .FanStartTemperature = 40,
      .FanMaxSpeedTemperature = 55,
      .HeaterHumidityMax = 85,
      .HeaterTemperatureMin = 5,
      .BreakerHumidityMax = 95,
      .BreakerTemperatureMax = 65,
      .Relay0Closed = power_relay_,
      .Relay1Closed = heater_relay_,
  };
}

// Out-of-range indices are ignored silently, as in every index setter below.
void Mock::SetDoor(int index, bool open) {
  std::lock_guard lock(mu_);
  if (InRange(door_open_, index)) door_open_[static_cast<std::size_t>(index)] = open;
}

void Mock::SetGlassBroken(int index, bool broken) {
  std::lock_guard lock(mu_);
  if (InRange(glass_, index)) glass_[static_cast<std::size_t>(index)] = broken;
}

void Mock::SetVibrating(bool on) {
  std::lock_guard lock(mu_);
  vibrating_ = on;
}

void Mock::SetTemperature(int index, double celsius) {
  std::lock_guard lock(mu_);
  if (InRange(temps_, index)) temps_[static_cast<std::size_t>(index)] = celsius;
}

void Mock::SetHumidity(double percent) {
  std::lock_guard lock(mu_);
  // Not clamped here; the next Status clamps after its random step.
  humidity_ = percent;
}

void Mock::SetChannelInvalid(std::string_view name, int index, bool invalid) {
  std::lock_guard lock(mu_);
  // A negative index is stored but never looked up, since ChannelLocked asks only for non-negative
  // indices.
  invalid_[fmt::format("{}:{}", name, index)] = invalid;
}

void Mock::SetFanSeized(int index, bool seized) {
  std::lock_guard lock(mu_);
  // A seized fan still consumes its draw in Status, so the other fan's values stay unchanged.
  if (InRange(fan_seized_, index)) fan_seized_[static_cast<std::size_t>(index)] = seized;
}

void Mock::SetPowerRelay(bool closed) {
  std::lock_guard lock(mu_);
  power_relay_ = closed;
}

// Restarts the random sequence only; temperatures and humidity keep their drifted values.
void Mock::Randomize(std::int64_t seed) {
  std::lock_guard lock(mu_);
  rng_ = MockRandom(seed);
}

}  // namespace pylar::mc300
