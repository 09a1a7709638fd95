// The typed view of a configuration document: the keys that have a
// meaning, read and validated. Any other key has no effect.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/base/error.h"
#include "internal/remoteconfig/state.h"

namespace pylar::remoteconfig {

inline constexpr const char* kHeartbeatKey = "heartbeat_interval_seconds";
inline constexpr const char* kTelemetryKey = "telemetry_interval_seconds";
inline constexpr const char* kBrightnessKey = "brightness";
inline constexpr const char* kFanControlKey = "fan_control";

struct BrightnessView {
  std::string Mode;
  std::map<std::string, double> Percent;  // screen id -> percent; a null value reads as 0
};

struct FanControlView {
  std::string Mode;
  std::optional<double> SpeedPercent;
};

// A key whose value is null reads as absent.
struct View {
  std::optional<std::int64_t> Heartbeat;
  std::optional<std::int64_t> Telemetry;
  std::optional<BrightnessView> Brightness;
  std::optional<FanControlView> FanControl;
};

// Reads the typed view. A value of the wrong JSON type, or a fraction where
// an integer belongs, fails with the reader's text, e.g.
// "json: cannot unmarshal string into heartbeat_interval_seconds of type integer".
base::Result<View> ReadView(const Config& doc);

// Which interval keys to range-check: only those the command supplies or
// changes, so that an agent configured outside the command range does not
// refuse every command.
struct IntervalChecks {
  bool heartbeat = true;
  bool telemetry = true;
};

// The validation rules in their order; the first that fails gives the
// error. `screens` are the configured NovaStar screen ids.
base::Status Validate(const View& v, const std::set<std::string>& screens,
                      IntervalChecks intervals = {});

// True for a whole number within [lo, hi].
bool WholeWithin(double v, double lo, double hi);

}  // namespace pylar::remoteconfig
