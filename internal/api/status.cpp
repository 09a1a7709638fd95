/*
 * Builds the indented JSON status document for one snapshot: StatusText opens the top-level object
 * and hands each section (MC300, NovaStar, host, alerts, carrier, relay board, camera) to a helper
 * that writes one value through a shared Writer. Each helper is called just after its key has been
 * written, or inside an array, and closes every object or array it opens. One Instant carries the
 * wall and monotonic time, so every health check, alert and age in a document is judged against
 * the same moment. The small Put helpers fix how values appear: scalars in the JSON type of their
 * C++ type, 32-bit floats through Float32, and optional text or times left out when empty or zero.
 */
#include "internal/api/status.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/core/alerts.h"
#include "internal/core/severity.h"

namespace pylar::api {
namespace {

using base::json::Writer;

// Whole seconds, the fraction cut off.
std::int64_t WholeSeconds(base::Duration d) {
  // duration_cast to an integer count truncates toward zero, so 2.9 s gives 2 and -1.5 s gives -1.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Seconds and hours as floating point, whole units and the rest summed
// apart so that long durations keep their nanoseconds.
double Seconds(base::Duration d) {
  const std::int64_t ns = d.count();
  // Example: 3'000'000'001 ns splits into 3 and 1, giving 3 + 1e-9. Converting the whole count
  // instead would round it once it passes 2^53 ns, about 104 days. Both parts truncate toward
  // zero, so a negative duration gives two negative parts that still add up.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}
double Hours(base::Duration d) {
  constexpr std::int64_t kHour = 3600LL * 1'000'000'000;
  const std::int64_t ns = d.count();
  // kHour is 3.6e12 ns. Example: 5400 s is 5.4e12 ns, giving 1 whole hour plus 1.8e12 / 3.6e12, so
  // 1.5.
  return static_cast<double>(ns / kHour) + static_cast<double>(ns % kHour) / (60 * 60 * 1e9);
}

// A number or flag in the JSON type of its C++ type: signed integers as
// integers, unsigned ones as unsigned, so that a field's type alone decides
// its form. 32-bit readings must say Float32 explicitly: widened to double
// they would print as 0.3499999940395355.
template <class T>
void Scalar(Writer& w, T v) {
  // Non-arithmetic types, float and char fail at compile time, so a float field must go through
  // PutFloat32 and a character can never be written as a number.
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, float> && !std::is_same_v<T, char>);
  // bool is tested first because it is also an unsigned integral type and would otherwise be
  // written by Uint as 0 or 1.
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else {
    // Only double or long double reach this branch.
    w.Double(v);
  }
}

template <class T>
void Put(Writer& w, std::string_view key, T v) {
  // Needs the Writer to be inside an object, since it writes a key before the value.
  w.Key(key);
  Scalar(w, v);
}

void PutFloat32(Writer& w, std::string_view key, float f) {
  w.Key(key);
  w.Float32(f);
}

void PutString(Writer& w, std::string_view key, std::string_view s) {
  w.Key(key);
  w.String(s);
}

void PutNull(Writer& w, std::string_view key) {
  w.Key(key);
  w.Null();
}

// A time, written whether set or not.
void PutAt(Writer& w, std::string_view key, base::Time t) {
  PutString(w, key, base::FormatRFC3339Nano(t));
}

// Left out when empty or zero.
void PutText(Writer& w, std::string_view key, std::string_view text) {
  if (!text.empty()) PutString(w, key, text);
}
void PutTime(Writer& w, std::string_view key, base::Time t) {
  if (!base::IsZero(t)) PutAt(w, key, t);
}

// Each reading becomes an object of the form {"value": ..., "valid": ...}, with the value written
// as a 32-bit float.
void ReadingValue(Writer& w, float value, bool valid) {
  w.BeginObject();
  PutFloat32(w, "value", value);
  Put(w, "valid", valid);
  w.EndObject();
}

// A reading list; healthy = false keeps the count but hides every value.
// The scale is applied in 32 bits, as the readings are.
void Readings(Writer& w, std::string_view key, const std::vector<mc300::Reading>& list,
              bool healthy, float scale = 1) {
  w.Key(key);
  w.BeginArray();
  for (const mc300::Reading& r : list) {
    if (healthy) {
      // With scale 100, a humidity reading of 0.5 is written as 50. The product of two floats
      // stays a float.
      ReadingValue(w, r.Value * scale, r.Valid);
    } else {
      // A placeholder with value 0 and valid false keeps the array as long as the device's list.
      ReadingValue(w, 0, false);
    }
  }
  w.EndArray();
}

void OptionalReadings(Writer& w, std::string_view key,
                      const std::optional<std::vector<mc300::Reading>>& list, bool healthy) {
  // An absent list is written as an empty array through this shared empty vector, never as null.
  // Numbers, by contrast, writes null.
  static const std::vector<mc300::Reading> kNone;
  Readings(w, key, list.has_value() ? *list : kNone, healthy);
}

void Numbers(Writer& w, std::string_view key, const std::optional<std::vector<float>>& list,
             bool healthy) {
  w.Key(key);
  // An unhealthy device or an absent list both give null here, not an array of placeholders as
  // Readings writes.
  if (!healthy || !list.has_value()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (float f : *list) w.Float32(f);
  w.EndArray();
}

void Sensors(Writer& w, const mc300::Status& st, bool healthy) {
  w.BeginObject();
  PutAt(w, "read_at", st.ReadAt);
  Readings(w, "temperature_c", st.Temperature, healthy);
  Readings(w, "humidity_pct", st.Humidity, healthy, 100.0f);
  Readings(w, "fan_rpm", st.FanSpeed, healthy);
  Numbers(w, "fan_pwm", st.FanPWM, healthy);
  Readings(w, "door_open", st.Door, healthy);
  Readings(w, "glass_broken", st.Glass, healthy);
  Readings(w, "vibration", st.Vibration, healthy);
  OptionalReadings(w, "smoke", st.Smoke, healthy);
  OptionalReadings(w, "rain", st.Rain, healthy);
  Numbers(w, "relay_closed", st.RelayDrive, healthy);
  // The relays object needs at least two drive values: index 0 is the heater and index 1 is power,
  // and any nonzero value counts as true. It is left out entirely when the device is unhealthy.
  if (healthy && st.RelayDrive.has_value() && st.RelayDrive->size() >= 2) {
    w.Key("relays");
    w.BeginObject();
    Put(w, "heater", (*st.RelayDrive)[0] != 0);
    Put(w, "power", (*st.RelayDrive)[1] != 0);
    w.EndObject();
  }
  w.EndObject();
}

// The instant every part of one document is judged against.
struct Instant {
  // Wall-clock time, used for ages such as last_ok_age_sec.
  base::Time now;
  // Monotonic time, passed with now to every Healthy check and to core::Alerts.
  core::MonoTime mono_now;
};

// The bookkeeping of a link: "last_ok_age_sec" (whole seconds since LastOK
// once it succeeded; before that null, or left out without `age_null`),
// "last_error" (left out when empty) and "consecutive_failures".
void LinkHealthMembers(Writer& w, const core::LinkHealth& h, base::Time now, bool age_null) {
  if (h.EverSucceeded) {
    // Example: a LastOK 90.7 s before now writes 90.
    Put(w, "last_ok_age_sec", WholeSeconds(now - h.LastOK));
  } else if (age_null) {
    PutNull(w, "last_ok_age_sec");
  }
  PutText(w, "last_error", h.LastError);
  Put(w, "consecutive_failures", h.Consecutive);
}

void MC300Object(Writer& w, const core::DeviceState& d, const Instant& at) {
  // Health is computed once, and the same value hides the sensor readings and drops the power
  // block.
  const bool healthy = d.Healthy(core::kStaleAfter, at.now, at.mono_now);
  w.BeginObject();
  PutString(w, "mode", d.Mode);
  Put(w, "present", d.Present);
  Put(w, "healthy", healthy);
  // The MC300 always writes last_ok_age_sec, as null until its first success. Controllers and the
  // relay board leave the key out instead.
  LinkHealthMembers(w, d, at.now, /*age_null=*/true);
  if (d.Info != nullptr) {
    w.Key("info");
    w.BeginObject();
    PutString(w, "device_name", d.Info->DeviceName);
    Put(w, "version", d.Info->Version);
    PutText(w, "compiled_date", d.Info->CompiledDate);
    w.EndObject();
  }
  if (d.Status != nullptr) {
    w.Key("sensors");
    Sensors(w, *d.Status, healthy);
  }
  // Thresholds are written whenever parameters are loaded, whatever the health. The power block
  // below is not.
  if (d.Parameters != nullptr) {
    const mc300::UserParameters& p = *d.Parameters;
    w.Key("thresholds");
    w.BeginObject();
    Put(w, "fan_start_c", p.FanStartTemperature);
    Put(w, "fan_max_speed_c", p.FanMaxSpeedTemperature);
    Put(w, "heater_on_above_humidity_pct", p.HeaterHumidityMax);
    Put(w, "heater_on_below_c", p.HeaterTemperatureMin);
    Put(w, "power_cut_above_humidity_pct", p.BreakerHumidityMax);
    Put(w, "power_cut_above_c", p.BreakerTemperatureMax);
    w.EndObject();
  }
  // When the device is unhealthy the power block is left out entirely, not zeroed.
  if (d.Power != nullptr && healthy) {
    const mc300::PowerSupply& p = *d.Power;
    w.Key("power");
    w.BeginObject();
    Put(w, "worked_hours", Hours(p.WorkedDuration));
    PutFloat32(w, "consumption_wh", p.PowerConsumption);
    PutFloat32(w, "main_voltage", p.MainVoltage);
    PutFloat32(w, "main_current", p.MainCurrent);
    PutFloat32(w, "main_power", p.MainPower);
    w.EndObject();
  }
  w.EndObject();
}

void CardObject(Writer& w, const core::NovaStarReceivingCardState& c) {
  w.BeginObject();
  Put(w, "output", c.Output);
  Put(w, "board", c.Board);
  Put(w, "healthy", c.Healthy);
  if (c.TemperatureC.has_value()) PutFloat32(w, "temperature_c", *c.TemperatureC);
  if (c.VoltageV.has_value()) PutFloat32(w, "voltage_v", *c.VoltageV);
  PutText(w, "last_error", c.LastError);
  PutAt(w, "read_at", c.ReadAt);
  // The presence object appears once a check has a time or an error. Its modules list appears only
  // when non-empty.
  if (!base::IsZero(c.ModulePresenceReadAt) || !c.ModulePresenceError.empty()) {
    w.Key("module_presence");
    w.BeginObject();
    PutTime(w, "checked_at", c.ModulePresenceReadAt);
    PutText(w, "error", c.ModulePresenceError);
    if (!c.ModulePresence.empty()) {
      w.Key("modules");
      w.BeginArray();
      for (const core::NovaStarModulePresenceState& m : c.ModulePresence) {
        w.BeginObject();
        Put(w, "module", m.Module);
        PutString(w, "state", novastar::ToString(m.State));
        PutString(w, "status_raw", m.RawHex);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
}

void ControllerObject(Writer& w, const core::NovaStarControllerState& c, const Instant& at) {
  w.BeginObject();
  PutString(w, "id", c.ID);
  PutString(w, "model", c.Model);
  PutString(w, "port", c.Port);
  PutText(w, "usb_serial", c.USBSerial);
  Put(w, "required", c.Required);
  // This health check is made again in NovaStarObject, with the same Instant, so both places
  // agree.
  Put(w, "healthy", c.Healthy(core::kStaleAfter, at.now, at.mono_now));
  LinkHealthMembers(w, c, at.now, /*age_null=*/false);
  if (c.Brightness != nullptr) {
    const novastar::Brightness& b = *c.Brightness;
    w.Key("brightness");
    w.BeginObject();
    PutAt(w, "read_at", b.ReadAt);
    Put(w, "global", b.Global);
    Put(w, "red", b.Red);
    Put(w, "green", b.Green);
    Put(w, "blue", b.Blue);
    Put(w, "virtual_red", b.VirtualRed);
    w.EndObject();
  }
  PutText(w, "brightness_error", c.BrightnessError);
  // Lux is written only for a valid reading. Any error shows separately under ambient_light_error.
  if (c.AmbientLight != nullptr && c.AmbientLight->Valid) {
    Put(w, "ambient_light_lux", c.AmbientLight->Lux);
  }
  PutText(w, "ambient_light_error", c.AmbientLightError);
  if (c.ReceivingExpected.has_value()) Put(w, "receiving_expected", *c.ReceivingExpected);
  if (!c.ReceivingCards.empty()) {
    w.Key("receiving_cards");
    w.BeginArray();
    for (const core::NovaStarReceivingCardState& card : c.ReceivingCards) CardObject(w, card);
    w.EndArray();
  }
  const core::NovaStarModuleSummary sum = c.ModuleSummary();
  // A summary with no modules leaves the whole modules object out.
  if (sum.Total != 0) {
    w.Key("modules");
    w.BeginObject();
    Put(w, "total", sum.Total);
    Put(w, "present", sum.Present);
    Put(w, "absent", sum.Absent);
    Put(w, "unknown", sum.Unknown);
    Put(w, "complete", sum.Complete);
    PutTime(w, "checked_at", sum.CheckedAt);
    w.EndObject();
  }
  w.EndObject();
}

void NovaStarObject(Writer& w, const core::NovaStarState& ns, const Instant& at) {
  // Health starts from Enabled and from having at least Expected controllers. The size is cast to
  // a signed type so the comparison is not done in unsigned arithmetic. Example: Expected 2 with
  // one controller gives false.
  bool healthy = ns.Enabled && static_cast<std::int64_t>(ns.Controllers.size()) >= ns.Expected;
  bool consistent = true;
  const novastar::Brightness* reference = nullptr;
  for (const core::NovaStarControllerState& c : ns.Controllers) {
    // Only required controllers can make the group unhealthy. An unhealthy optional one is still
    // listed with its own healthy flag.
    if (c.Required && !c.Healthy(core::kStaleAfter, at.now, at.mono_now)) healthy = false;
    if (c.Brightness == nullptr) continue;
    // The first controller with a brightness reading is the reference, and any later Global value
    // that differs clears consistent. Controllers without a reading are skipped, so zero or one
    // reading reports true.
    if (reference == nullptr) {
      reference = c.Brightness.get();
    } else if (c.Brightness->Global != reference->Global) {
      consistent = false;
    }
  }
  w.BeginObject();
  Put(w, "enabled", ns.Enabled);
  Put(w, "expected_controllers", ns.Expected);
  Put(w, "healthy", healthy);
  Put(w, "brightness_consistent", consistent);
  // No controllers gives null rather than an empty array.
  if (ns.Controllers.empty()) {
    PutNull(w, "controllers");
  } else {
    w.Key("controllers");
    w.BeginArray();
    for (const core::NovaStarControllerState& c : ns.Controllers) ControllerObject(w, c, at);
    w.EndArray();
  }
  w.EndObject();
}

void SystemObject(Writer& w, const host::SystemMetrics& s) {
  w.BeginObject();
  Put(w, "valid", s.Valid);
  // Uptime under one second truncates to 0 and is left out, like a missing one.
  if (const auto up = WholeSeconds(s.Uptime); up != 0) Put(w, "uptime_sec", up);
  PutText(w, "error", s.Error);
  if (s.CPUPercentValid) Put(w, "cpu_percent", s.CPUPercent);
  if (s.LoadValid) {
    Put(w, "load_1", s.Load1);
    Put(w, "load_5", s.Load5);
    Put(w, "load_15", s.Load15);
  }
  if (s.CPUTemperatureValid) Put(w, "cpu_temperature_c", s.CPUTemperatureC);
  // Byte counts are left out when zero, while each percentage depends on its validity flag
  // instead.
  if (s.MemoryTotalBytes != 0) Put(w, "memory_total_bytes", s.MemoryTotalBytes);
  if (s.MemoryAvailableBytes != 0) Put(w, "memory_available_bytes", s.MemoryAvailableBytes);
  if (s.MemoryValid) Put(w, "memory_used_percent", s.MemoryUsedPercent);
  if (s.SwapTotalBytes != 0) Put(w, "swap_total_bytes", s.SwapTotalBytes);
  if (s.SwapFreeBytes != 0) Put(w, "swap_free_bytes", s.SwapFreeBytes);
  if (s.SwapValid) Put(w, "swap_used_percent", s.SwapUsedPercent);
  w.EndObject();
}

void DiskObject(Writer& w, const host::DiskMetrics& d) {
  w.BeginObject();
  Put(w, "valid", d.Valid);
  PutText(w, "path", d.Path);
  if (d.TotalBytes != 0) Put(w, "total_bytes", d.TotalBytes);
  if (d.FreeBytes != 0) Put(w, "free_bytes", d.FreeBytes);
  // A free share of exactly 0, as on a full disk, also leaves free_percent out.
  if (const double free = d.FreePercent(); free != 0) Put(w, "free_percent", free);
  PutText(w, "error", d.Error);
  w.EndObject();
}

void AgentObject(Writer& w, const host::AgentMetrics& a) {
  w.BeginObject();
  // Unlike SystemObject, the agent always writes uptime_sec, even as 0.
  Put(w, "uptime_sec", WholeSeconds(a.Uptime));
  Put(w, "heap_alloc_bytes", a.HeapAllocBytes);
  Put(w, "memory_sys_bytes", a.MemorySysBytes);
  Put(w, "goroutines", a.TaskCount);
  // CPU time is written as fractional seconds, keeping its nanoseconds.
  if (a.CPUTimeValid) Put(w, "cpu_time_sec", Seconds(a.CPUTime));
  if (a.CPUPercentValid) Put(w, "cpu_percent", a.CPUPercent);
  PutText(w, "error", a.Error);
  w.EndObject();
}

void SpoolObject(Writer& w, const core::SpoolState& s) {
  w.BeginObject();
  Put(w, "valid", s.Valid);
  Put(w, "pending", s.Pending);
  Put(w, "max", s.Max);
  // Needs Max above zero to avoid dividing by zero. Example: 25 pending of 200 gives 12.5. An
  // empty spool, 0 %, leaves used_percent out.
  if (s.Valid && s.Max > 0) {
    const double used = 100.0 * static_cast<double>(s.Pending) / static_cast<double>(s.Max);
    if (used != 0) Put(w, "used_percent", used);
  }
  PutText(w, "error", s.Error);
  w.EndObject();
}

void ProcessesObject(Writer& w, const host::ProcessMetrics& p) {
  w.BeginObject();
  Put(w, "valid", p.Valid);
  w.Key("items");
  w.BeginArray();
  for (const host::ProcessStatus& item : p.Items) {
    w.BeginObject();
    PutString(w, "name", item.Name);
    Put(w, "running", item.Running);
    Put(w, "count", item.Count);
    w.EndObject();
  }
  w.EndArray();
  PutText(w, "error", p.Error);
  w.EndObject();
}

void HostObject(Writer& w, const core::HostState& h, const Instant& at) {
  // Without a sample the blocks show as an empty sample does: not valid,
  // zeros and no items.
  static const host::Sample kNoSample;
  const host::Sample& sample = h.Sample != nullptr ? *h.Sample : kNoSample;
  w.BeginObject();
  Put(w, "enabled", h.Enabled);
  Put(w, "monitoring_healthy", h.MonitoringHealthy(at.now, at.mono_now));
  PutText(w, "last_error", h.LastError);
  // collected_at comes only from a real sample. kNoSample has no time to report.
  if (h.Sample != nullptr) PutAt(w, "collected_at", h.Sample->CollectedAt);
  w.Key("system");
  SystemObject(w, sample.System);
  w.Key("disk");
  DiskObject(w, sample.Disk);
  w.Key("agent");
  AgentObject(w, sample.Agent);
  w.Key("spool");
  // The spool comes from the host state, not the sample, so it is real even when no sample exists.
  SpoolObject(w, h.Spool);
  w.Key("processes");
  ProcessesObject(w, sample.Processes);
  w.EndObject();
}

void CarrierObject(Writer& w, const CarrierSerialState& c) {
  w.BeginObject();
  PutText(w, "serial", c.Serial);
  // serial_set needs only a non-empty serial. serial_valid also needs Known and no error.
  Put(w, "serial_set", !c.Serial.empty());
  Put(w, "serial_valid", c.Known && c.Error.empty() && !c.Serial.empty());
  PutText(w, "error", c.Error);
  w.EndObject();
}

void RelayBoardObject(Writer& w, const core::RelayBoardState& r, const Instant& at) {
  w.BeginObject();
  Put(w, "enabled", r.Enabled);
  // present reports whether the board has ever answered, not its current link state.
  Put(w, "present", r.EverSucceeded);
  Put(w, "healthy", r.Healthy(at.now, at.mono_now));
  PutText(w, "port", r.Port);
  // Address 0 is left out, like other zero-means-unset fields.
  if (r.Address != 0) Put(w, "address", r.Address);
  w.Key("relays");
  w.BeginArray();
  // Relay states are written as bare booleans, in the board's order.
  for (bool on : r.Relays) w.Bool(on);
  w.EndArray();
  PutAt(w, "read_at", r.ReadAt);
  LinkHealthMembers(w, r, at.now, /*age_null=*/false);
  w.EndObject();
}

void CameraObject(Writer& w, const core::CameraState& c) {
  w.BeginObject();
  Put(w, "enabled", c.Enabled);
  Put(w, "present", c.Present);
  PutText(w, "id", c.ID);
  PutText(w, "device", c.Device);
  if (c.Width != 0) Put(w, "width", c.Width);
  if (c.Height != 0) Put(w, "height", c.Height);
  if (c.FrameRate != 0) Put(w, "frame_rate", c.FrameRate);
  // last_checked is written even when unset, unlike the PutTime fields.
  PutAt(w, "last_checked", c.LastChecked);
  PutText(w, "last_error", c.LastError);
  w.EndObject();
}

void AlertsList(Writer& w, const core::Snapshot& snap, const Instant& at) {
  w.BeginArray();
  // Alerts are derived at the same instant and staleness limit as the health flags, so both tell
  // the same story.
  for (const core::Alert& a : core::Alerts(snap, core::kStaleAfter, at.now, at.mono_now)) {
    w.BeginObject();
    PutString(w, "severity", core::ToString(a.Severity));
    PutString(w, "code", a.Code);
    PutString(w, "instance", a.Instance);
    PutString(w, "message", a.Message);
    w.EndObject();
  }
  w.EndArray();
}

// Room for a big cabinet's document (two controllers of eight cards each
// write about 23 KiB), so that the text is not moved while it grows.
constexpr std::size_t kTypicalSize = 32 * 1024;

}  // namespace

std::string StatusText(const core::Snapshot& snap, base::Time now, core::MonoTime mono_now,
                       const CarrierSerialState* carrier) {
  const Instant at{now, mono_now};
  std::string out;
  // Reserving kTypicalSize up front keeps a large cabinet's text from being moved as it grows.
  out.reserve(kTypicalSize);
  Writer w(out, /*indent=*/true);
  w.BeginObject();
  // Keys are written in this fixed order, and only carrier can be missing from the top level.
  PutString(w, "pylar_id", snap.PylarID);
  PutAt(w, "at", snap.At);
  w.Key("mc300");
  MC300Object(w, snap.MC300, at);
  w.Key("novastar");
  NovaStarObject(w, snap.NovaStar, at);
  w.Key("host");
  HostObject(w, snap.Host, at);
  w.Key("alerts");
  AlertsList(w, snap, at);
  // The carrier block appears only when a carrier state is passed in.
  if (carrier != nullptr) {
    w.Key("carrier");
    CarrierObject(w, *carrier);
  }
  w.Key("relay_board");
  RelayBoardObject(w, snap.RelayBoard, at);
  w.Key("camera");
  CameraObject(w, snap.Camera);
  w.EndObject();
  // Finish is called only after the top-level object is closed, and before the text is returned.
  w.Finish();
  return out;
}

}  // namespace pylar::api
