// The probe and its JSON document.
#include <chrono>
#include <cmath>

#include "cmd/pylar-agent/mc300_diagnostic.h"
#include "internal/mc300/trace.h"

namespace pylar::agent {
namespace {

using base::json::Value;

// Standard alphabet, padded.
std::string base64(const std::vector<std::uint8_t>& in) {
  // Each group of up to three input bytes becomes four output characters, so the reserve below is
  // exact, e.g. 4 bytes reserve (4+2)/3*4 = 8.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // n is how many real bytes this group holds; only the last group can hold fewer than three,
    // e.g. 5 bytes give groups of 3 and 2.
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    // The group is packed into the low 24 bits of v, first byte highest, and read back as four
    // 6-bit indexes from the top; missing bytes stay zero.
    std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(in[i + 1]) << 8;
    if (n > 2) v |= in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    // A short group is padded with '=': one byte yields two characters plus "==", two bytes three
    // characters plus "="; an empty input gives an empty string.
    out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  return out;
}

// Each reading becomes an object with its value and its validity flag, in list order; an empty
// list gives an empty array.
Value readings(const std::vector<mc300::Reading>& list) {
  Value out = Value::array();
  for (const auto& r : list) {
    Value o = Value::object();
    o["Value"] = base::json::Float32(r.Value);
    o["Valid"] = r.Valid;
    out.push_back(std::move(o));
  }
  return out;
}

// An absent list is written as JSON null, which keeps it apart from a present but empty array.
Value readings(const std::optional<std::vector<mc300::Reading>>& list) {
  return list ? readings(*list) : Value(nullptr);
}

// Same rule for plain float lists: null when absent, otherwise one number per element.
Value floats(const std::optional<std::vector<float>>& list) {
  if (!list) return nullptr;
  Value out = Value::array();
  for (float f : *list) out.push_back(base::json::Float32(f));
  return out;
}

// Every field is written even when absent, as null, so the status object always carries the same
// keys.
Value statusJSON(const mc300::Status& s) {
  Value o = Value::object();
  o["ReadAt"] = base::FormatRFC3339Nano(s.ReadAt);
  o["Temperature"] = readings(s.Temperature);
  o["Humidity"] = readings(s.Humidity);
  o["Luminance"] = readings(s.Luminance);
  o["Brightness"] = readings(s.Brightness);
  o["FanSpeed"] = readings(s.FanSpeed);
  o["Vibration"] = readings(s.Vibration);
  o["Door"] = readings(s.Door);
  o["Glass"] = readings(s.Glass);
  o["ExternControl"] = readings(s.ExternControl);
  o["Smoke"] = readings(s.Smoke);
  o["Rain"] = readings(s.Rain);
  o["RelayDrive"] = floats(s.RelayDrive);
  o["LuminancePWM"] = floats(s.LuminancePWM);
  o["FanPWM"] = floats(s.FanPWM);
  return o;
}

Value systemInfoJSON(const mc300::SystemInfo& s) {
  Value o = Value::object();
  o["DeviceName"] = s.DeviceName;
  // The raw device ID bytes go out as base64 text; an absent ID stays null.
  o["DeviceID"] = s.DeviceID ? Value(base64(*s.DeviceID)) : Value(nullptr);
  o["Version"] = s.Version;
  o["CompiledDate"] = s.CompiledDate;
  o["CompiledTime"] = s.CompiledTime;
  return o;
}

Value userParametersJSON(const mc300::UserParameters& p) {
  Value o = Value::object();
  o["FanStartTemperature"] = p.FanStartTemperature;
  o["FanMaxSpeedTemperature"] = p.FanMaxSpeedTemperature;
  o["HeaterHumidityMax"] = p.HeaterHumidityMax;
  o["HeaterTemperatureMin"] = p.HeaterTemperatureMin;
  o["BreakerHumidityMax"] = p.BreakerHumidityMax;
  o["BreakerTemperatureMax"] = p.BreakerTemperatureMax;
  o["Relay0Closed"] = p.Relay0Closed;
  o["Relay1Closed"] = p.Relay1Closed;
  return o;
}

Value powerSupplyJSON(const mc300::PowerSupply& p) {
  Value o = Value::object();
  // Written as the raw tick count, in whatever unit WorkedDuration uses.
  o["WorkedDuration"] = static_cast<std::int64_t>(p.WorkedDuration.count());
  o["PowerConsumption"] = base::json::Float32(p.PowerConsumption);
  o["MainVoltage"] = base::json::Float32(p.MainVoltage);
  o["MainCurrent"] = base::json::Float32(p.MainCurrent);
  o["MainPower"] = base::json::Float32(p.MainPower);
  o["SubVoltage"] = base::json::Float32(p.SubVoltage);
  o["SubCurrent"] = base::json::Float32(p.SubCurrent);
  o["SubPower"] = base::json::Float32(p.SubPower);
  return o;
}

// The first number in document order that JSON cannot hold. Our encoder
// would print it as null, which would pass a reading off as absent.
std::optional<double> firstNonFinite(const Value& v) {
  // Only floating-point values can be NaN or infinite, so only they are tested here.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return d;
    return std::nullopt;
  }
  // Arrays and objects are searched item by item, stopping at the first bad number; strings,
  // integers and booleans hold none.
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (auto bad = firstNonFinite(item)) return bad;
    }
  }
  return std::nullopt;
}

