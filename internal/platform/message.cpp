/*
 * Converts platform messages to JSON and back. Writing builds a base::json::Value record by
 * record. Small Put helpers leave out absent optionals, non-finite numbers and empty strings, and
 * they write null for missing entries inside per-channel lists. Reading parses with nlohmann::json
 * without exceptions, then walks the object with typed readers. On a type or range mismatch these
 * readers throw a DecodeFailure whose text carries a dotted path such as "readings.power_w".
 * DecodeMessage is the only place that catches it, and it returns the failure as an error prefixed
 * "decode message: ". A missing or null member leaves its field at the default the writer would
 * have skipped.
 */
#include "internal/platform/message.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pylar::platform {
namespace {

using base::json::Value;

// ---- writing ----

Value TimeText(base::Time t) { return base::FormatRFC3339Nano(t); }

// Negative zero is written as 0: the reader cannot tell "-0" from "0", and
// a message must read back as itself.
double Number32(float v) { return v == 0 ? 0.0 : base::json::Float32(v); }
// Uses the same zero rule as Number32: -0.0 == 0 is true, so both zeros come out as plain 0.0. Any
// other double passes through unchanged, with no narrowing step.
double Number64(double v) { return v == 0 ? 0.0 : v; }

// Leaves the key out when the value is absent, NaN or infinite, so a non-finite reading never
// reaches the document as a number.
void PutFloat32(Value& o, const char* key, const std::optional<float>& v) {
  if (v && std::isfinite(*v)) o[key] = Number32(*v);
}

void PutFloat64(Value& o, const char* key, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) o[key] = Number64(*v);
}

