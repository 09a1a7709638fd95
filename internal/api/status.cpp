#include "internal/api/status.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/core/alerts.h"
#include "internal/core/severity.h"

namespace pylar::api {
namespace {

using base::json::Float32;
using base::json::Value;

std::string TimeText(base::Time t) { return base::FormatRFC3339Nano(t); }

// Whole seconds, the fraction cut off.
std::int64_t WholeSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Seconds and hours as floating point, whole units and the rest summed
// apart so that long durations keep their nanoseconds.
double Seconds(base::Duration d) {
  const std::int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}
double Hours(base::Duration d) {
  constexpr std::int64_t kHour = 3600LL * 1'000'000'000;
  const std::int64_t ns = d.count();
  return static_cast<double>(ns / kHour) + static_cast<double>(ns % kHour) / (60 * 60 * 1e9);
}

void PutText(Value& o, const char* key, const std::string& text) {
  if (!text.empty()) o[key] = text;
}
void PutTime(Value& o, const char* key, base::Time t) {
  if (!base::IsZero(t)) o[key] = TimeText(t);
}

Value ReadingValue(float value, bool valid) {
  Value r = Value::object();
  r["value"] = Float32(value);
  r["valid"] = valid;
  return r;
}

// A reading list; healthy = false keeps the count but hides every value.
// The scale is applied in 32 bits, as the readings are.
Value Readings(const std::vector<mc300::Reading>& list, bool healthy, float scale = 1) {
  Value out = Value::array();
  for (const mc300::Reading& r : list) {
    out.push_back(healthy ? ReadingValue(r.Value * scale, r.Valid) : ReadingValue(0, false));
  }
  return out;
}

Value OptionalReadings(const std::optional<std::vector<mc300::Reading>>& list, bool healthy) {
  return list.has_value() ? Readings(*list, healthy) : Value::array();
}

Value Numbers(const std::optional<std::vector<float>>& list, bool healthy) {
  if (!healthy || !list.has_value()) return nullptr;
  Value out = Value::array();
  for (float f : *list) out.push_back(Float32(f));
  return out;
}

Value Sensors(const mc300::Status& st, bool healthy) {
  Value o = Value::object();
  o["read_at"] = TimeText(st.ReadAt);
  o["temperature_c"] = Readings(st.Temperature, healthy);
  o["humidity_pct"] = Readings(st.Humidity, healthy, 100.0f);
  o["fan_rpm"] = Readings(st.FanSpeed, healthy);
  o["fan_pwm"] = Numbers(st.FanPWM, healthy);
  o["door_open"] = Readings(st.Door, healthy);
  o["glass_broken"] = Readings(st.Glass, healthy);
  o["vibration"] = Readings(st.Vibration, healthy);
  o["smoke"] = OptionalReadings(st.Smoke, healthy);
  o["rain"] = OptionalReadings(st.Rain, healthy);
  o["relay_closed"] = Numbers(st.RelayDrive, healthy);
  if (healthy && st.RelayDrive.has_value() && st.RelayDrive->size() >= 2) {
    Value relays = Value::object();
    relays["heater"] = (*st.RelayDrive)[0] != 0;
    relays["power"] = (*st.RelayDrive)[1] != 0;
    o["relays"] = std::move(relays);
  }
  return o;
}

Value MC300Object(const core::DeviceState& d, base::Time now) {
  const bool healthy = d.Healthy(core::kStaleAfter, now);
  Value o = Value::object();
  o["mode"] = d.Mode;
  o["present"] = d.Present;
  o["healthy"] = healthy;
  o["last_ok_age_sec"] = d.EverSucceeded ? Value(WholeSeconds(now - d.LastOK)) : Value(nullptr);
  PutText(o, "last_error", d.LastError);
  o["consecutive_failures"] = d.Consecutive;
  if (d.Info != nullptr) {
    Value info = Value::object();
    info["device_name"] = d.Info->DeviceName;
    info["version"] = d.Info->Version;
    PutText(info, "compiled_date", d.Info->CompiledDate);
    o["info"] = std::move(info);
  }
  if (d.Status != nullptr) o["sensors"] = Sensors(*d.Status, healthy);
  if (d.Parameters != nullptr) {
    const mc300::UserParameters& p = *d.Parameters;
    Value t = Value::object();
    t["fan_start_c"] = p.FanStartTemperature;
    t["fan_max_speed_c"] = p.FanMaxSpeedTemperature;
    t["heater_on_above_humidity_pct"] = p.HeaterHumidityMax;
    t["heater_on_below_c"] = p.HeaterTemperatureMin;
    t["power_cut_above_humidity_pct"] = p.BreakerHumidityMax;
    t["power_cut_above_c"] = p.BreakerTemperatureMax;
    o["thresholds"] = std::move(t);
  }
  if (d.Power != nullptr && healthy) {
    const mc300::PowerSupply& p = *d.Power;
    Value power = Value::object();
    power["worked_hours"] = Hours(p.WorkedDuration);
    power["consumption_wh"] = Float32(p.PowerConsumption);
    power["main_voltage"] = Float32(p.MainVoltage);
    power["main_current"] = Float32(p.MainCurrent);
    power["main_power"] = Float32(p.MainPower);
    o["power"] = std::move(power);
  }
  return o;
}

Value CardObject(const core::NovaStarReceivingCardState& c) {
  Value o = Value::object();
  o["output"] = c.Output;
  o["board"] = c.Board;
  o["healthy"] = c.Healthy;
  if (c.TemperatureC.has_value()) o["temperature_c"] = Float32(*c.TemperatureC);
  if (c.VoltageV.has_value()) o["voltage_v"] = Float32(*c.VoltageV);
  PutText(o, "last_error", c.LastError);
  o["read_at"] = TimeText(c.ReadAt);
  if (!base::IsZero(c.ModulePresenceReadAt) || !c.ModulePresenceError.empty()) {
    Value mp = Value::object();
    PutTime(mp, "checked_at", c.ModulePresenceReadAt);
    PutText(mp, "error", c.ModulePresenceError);
    if (!c.ModulePresence.empty()) {
      Value modules = Value::array();
      for (const core::NovaStarModulePresenceState& m : c.ModulePresence) {
        Value e = Value::object();
        e["module"] = m.Module;
        e["state"] = std::string(novastar::ToString(m.State));
        e["status_raw"] = m.RawHex;
        modules.push_back(std::move(e));
      }
      mp["modules"] = std::move(modules);
    }
    o["module_presence"] = std::move(mp);
  }
  return o;
}

Value ControllerObject(const core::NovaStarControllerState& c, base::Time now) {
  Value o = Value::object();
  o["id"] = c.ID;
  o["model"] = c.Model;
  o["port"] = c.Port;
  PutText(o, "usb_serial", c.USBSerial);
  o["required"] = c.Required;
  o["healthy"] = c.Healthy(core::kStaleAfter, now);
  if (c.EverSucceeded) o["last_ok_age_sec"] = WholeSeconds(now - c.LastOK);
  PutText(o, "last_error", c.LastError);
  o["consecutive_failures"] = c.Consecutive;
  if (c.Brightness != nullptr) {
    const novastar::Brightness& b = *c.Brightness;
    Value v = Value::object();
    v["read_at"] = TimeText(b.ReadAt);
    v["global"] = b.Global;
    v["red"] = b.Red;
    v["green"] = b.Green;
    v["blue"] = b.Blue;
    v["virtual_red"] = b.VirtualRed;
    o["brightness"] = std::move(v);
  }
  PutText(o, "brightness_error", c.BrightnessError);
  if (c.AmbientLight != nullptr && c.AmbientLight->Valid)
    o["ambient_light_lux"] = c.AmbientLight->Lux;
  PutText(o, "ambient_light_error", c.AmbientLightError);
  if (c.ReceivingExpected.has_value()) o["receiving_expected"] = *c.ReceivingExpected;
  if (!c.ReceivingCards.empty()) {
    Value cards = Value::array();
    for (const core::NovaStarReceivingCardState& card : c.ReceivingCards) {
      cards.push_back(CardObject(card));
    }
    o["receiving_cards"] = std::move(cards);
  }
  const core::NovaStarModuleSummary sum = c.ModuleSummary();
  if (sum.Total != 0) {
    Value m = Value::object();
    m["total"] = sum.Total;
    m["present"] = sum.Present;
    m["absent"] = sum.Absent;
    m["unknown"] = sum.Unknown;
    m["complete"] = sum.Complete;
    PutTime(m, "checked_at", sum.CheckedAt);
    o["modules"] = std::move(m);
  }
  return o;
}

Value NovaStarObject(const core::NovaStarState& ns, base::Time now) {
  bool healthy = ns.Enabled && static_cast<std::int64_t>(ns.Controllers.size()) >= ns.Expected;
  bool consistent = true;
  const novastar::Brightness* reference = nullptr;
  for (const core::NovaStarControllerState& c : ns.Controllers) {
    if (c.Required && !c.Healthy(core::kStaleAfter, now)) healthy = false;
    if (c.Brightness == nullptr) continue;
    if (reference == nullptr) {
      reference = c.Brightness.get();
    } else if (c.Brightness->Global != reference->Global) {
      consistent = false;
    }
  }
  Value o = Value::object();
  o["enabled"] = ns.Enabled;
  o["expected_controllers"] = ns.Expected;
  o["healthy"] = healthy;
  o["brightness_consistent"] = consistent;
  if (ns.Controllers.empty()) {
    o["controllers"] = nullptr;
  } else {
    Value list = Value::array();
    for (const core::NovaStarControllerState& c : ns.Controllers) {
      list.push_back(ControllerObject(c, now));
    }
    o["controllers"] = std::move(list);
  }
  return o;
}

Value SystemObject(const host::SystemMetrics& s) {
  Value o = Value::object();
  o["valid"] = s.Valid;
  if (const auto up = WholeSeconds(s.Uptime); up != 0) o["uptime_sec"] = up;
  PutText(o, "error", s.Error);
  if (s.CPUPercentValid) o["cpu_percent"] = s.CPUPercent;
  if (s.LoadValid) {
    o["load_1"] = s.Load1;
    o["load_5"] = s.Load5;
    o["load_15"] = s.Load15;
  }
  if (s.CPUTemperatureValid) o["cpu_temperature_c"] = s.CPUTemperatureC;
  if (s.MemoryTotalBytes != 0) o["memory_total_bytes"] = s.MemoryTotalBytes;
  if (s.MemoryAvailableBytes != 0) o["memory_available_bytes"] = s.MemoryAvailableBytes;
  if (s.MemoryValid) o["memory_used_percent"] = s.MemoryUsedPercent;
  if (s.SwapTotalBytes != 0) o["swap_total_bytes"] = s.SwapTotalBytes;
  if (s.SwapFreeBytes != 0) o["swap_free_bytes"] = s.SwapFreeBytes;
  if (s.SwapValid) o["swap_used_percent"] = s.SwapUsedPercent;
  return o;
}

Value DiskObject(const host::DiskMetrics& d) {
  Value o = Value::object();
  o["valid"] = d.Valid;
  PutText(o, "path", d.Path);
  if (d.TotalBytes != 0) o["total_bytes"] = d.TotalBytes;
  if (d.FreeBytes != 0) o["free_bytes"] = d.FreeBytes;
  if (const double free = d.FreePercent(); free != 0) o["free_percent"] = free;
  PutText(o, "error", d.Error);
  return o;
}

Value AgentObject(const host::AgentMetrics& a) {
  Value o = Value::object();
  o["uptime_sec"] = WholeSeconds(a.Uptime);
  o["heap_alloc_bytes"] = a.HeapAllocBytes;
  o["memory_sys_bytes"] = a.MemorySysBytes;
  o["goroutines"] = a.TaskCount;
  if (a.CPUTimeValid) o["cpu_time_sec"] = Seconds(a.CPUTime);
  if (a.CPUPercentValid) o["cpu_percent"] = a.CPUPercent;
  PutText(o, "error", a.Error);
  return o;
}

Value SpoolObject(const core::SpoolState& s) {
  Value o = Value::object();
  o["valid"] = s.Valid;
  o["pending"] = s.Pending;
  o["max"] = s.Max;
  if (s.Valid && s.Max > 0) {
    const double used = 100.0 * static_cast<double>(s.Pending) / static_cast<double>(s.Max);
    if (used != 0) o["used_percent"] = used;
  }
  PutText(o, "error", s.Error);
  return o;
}

Value ProcessesObject(const host::ProcessMetrics& p) {
  Value o = Value::object();
  o["valid"] = p.Valid;
  Value items = Value::array();
  for (const host::ProcessStatus& item : p.Items) {
    Value e = Value::object();
    e["name"] = item.Name;
    e["running"] = item.Running;
    e["count"] = item.Count;
    items.push_back(std::move(e));
  }
  o["items"] = std::move(items);
  PutText(o, "error", p.Error);
  return o;
}

Value HostObject(const core::HostState& h, base::Time now) {
  // Without a sample the blocks show as an empty sample does: not valid,
  // zeros and no items.
  static const host::Sample kNoSample;
  const host::Sample& sample = h.Sample != nullptr ? *h.Sample : kNoSample;
  Value o = Value::object();
  o["enabled"] = h.Enabled;
  o["monitoring_healthy"] = h.MonitoringHealthy(now);
  PutText(o, "last_error", h.LastError);
  if (h.Sample != nullptr) o["collected_at"] = TimeText(h.Sample->CollectedAt);
  o["system"] = SystemObject(sample.System);
  o["disk"] = DiskObject(sample.Disk);
  o["agent"] = AgentObject(sample.Agent);
  o["spool"] = SpoolObject(h.Spool);
  o["processes"] = ProcessesObject(sample.Processes);
  return o;
}

Value CarrierObject(const CarrierSerialState& c) {
  Value o = Value::object();
  PutText(o, "serial", c.Serial);
  o["serial_set"] = !c.Serial.empty();
  o["serial_valid"] = c.Known && c.Error.empty() && !c.Serial.empty();
  PutText(o, "error", c.Error);
  return o;
}

Value RelayBoardObject(const core::RelayBoardState& r, base::Time now) {
  Value o = Value::object();
  o["enabled"] = r.Enabled;
  o["present"] = r.EverSucceeded;
  o["healthy"] = r.Healthy(now);
  PutText(o, "port", r.Port);
  if (r.Address != 0) o["address"] = r.Address;
  Value relays = Value::array();
  for (bool on : r.Relays) relays.push_back(on);
  o["relays"] = std::move(relays);
  o["read_at"] = TimeText(r.ReadAt);
  if (r.EverSucceeded) o["last_ok_age_sec"] = WholeSeconds(now - r.LastOK);
  PutText(o, "last_error", r.LastError);
  o["consecutive_failures"] = r.Consecutive;
  return o;
}

Value CameraObject(const core::CameraState& c) {
  Value o = Value::object();
  o["enabled"] = c.Enabled;
  o["present"] = c.Present;
  PutText(o, "id", c.ID);
  PutText(o, "device", c.Device);
  if (c.Width != 0) o["width"] = c.Width;
  if (c.Height != 0) o["height"] = c.Height;
  if (c.FrameRate != 0) o["frame_rate"] = c.FrameRate;
  o["last_checked"] = TimeText(c.LastChecked);
  PutText(o, "last_error", c.LastError);
  return o;
}

Value AlertsList(const core::Snapshot& snap, base::Time now) {
  Value list = Value::array();
  for (const core::Alert& a : core::Alerts(snap, core::kStaleAfter, now)) {
    Value e = Value::object();
    e["severity"] = std::string(core::ToString(a.Severity));
    e["code"] = a.Code;
    e["instance"] = a.Instance;
    e["message"] = a.Message;
    list.push_back(std::move(e));
  }
  return list;
}

}  // namespace

Value StatusDocument(const core::Snapshot& snap, base::Time now,
                     const CarrierSerialState* carrier) {
  Value doc = Value::object();
  doc["pylar_id"] = snap.PylarID;
  doc["at"] = TimeText(snap.At);
  doc["mc300"] = MC300Object(snap.MC300, now);
  doc["novastar"] = NovaStarObject(snap.NovaStar, now);
  doc["host"] = HostObject(snap.Host, now);
  doc["alerts"] = AlertsList(snap, now);
  if (carrier != nullptr) doc["carrier"] = CarrierObject(*carrier);
  doc["relay_board"] = RelayBoardObject(snap.RelayBoard, now);
  doc["camera"] = CameraObject(snap.Camera);
  return doc;
}

}  // namespace pylar::api