// Only called with a non-finite value, so anything that is not NaN is an infinity and its sign
// picks the text.
std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

}  // namespace

// The status read is required; the other three reads are best effort.
base::Result<probeResult> probeMC300(mc300::Client& client, const base::Context& ctx) {
  auto status = client.Status(ctx);
  // Without a status there is nothing to report, so the whole probe fails with the wrapped error.
  if (!status) return base::Fail(status.error().Wrap("probe status"));
  probeResult r;
  // The capture time is taken after the status read succeeds, not before it.
  r.CapturedAt = std::chrono::system_clock::now();
  r.Status = std::move(*status);
  // A failed read leaves its field empty and records its message under a fixed key in Errors, so
  // one missing section does not lose the others.
  if (auto info = client.SystemInfo(ctx)) {
    r.SystemInfo = std::move(*info);
  } else {
    r.Errors["system_info"] = info.error().Message();
  }
  if (auto params = client.UserParameters(ctx)) {
    r.UserParameters = std::move(*params);
  } else {
    r.Errors["user_parameters"] = params.error().Message();
  }
  if (auto power = client.PowerSupply(ctx)) {
    r.PowerSupply = std::move(*power);
  } else {
    r.Errors["power_supply"] = power.error().Message();
  }
  return r;
}

base::Result<std::string> renderProbeResult(const probeResult& r) {
  Value doc = Value::object();
  doc["captured_at"] = mc300::FormatTraceTime(r.CapturedAt);
  // Sections whose read failed are left out rather than written as null; their reasons appear
  // under errors.
  if (r.SystemInfo) doc["system_info"] = systemInfoJSON(*r.SystemInfo);
  if (r.UserParameters) doc["user_parameters"] = userParametersJSON(*r.UserParameters);
  if (r.PowerSupply) doc["power_supply"] = powerSupplyJSON(*r.PowerSupply);
  doc["status"] = statusJSON(r.Status);
  // The errors object is added only when at least one read failed.
  if (!r.Errors.empty()) {
    Value errors = Value::object();
    for (const auto& [name, text] : r.Errors) errors[name] = text;
    doc["errors"] = std::move(errors);
  }
  // The check runs over the whole finished document, so a non-finite number in any section turns
  // the render into an error, e.g. a NaN temperature reports "json: unsupported value: NaN".
  if (auto bad = firstNonFinite(doc)) {
    return base::Fail(base::Errorf("json: unsupported value: {}", floatText(*bad)));
  }
  return base::json::Indented(doc);
}

}  // namespace pylar::agent