// Used for integers and bools, which are always representable, so only absence leaves the key out.
template <class T>
void PutOptional(Value& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

// An empty string counts as absent. The reader's default for a missing member is again the empty
// string, so leaving it out loses nothing.
void PutString(Value& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}

// Writes nothing for an empty list. Otherwise each channel keeps its position, and an unset or
// non-finite entry becomes null; for example {NaN, 20, -inf} is written as [null,20,null].
void PutFloat32List(Value& o, const char* key, const std::vector<std::optional<float>>& list) {
  if (list.empty()) return;
  Value a = Value::array();
  for (const auto& v : list) {
    if (v && std::isfinite(*v)) {
      a.push_back(Number32(*v));
    } else {
      a.push_back(nullptr);
    }
  }
  o[key] = std::move(a);
}

// Same position-keeping rule as PutFloat32List, with only unset entries written as null.
void PutBoolList(Value& o, const char* key, const std::vector<std::optional<bool>>& list) {
  if (list.empty()) return;
  Value a = Value::array();
  for (const auto& v : list) {
    if (v) {
      a.push_back(*v);
    } else {
      a.push_back(nullptr);
    }
  }
  o[key] = std::move(a);
}

// The read time and all five channel values are always written, because none of them is optional.
Value BrightnessJSON(const LEDBrightness& b) {
  Value o = Value::object();
  o["read_at"] = TimeText(b.ReadAt);
  o["global"] = b.Global;
  o["red"] = b.Red;
  o["green"] = b.Green;
  o["blue"] = b.Blue;
  o["virtual_red"] = b.VirtualRed;
  return o;
}

// Output, board and healthy are always written. The module_voltages object appears only when
// present, and then its modules array is written even when empty, as [].
Value CardJSON(const ReceivingCardReading& c) {
  Value o = Value::object();
  o["output"] = c.Output;
  o["board"] = c.Board;
  PutFloat32(o, "temperature_c", c.TemperatureC);
  PutFloat32(o, "voltage_v", c.VoltageV);
  o["healthy"] = c.Healthy;
  if (c.ModuleVoltages) {
    Value mv = Value::object();
    mv["marker"] = c.ModuleVoltages->Marker;
    Value mods = Value::array();
    for (const auto& m : c.ModuleVoltages->Modules) {
      Value mo = Value::object();
      mo["module"] = m.Module;
      PutFloat32(mo, "voltage_1_v", m.Voltage1V);
      PutFloat32(mo, "voltage_2_v", m.Voltage2V);
      mods.push_back(std::move(mo));
    }
    mv["modules"] = std::move(mods);
    o["module_voltages"] = std::move(mv);
  }
  PutString(o, "module_voltages_error", c.ModuleVoltagesError);
  return o;
}

Value ControllerJSON(const LEDControllerReadings& c) {
  Value o = Value::object();
  o["id"] = c.ID;
  o["model"] = c.Model;
  o["required"] = c.Required;
  o["healthy"] = c.Healthy;
  // LastOKAt is optional, so the key is left out when unset rather than written as null.
  if (c.LastOKAt) o["last_ok_at"] = TimeText(*c.LastOKAt);
  PutString(o, "last_error", c.LastError);
  PutString(o, "usb_serial", c.USBSerial);
  PutOptional(o, "ambient_light_lux", c.AmbientLightLux);
  if (c.Brightness) o["brightness"] = BrightnessJSON(*c.Brightness);
  if (c.ReceivingCards) {
    Value rc = Value::object();
    // Unlike most optionals here, an unset Expected is written as an explicit null instead of
    // being left out. The cards array is then always written, even when empty.
    if (c.ReceivingCards->Expected) {
      rc["expected"] = *c.ReceivingCards->Expected;
    } else {
      rc["expected"] = nullptr;
    }
    Value cards = Value::array();
    for (const auto& card : c.ReceivingCards->Cards) cards.push_back(CardJSON(card));
    rc["cards"] = std::move(cards);
    o["receiving_cards"] = std::move(rc);
  }
  // The modules object appears only when present, and then both counts are always written.
  if (c.Modules) {
    Value m = Value::object();
    m["total"] = c.Modules->Total;
    m["healthy"] = c.Modules->Healthy;
    o["modules"] = std::move(m);
  }
  return o;
}

// Mode, healthy, read_at and serial_number are always written, with serial_number as null when
// unset. Synthetic is written only when true, since a missing member reads back as false.
Value ReadingsJSON(const Readings& r) {
  Value o = Value::object();
  o["mode"] = r.Mode;
  if (r.Synthetic) o["synthetic"] = true;
  o["healthy"] = r.Healthy;
  o["read_at"] = TimeText(r.ReadAt);
  if (r.SerialNumber) {
    o["serial_number"] = *r.SerialNumber;
  } else {
    o["serial_number"] = nullptr;
  }
  PutFloat32List(o, "temperature_c", r.TemperatureC);
  PutFloat32List(o, "humidity_pct", r.HumidityPct);
  PutFloat32List(o, "fan_rpm", r.FanRPM);
  PutBoolList(o, "door_open", r.DoorOpen);
  PutFloat32List(o, "smoke_raw", r.SmokeRaw);
  PutFloat32List(o, "rain_raw", r.RainRaw);
  PutBoolList(o, "glass_broken", r.GlassBroken);
  PutOptional(o, "vibration", r.Vibration);
  PutOptional(o, "relay_power_closed", r.RelayPowerClosed);
  PutOptional(o, "relay_heater_closed", r.RelayHeaterClosed);
  PutFloat32(o, "power_w", r.PowerW);
  // The led_controllers key is omitted entirely for an empty list, which reads back as an empty
  // vector.
  if (!r.LEDControllers.empty()) {
    Value a = Value::array();
    for (const auto& c : r.LEDControllers) a.push_back(ControllerJSON(c));
    o["led_controllers"] = std::move(a);
  }
  return o;
}

// The four agent counters (uptime, heap, memory and task count) are plain fields and always
// written. The optional fields follow the Put rules above.
Value HostJSON(const HostReadings& h) {
  Value o = Value::object();
  o["collected_at"] = TimeText(h.CollectedAt);
  o["monitoring_healthy"] = h.MonitoringHealthy;
  PutOptional(o, "system_uptime_sec", h.SystemUptimeSec);
  PutFloat64(o, "system_cpu_percent", h.SystemCPUPercent);
  PutFloat64(o, "system_load_1", h.SystemLoad1);
  PutFloat64(o, "system_load_5", h.SystemLoad5);
  PutFloat64(o, "system_load_15", h.SystemLoad15);
  PutFloat64(o, "cpu_temperature_c", h.CPUTemperatureC);
  PutOptional(o, "memory_total_bytes", h.MemoryTotalBytes);
  PutOptional(o, "memory_available_bytes", h.MemoryAvailableBytes);
  PutFloat64(o, "memory_used_percent", h.MemoryUsedPercent);
  PutOptional(o, "swap_total_bytes", h.SwapTotalBytes);
  PutOptional(o, "swap_free_bytes", h.SwapFreeBytes);
  PutFloat64(o, "swap_used_percent", h.SwapUsedPercent);
  PutString(o, "disk_path", h.DiskPath);
  PutOptional(o, "disk_total_bytes", h.DiskTotalBytes);
  PutOptional(o, "disk_free_bytes", h.DiskFreeBytes);
  PutFloat64(o, "disk_free_percent", h.DiskFreePercent);
  o["agent_uptime_sec"] = h.AgentUptimeSec;
  o["agent_heap_alloc_bytes"] = h.AgentHeapBytes;
  o["agent_memory_sys_bytes"] = h.AgentMemoryBytes;
  o["agent_goroutines"] = h.AgentTaskCount;
  PutFloat64(o, "agent_cpu_time_sec", h.AgentCPUTimeSec);
  PutFloat64(o, "agent_cpu_percent", h.AgentCPUPercent);
  PutOptional(o, "spool_pending", h.SpoolPending);
  PutOptional(o, "spool_max", h.SpoolMax);
  // std::map orders std::string keys by unsigned bytes.
  if (!h.Processes.empty()) {
    Value m = Value::object();
    for (const auto& [name, running] : h.Processes) m[name] = running;
    o["processes"] = std::move(m);
  }
  // Errors, like Processes, is written only when it is not empty, with keys in the map's order.
  if (!h.Errors.empty()) {
    Value m = Value::object();
    for (const auto& [key, text] : h.Errors) m[key] = text;
    o["errors"] = std::move(m);
  }
  return o;
}

// ---- reading ----

using Json = nlohmann::json;

// Thrown by every reading helper below and caught only in DecodeMessage. Its text is the full
// message after the "decode message: " prefix.
struct DecodeFailure {
  std::string text;
};

// Produces text such as "readings.led_controllers.brightness.red: want whole number 0 to 255, got
// number", where the final word is nlohmann's type name for the offending value.
[[noreturn]] void Refuse(std::string_view path, std::string_view want, const Json& got) {
  throw DecodeFailure{fmt::format("{}: want {}, got {}", path, want, got.type_name())};
}

// At top level the parent is empty, so "seq" stays "seq". Below it, "readings" and "power_w" join
// to "readings.power_w". List elements share the list's path, without an index.
std::string Path(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// The member, or nullptr when it is missing or null.
const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Returns v itself, so a type check and its use can sit in one expression, as DecodeMessage does
// with Object(*r, "readings").
const Json& Object(const Json& v, std::string_view path) {
  if (!v.is_object()) Refuse(path, "object", v);
  return v;
}

std::string String(const Json& v, std::string_view path) {
  if (!v.is_string()) Refuse(path, "string", v);
  return v.get<std::string>();
}

bool Bool(const Json& v, std::string_view path) {
  if (!v.is_boolean()) Refuse(path, "boolean", v);
  return v.get<bool>();
}

// Only JSON unsigned integers qualify. nlohmann stores -1 as a signed integer and 1.5 as a float,
// so both are refused, as is "1". A value above max, such as 256 for an 8-bit field, is refused as
// well.
std::uint64_t Unsigned(const Json& v, std::string_view path, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= max) return u;
  }
  Refuse(path, fmt::format("whole number 0 to {}", max), v);
}

