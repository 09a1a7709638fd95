// A simulated MC300, so the whole agent runs where no controller is
// attached. Temperatures and humidity follow a random walk from fixed
// start values, fan speeds jitter around fixed nominal speeds, and identity,
// regulation settings and power-supply readings are constants. Control
// operations force conditions (open door, broken glass, a seized fan, an
// invalid channel, a failing read) for tests and demonstrations.
//
// Mock offers Client and none of the optional roles.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/mc300/client.h"
#include "internal/mc300/types.h"

namespace pylar::mc300 {

// The mock's source of randomness: SplitMix64, chosen because it is tiny,
// fully specified and the same on every platform, so a seed gives the same
// readings everywhere (the standard distributions are not portable).
class MockRandom {
 public:
  explicit MockRandom(std::int64_t seed) : state_(static_cast<std::uint64_t>(seed)) {}

  std::uint64_t Next();
  // Uniform in [0, 1): the top 53 bits of Next scaled by 2^-53. That is
  // exact in a double, so the result can never round up to 1.
  double Uniform();

 private:
  std::uint64_t state_;
};

struct MockOptions {
  std::int64_t seed = 1;
  // Stamps ReadAt; std::chrono::system_clock::now when empty.
  std::function<TimePoint()> now;
};

// Every operation holds the mock's lock for its whole duration, so the mock
// may be shared between threads; only FailNext is unguarded.
class Mock final : public Client {
 public:
  explicit Mock(MockOptions options = {});

  // When set, the next read (of any kind) fails with this error, once, even
  // after Close. Assign it only while no other thread uses the mock.
  std::optional<base::Error> FailNext;

  // Marks the mock closed for good; later reads fail with "context
  // canceled". Always succeeds, also when called again.
  base::Status Close() override;
  // The reads ignore their context. Each first passes the gate (FailNext,
  // then closed); a read stopped there changes nothing and draws nothing.
  base::Result<mc300::PowerSupply> PowerSupply(const base::Context& ctx) override;
  // Advances the walk: one draw per temperature channel, one for humidity,
  // then one per fan, in that order.
  base::Result<mc300::Status> Status(const base::Context& ctx) override;
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context& ctx) override;
  base::Result<mc300::UserParameters> UserParameters(const base::Context& ctx) override;

  // Control operations. An index outside its list (negative included) is
  // ignored; they work in the closed state too.
  void SetDoor(int index, bool open);
  void SetGlassBroken(int index, bool broken);
  void SetVibrating(bool on);
  // The walk continues from `celsius`.
  void SetTemperature(int index, double celsius);
  // Not clamped here; the next Status clamps after its step.
  void SetHumidity(double percent);
  // Channel names: "temperature", "humidity", "door", "glass", "vibration",
  // "fan_speed". An invalid channel reads (0, not valid).
  void SetChannelInvalid(std::string_view name, int index, bool invalid);
  void SetFanSeized(int index, bool seized);
  void SetPowerRelay(bool closed);
  // Restarts the generator from `seed`.
  void Randomize(std::int64_t seed);

 private:
  Reading ChannelLocked(std::string_view name, std::size_t index, float value) const;
  base::Status GateLocked();

  std::mutex mu_;
  std::function<TimePoint()> now_;
  // Everything below is guarded by mu_.
  std::array<double, 6> temps_;   // °C
  double humidity_;               // percent, 0..100 after each step
  std::array<double, 2> fan_rpm_;  // nominal speeds
  std::array<float, 2> fan_pwm_;
  std::array<bool, 2> door_open_;
  std::array<bool, 2> glass_;
  bool vibrating_ = false;
  std::map<std::string, bool, std::less<>> invalid_;  // by "name:index"
  std::array<bool, 2> fan_seized_;
  bool power_relay_ = true;
  bool heater_relay_ = false;  // no control operation changes it
  MockRandom rng_;
  bool closed_ = false;
};

// A mock in its start state, seeded with options.seed (1 by default).
std::unique_ptr<Mock> NewMock(MockOptions options = {});

}  // namespace pylar::mc300
