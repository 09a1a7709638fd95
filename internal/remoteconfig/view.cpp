/*
 * Reads a configuration object into a typed View, then checks that View against fixed limits and a
 * set of known screen names. ReadView walks the optional members and stops at the first wrong JSON
 * type, with an error of the form "json: cannot unmarshal … into … of type …". Validate applies
 * range and mode rules in a fixed order and returns the first failure.
 */
#include "internal/remoteconfig/view.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/quote.h"

namespace pylar::remoteconfig {
namespace {

using base::Errorf;
using base::Fail;

// What a value is, in the reader's words: "string", "number 60.5", "object".
std::string What(const Config& v) {
  // Numbers carry their compact text, so the message shows the value, e.g. "number 60.5". Booleans
  // say "bool" rather than the library's "boolean".
  if (v.is_number()) return "number " + base::json::Compact(v);
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

base::Error Mismatch(const Config& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into {} of type {}", What(v), field, type);
}

// Missing or null gives an empty optional. The library stores non-negative literals as unsigned,
// so 60 takes the second branch. Unsigned values pass only up to the int64 maximum, so
// 9223372036854775808 fails, as do floats and strings.
base::Result<std::optional<std::int64_t>> ReadInteger(const Config& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::int64_t>();
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    return std::optional<std::int64_t>(it->get<std::int64_t>());
  }
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(it->get<std::uint64_t>()));
  }
  return Fail(Mismatch(*it, key, "integer"));
}

// A number member; null reads as 0, as a number field of a record does.
base::Result<double> ReadNumber(const Config& v, std::string_view field) {
  // For a percent entry, null becomes 0 and then fails the 10-to-100 check instead of being
  // skipped.
  if (v.is_null()) return 0.0;
  if (!v.is_number()) return Fail(Mismatch(v, field, "number"));
  return v.get<double>();
}

base::Result<std::string> ReadString(const Config& obj, const char* key, std::string_view field) {
  auto it = obj.find(key);
  // Missing or null gives an empty string, which Validate then refuses as neither manual nor
  // automatic.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Mismatch(*it, field, "string"));
  return it->get<std::string>();
}

}  // namespace

bool WholeWithin(double v, double lo, double hi) {
  // isfinite rules out NaN and infinities. floor(v) == v keeps only whole values, so 50.0 passes
  // and 50.5 fails.
  return std::isfinite(v) && v >= lo && v <= hi && std::floor(v) == v;
}

base::Result<View> ReadView(const Config& doc) {
  View v;
  if (!doc.is_object()) return Fail(Mismatch(doc, "configuration", "object"));
  auto hb = ReadInteger(doc, kHeartbeatKey);
  if (!hb) return Fail(hb.error());
  v.Heartbeat = *hb;
  auto tel = ReadInteger(doc, kTelemetryKey);
  if (!tel) return Fail(tel.error());
  v.Telemetry = *tel;

  if (auto it = doc.find(kBrightnessKey); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Mismatch(*it, kBrightnessKey, "object"));
    BrightnessView b;
    auto mode = ReadString(*it, "mode", "brightness.mode");
    if (!mode) return Fail(mode.error());
    b.Mode = std::move(*mode);
    if (auto p = it->find("percent"); p != it->end() && !p->is_null()) {
      if (!p->is_object()) return Fail(Mismatch(*p, "brightness.percent", "object"));
      for (const auto& [screen, value] : p->items()) {
        auto n = ReadNumber(value, "brightness.percent." + screen);
        if (!n) return Fail(n.error());
        b.Percent[screen] = *n;
      }
    }
    v.Brightness = std::move(b);
  }

  if (auto it = doc.find(kFanControlKey); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(Mismatch(*it, kFanControlKey, "object"));
    FanControlView f;
    auto mode = ReadString(*it, "mode", "fan_control.mode");
    if (!mode) return Fail(mode.error());
    f.Mode = std::move(*mode);
    // Unlike a percent entry, a null speed leaves SpeedPercent unset. Validate refuses that only
    // in manual mode.
    if (auto s = it->find("speed_percent"); s != it->end() && !s->is_null()) {
      auto n = ReadNumber(*s, "fan_control.speed_percent");
      if (!n) return Fail(n.error());
      f.SpeedPercent = *n;
    }
    v.FanControl = std::move(f);
  }
  return v;
}

base::Status Validate(const View& v, const std::set<std::string>& screens,
                      IntervalChecks intervals) {
  // Each interval is checked only when its flag in intervals is set and the value is present. The
  // bounds 15 and 300 themselves pass.
  if (intervals.heartbeat && v.Heartbeat && (*v.Heartbeat < 15 || *v.Heartbeat > 300)) {
    return Fail(base::Error::New("heartbeat_interval_seconds must be between 15 and 300"));
  }
  if (intervals.telemetry && v.Telemetry && (*v.Telemetry < 15 || *v.Telemetry > 3600)) {
    return Fail(base::Error::New("telemetry_interval_seconds must be between 15 and 3600"));
  }
  if (v.Brightness) {
    const auto& b = *v.Brightness;
    if (b.Mode != "manual" && b.Mode != "automatic") {
      return Fail(base::Error::New("brightness.mode must be manual or automatic"));
    }
    // Each entry is checked first against the known screens and then for its value, so an unknown
    // screen is reported ahead of a bad percentage.
    for (const auto& [screen, percent] : b.Percent) {
      if (!screens.contains(screen)) {
        return Fail(Errorf("unknown NovaStar screen {}", base::Quote(screen)));
      }
      if (!WholeWithin(percent, 10, 100)) {
        return Fail(Errorf("brightness {} must be an integer from 10 to 100", screen));
      }
    }
    // Automatic mode needs no percentages. Manual mode needs one for every known screen, so with
    // an empty screen set, manual passes only with no entries.
    if (b.Mode == "manual") {
      for (const auto& screen : screens) {
        if (!b.Percent.contains(screen)) {
          return Fail(Errorf("manual brightness requires percentage for {}", screen));
        }
      }
    }
  }
  if (v.FanControl) {
    const auto& f = *v.FanControl;
    if (f.Mode != "manual" && f.Mode != "automatic") {
      return Fail(base::Error::New("fan_control.mode must be manual or automatic"));
    }
    // Manual mode needs a whole speed from 5 to 100. Automatic mode accepts any speed given.
    if (f.Mode == "manual" && (!f.SpeedPercent || !WholeWithin(*f.SpeedPercent, 5, 100))) {
      return Fail(base::Error::New("manual fan speed_percent must be an integer from 5 to 100"));
    }
  }
  return {};
}

}  // namespace pylar::remoteconfig