// is_number_integer covers both signed and unsigned JSON integers. An unsigned value above the
// int64 maximum is refused here, because get<std::int64_t> would otherwise wrap it to a negative
// number.
std::int64_t Signed(const Json& v, std::string_view path) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Refuse(path, "64-bit whole number", v);
    }
    return v.get<std::int64_t>();
  }
  Refuse(path, "whole number", v);
}

// Accepts any JSON number, so an integer such as 20 reads as 20.0.
double Float64(const Json& v, std::string_view path) {
  if (!v.is_number()) Refuse(path, "number", v);
  return v.get<double>();
}

float Float32(const Json& v, std::string_view path) {
  // From here on a double rounds to infinity as a float.
  constexpr double kOverflow = 0x1.ffffffp+127;
  double d = Float64(v, path);
  // For example, 1e39 is at or above kOverflow and is refused. The largest finite float,
  // 3.4028235e38, lies below it and converts.
  if (std::fabs(d) >= kOverflow) Refuse(path, "32-bit number", v);
  return static_cast<float>(d);
}

// A parse error becomes a DecodeFailure holding the path and the parser's own message, so
// {"at":"yesterday"} fails under "at".
base::Time TimePoint(const Json& v, std::string_view path) {
  auto t = base::ParseRFC3339(String(v, path));
  if (!t) throw DecodeFailure{fmt::format("{}: {}", path, t.error().Message())};
  return *t;
}

// Reads obj[key] with fn into out when the member is there and not null.
template <class T, class F>
void Get(const Json& obj, std::string_view parent, const char* key, T& out, F&& fn) {
  // fn's result is assigned to out, so an optional field becomes engaged only when the member is
  // present. A missing or null member leaves the field's default untouched.
  if (const Json* v = Member(obj, key)) out = fn(*v, Path(parent, key));
}

// Appends to out, which is still empty in each freshly built record. A null item keeps its slot as
// an empty optional, matching the writer's nulls. An item of the wrong type, such as true in
// temperature_c, refuses the whole message.
template <class T, class F>
void GetList(const Json& obj, std::string_view parent, const char* key,
             std::vector<std::optional<T>>& out, F&& fn) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return;
  std::string path = Path(parent, key);
  if (!v->is_array()) Refuse(path, "array", *v);
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.emplace_back();
    } else {
      out.emplace_back(fn(item, path));
    }
  }
}

// The element type is whatever fn returns, so one helper serves alerts, controllers, cards and
// module voltages. A missing or null member gives an empty vector. A non-object element is refused
// by Object before fn runs.
template <class F>
auto Objects(const Json& obj, std::string_view parent, const char* key, F&& fn) {
  using T = decltype(fn(std::declval<const Json&>(), std::string_view{}));
  std::vector<T> out;
  const Json* v = Member(obj, key);
  if (v == nullptr) return out;
  std::string path = Path(parent, key);
  if (!v->is_array()) Refuse(path, "array", *v);
  for (const auto& item : *v) {
    // A null element decodes as a zero record, as a reader of the list would see it.
    out.push_back(item.is_null() ? T{} : fn(Object(item, path), path));
  }
  return out;
}

// The range check in Unsigned runs before the narrowing cast, so the cast never truncates. For
// example, "red":256 fails rather than becoming 0.
auto U8 = [](const Json& v, std::string_view p) {
  return static_cast<std::uint8_t>(Unsigned(v, p, 0xFF));
};
auto U16 = [](const Json& v, std::string_view p) {
  return static_cast<std::uint16_t>(Unsigned(v, p, 0xFFFF));
};
auto U64 = [](const Json& v, std::string_view p) {
  return Unsigned(v, p, std::numeric_limits<std::uint64_t>::max());
};

LEDBrightness DecodeBrightness(const Json& o, std::string_view p) {
  LEDBrightness b;
  Get(o, p, "read_at", b.ReadAt, TimePoint);
  Get(o, p, "global", b.Global, U8);
  Get(o, p, "red", b.Red, U8);
  Get(o, p, "green", b.Green, U8);
  Get(o, p, "blue", b.Blue, U8);
  Get(o, p, "virtual_red", b.VirtualRed, U8);
  return b;
}

ModuleVoltageReading DecodeModuleVoltage(const Json& o, std::string_view p) {
  ModuleVoltageReading m;
  Get(o, p, "module", m.Module, U8);
  Get(o, p, "voltage_1_v", m.Voltage1V, Float32);
  Get(o, p, "voltage_2_v", m.Voltage2V, Float32);
  return m;
}

ReceivingCardReading DecodeCard(const Json& o, std::string_view p) {
  ReceivingCardReading c;
  Get(o, p, "output", c.Output, U16);
  Get(o, p, "board", c.Board, U16);
  Get(o, p, "temperature_c", c.TemperatureC, Float32);
  Get(o, p, "voltage_v", c.VoltageV, Float32);
  Get(o, p, "healthy", c.Healthy, Bool);
  // The module_voltages member becomes an engaged optional whenever it is present and not null,
  // even when it holds only a marker.
  if (const Json* mv = Member(o, "module_voltages")) {
    std::string path = Path(p, "module_voltages");
    // The return value is discarded. The call is there only to refuse a non-object before its
    // members are read.
    Object(*mv, path);
    ModuleVoltageMonitoring m;
    Get(*mv, path, "marker", m.Marker, U8);
    // A missing or null module list reads as the empty list it stands for.
    m.Modules = Objects(*mv, path, "modules", DecodeModuleVoltage);
    c.ModuleVoltages = std::move(m);
  }
  Get(o, p, "module_voltages_error", c.ModuleVoltagesError, String);
  return c;
}

LEDControllerReadings DecodeController(const Json& o, std::string_view p) {
  LEDControllerReadings c;
  Get(o, p, "id", c.ID, String);
  Get(o, p, "model", c.Model, String);
  Get(o, p, "required", c.Required, Bool);
  Get(o, p, "healthy", c.Healthy, Bool);
  Get(o, p, "last_ok_at", c.LastOKAt, TimePoint);
  Get(o, p, "last_error", c.LastError, String);
  Get(o, p, "usb_serial", c.USBSerial, String);
  Get(o, p, "ambient_light_lux", c.AmbientLightLux, U16);
  if (const Json* b = Member(o, "brightness")) {
    std::string path = Path(p, "brightness");
    c.Brightness = DecodeBrightness(Object(*b, path), path);
  }
  if (const Json* rc = Member(o, "receiving_cards")) {
    std::string path = Path(p, "receiving_cards");
    Object(*rc, path);
    ReceivingCards cards;
    // A null or missing expected leaves the optional unset, and the writer then writes it back as
    // null.
    Get(*rc, path, "expected", cards.Expected, Signed);
    cards.Cards = Objects(*rc, path, "cards", DecodeCard);
    c.ReceivingCards = std::move(cards);
  }
  if (const Json* m = Member(o, "modules")) {
    std::string path = Path(p, "modules");
    Object(*m, path);
    LEDModules mods;
    Get(*m, path, "total", mods.Total, Signed);
    Get(*m, path, "healthy", mods.Healthy, Signed);
    // Total and healthy each default to 0 when missing, but the modules object itself being
    // present is enough to engage the optional.
    c.Modules = mods;
  }
  return c;
}

Readings DecodeReadings(const Json& o, std::string_view p) {
  Readings r;
  Get(o, p, "mode", r.Mode, String);
  Get(o, p, "synthetic", r.Synthetic, Bool);
  Get(o, p, "healthy", r.Healthy, Bool);
  Get(o, p, "read_at", r.ReadAt, TimePoint);
  Get(o, p, "serial_number", r.SerialNumber, String);
  GetList(o, p, "temperature_c", r.TemperatureC, Float32);
  GetList(o, p, "humidity_pct", r.HumidityPct, Float32);
  GetList(o, p, "fan_rpm", r.FanRPM, Float32);
  GetList(o, p, "door_open", r.DoorOpen, Bool);
  GetList(o, p, "smoke_raw", r.SmokeRaw, Float32);
  GetList(o, p, "rain_raw", r.RainRaw, Float32);
  GetList(o, p, "glass_broken", r.GlassBroken, Bool);
  Get(o, p, "vibration", r.Vibration, Bool);
  Get(o, p, "relay_power_closed", r.RelayPowerClosed, Bool);
  Get(o, p, "relay_heater_closed", r.RelayHeaterClosed, Bool);
  Get(o, p, "power_w", r.PowerW, Float32);
  // A missing or null list is read as empty, and the writer then leaves the key out, as it does
  // for any empty controller list.
  r.LEDControllers = Objects(o, p, "led_controllers", DecodeController);
  return r;
}

HostReadings DecodeHost(const Json& o, std::string_view p) {
  HostReadings h;
  Get(o, p, "collected_at", h.CollectedAt, TimePoint);
  Get(o, p, "monitoring_healthy", h.MonitoringHealthy, Bool);
  Get(o, p, "system_uptime_sec", h.SystemUptimeSec, Signed);
  Get(o, p, "system_cpu_percent", h.SystemCPUPercent, Float64);
  Get(o, p, "system_load_1", h.SystemLoad1, Float64);
  Get(o, p, "system_load_5", h.SystemLoad5, Float64);
  Get(o, p, "system_load_15", h.SystemLoad15, Float64);
  Get(o, p, "cpu_temperature_c", h.CPUTemperatureC, Float64);
  Get(o, p, "memory_total_bytes", h.MemoryTotalBytes, U64);
  Get(o, p, "memory_available_bytes", h.MemoryAvailableBytes, U64);
  Get(o, p, "memory_used_percent", h.MemoryUsedPercent, Float64);
  Get(o, p, "swap_total_bytes", h.SwapTotalBytes, U64);
  Get(o, p, "swap_free_bytes", h.SwapFreeBytes, U64);
  Get(o, p, "swap_used_percent", h.SwapUsedPercent, Float64);
  Get(o, p, "disk_path", h.DiskPath, String);
  Get(o, p, "disk_total_bytes", h.DiskTotalBytes, U64);
  Get(o, p, "disk_free_bytes", h.DiskFreeBytes, U64);
  Get(o, p, "disk_free_percent", h.DiskFreePercent, Float64);
  Get(o, p, "agent_uptime_sec", h.AgentUptimeSec, Signed);
  Get(o, p, "agent_heap_alloc_bytes", h.AgentHeapBytes, U64);
  Get(o, p, "agent_memory_sys_bytes", h.AgentMemoryBytes, U64);
  Get(o, p, "agent_goroutines", h.AgentTaskCount, Signed);
  Get(o, p, "agent_cpu_time_sec", h.AgentCPUTimeSec, Float64);
  Get(o, p, "agent_cpu_percent", h.AgentCPUPercent, Float64);
  Get(o, p, "spool_pending", h.SpoolPending, Signed);
  Get(o, p, "spool_max", h.SpoolMax, Signed);
  if (const Json* m = Member(o, "processes")) {
    std::string path = Path(p, "processes");
    // Null entries are skipped. Every other entry must be a boolean, so "mpv":"yes" fails with the
    // path host.processes.mpv.
    for (const auto& [name, running] : Object(*m, path).items()) {
      if (!running.is_null()) h.Processes[name] = Bool(running, Path(path, name));
    }
  }
  if (const Json* m = Member(o, "errors")) {
    std::string path = Path(p, "errors");
    for (const auto& [key, text] : Object(*m, path).items()) {
      // Same rule for error texts: null entries are skipped and the rest must be strings.
      if (!text.is_null()) h.Errors[key] = String(text, Path(path, key));
    }
  }
  return h;
}

Alert DecodeAlert(const Json& o, std::string_view p) {
  Alert a;
  Get(o, p, "severity", a.Severity, String);
  Get(o, p, "code", a.Code, String);
  Get(o, p, "instance", a.Instance, String);
  Get(o, p, "state", a.State, String);
  Get(o, p, "message", a.Message, String);
  return a;
}

}  // namespace

// The five header keys are always written, so a bare heartbeat has exactly these. Readings and
// host are added when present, and alerts when the list is not empty.
Value MessageJSON(const Message& msg) {
  Value o = Value::object();
  o["pylar_id"] = msg.PylarID;
  o["seq"] = msg.Seq;
  o["kind"] = msg.Kind;
  o["at"] = TimeText(msg.At);
  o["agent_version"] = msg.AgentVersion;
  if (msg.Readings) o["readings"] = ReadingsJSON(*msg.Readings);
  if (msg.Host) o["host"] = HostJSON(*msg.Host);
  if (!msg.Alerts.empty()) {
    Value a = Value::array();
    for (const auto& alert : msg.Alerts) {
      Value ao = Value::object();
      ao["severity"] = alert.Severity;
      ao["code"] = alert.Code;
      ao["instance"] = alert.Instance;
      ao["state"] = alert.State;
      ao["message"] = alert.Message;
      a.push_back(std::move(ao));
    }
    o["alerts"] = std::move(a);
  }
  return o;
}

// The writer never fails: non-finite numbers were already turned into null or left out while the
// tree was built.
std::string EncodeMessage(const Message& msg) { return base::json::Compact(MessageJSON(msg)); }

base::Result<Message> DecodeMessage(std::string_view text) {
  // Depth is checked on the raw text before parsing, so over-deep input is refused with
  // base::json::kTooDeep and never reaches nlohmann.
  if (base::json::NestsDeeperThan(text)) {
    return base::Fail(base::Errorf("decode message: {}", base::json::kTooDeep));
  }
  // With allow_exceptions false, malformed or empty text yields a discarded value instead of a
  // throw.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail(base::Error::New("decode message: invalid JSON"));
  // Catches DecodeFailure from the typed readers and nlohmann exceptions alike, and reports both
  // with the same prefix.
  try {
    // The top-level path is "message", so "[]" fails as "message: want object, got array".
    const Json& o = Object(doc, "message");
    Message m;
    // An empty parent keeps the top-level paths as bare key names such as "seq".
    Get(o, "", "pylar_id", m.PylarID, String);
    Get(o, "", "seq", m.Seq, U64);
    Get(o, "", "kind", m.Kind, String);
    Get(o, "", "at", m.At, TimePoint);
    Get(o, "", "agent_version", m.AgentVersion, String);
    if (const Json* r = Member(o, "readings")) {
      m.Readings = DecodeReadings(Object(*r, "readings"), "readings");
    }
    if (const Json* h = Member(o, "host")) m.Host = DecodeHost(Object(*h, "host"), "host");
    // A missing alerts member gives an empty list, which the writer leaves out again.
    m.Alerts = Objects(o, "", "alerts", DecodeAlert);
    return m;
  } catch (const DecodeFailure& f) {
    return base::Fail(base::Errorf("decode message: {}", f.text));
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("decode message: {}", e.what()));
  }
}

}  // namespace pylar::platform
