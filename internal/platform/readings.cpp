/*
 * Turns a core::Snapshot into the readings sent to the platform, and core alerts into platform
 * alerts. readingsFrom fills the MC300 part through FillStatus. It adds one LEDControllerReadings
 * per controller through ControllerFrom and CardFrom. hostReadingsFrom builds host metrics only
 * when host monitoring is enabled and a sample exists. Throughout, non-finite numbers and invalid
 * readings become empty optionals instead of values.
 */
#include "internal/platform/readings.h"

#include <chrono>
#include <cmath>
#include <vector>

namespace pylar::platform {
namespace {

// NaN and infinities become null, so no non-finite number reaches the readings.
std::optional<float> Finite(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<float> Finite(const std::optional<float>& v) {
  if (!v) return std::nullopt;
  return Finite(*v);
}

std::optional<double> Finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// One element per reading; an invalid reading gives null.
std::vector<std::optional<float>> Values(const std::vector<mc300::Reading>& list,
                                         float scale = 1) {
  // The output keeps the input's length and order, so index i still names channel i. Scaling
  // happens before the finiteness check, so a product that overflows to infinity also gives null.
  std::vector<std::optional<float>> out;
  out.reserve(list.size());
  for (const auto& r : list) {
    if (r.Valid) {
      out.push_back(Finite(r.Value * scale));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// A missing list reads as empty, so an absent smoke or rain sensor gives an empty vector. The
// static keeps the returned reference valid.
const std::vector<mc300::Reading>& OrEmpty(const std::optional<std::vector<mc300::Reading>>& l) {
  static const std::vector<mc300::Reading> empty;
  return l ? *l : empty;
}

template <class T>
std::vector<std::optional<T>> Nulls(std::size_t n) {
  return std::vector<std::optional<T>>(n);
}

// duration_cast truncates, so 1.9 s reports as 1.
std::int64_t WholeSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void FillStatus(const mc300::Status& st, bool healthy, Readings& r) {
  r.ReadAt = st.ReadAt;
  // When the device is unhealthy, each channel list keeps its length but holds only nulls, and
  // vibration and relay states stay unset.
  if (!healthy) {
    r.TemperatureC = Nulls<float>(st.Temperature.size());
    r.HumidityPct = Nulls<float>(st.Humidity.size());
    r.FanRPM = Nulls<float>(st.FanSpeed.size());
    r.DoorOpen = Nulls<bool>(st.Door.size());
    r.SmokeRaw = Nulls<float>(OrEmpty(st.Smoke).size());
    r.RainRaw = Nulls<float>(OrEmpty(st.Rain).size());
    return;
  }
  r.TemperatureC = Values(st.Temperature);
  // The second temperature channel is not reported to the platform.
  if (r.TemperatureC.size() > 1) r.TemperatureC[1].reset();
  // Scaled by 100, so a reading of 0.42 becomes 42.
  r.HumidityPct = Values(st.Humidity, 100.0f);
  r.FanRPM = Values(st.FanSpeed);
  r.SmokeRaw = Values(OrEmpty(st.Smoke));
  r.RainRaw = Values(OrEmpty(st.Rain));
  r.DoorOpen.reserve(st.Door.size());
  for (const auto& d : st.Door) {
    if (d.Valid) {
      r.DoorOpen.emplace_back(d.Value != 0);
    } else {
      r.DoorOpen.emplace_back();
    }
  }
  if (!st.Vibration.empty() && st.Vibration[0].Valid) r.Vibration = st.Vibration[0].Value != 0;
  if (st.RelayDrive) {
    const auto& drive = *st.RelayDrive;
    // Index 0 drives the heater relay and index 1 the power relay; a shorter list leaves the
    // missing one unset.
    if (drive.size() >= 2) r.RelayPowerClosed = drive[1] != 0;
    if (drive.size() >= 1) r.RelayHeaterClosed = drive[0] != 0;
  }
}

ReceivingCardReading CardFrom(const core::NovaStarReceivingCardState& card) {
  ReceivingCardReading c;
  c.Output = card.Output;
  c.Board = card.Board;
  c.TemperatureC = Finite(card.TemperatureC);
  c.VoltageV = Finite(card.VoltageV);
  c.Healthy = card.Healthy;
  c.ModuleVoltagesError = card.ModuleVoltagesError;
  if (card.ModuleMonitoringMarker) {
    ModuleVoltageMonitoring mv;
    mv.Marker = *card.ModuleMonitoringMarker;
    mv.Modules.reserve(card.ModuleVoltages.size());
    for (const auto& m : card.ModuleVoltages) {
      mv.Modules.push_back({m.Module, Finite(m.Voltage1V), Finite(m.Voltage2V)});
    }
    c.ModuleVoltages = std::move(mv);
  }
  return c;
}

LEDControllerReadings ControllerFrom(const core::NovaStarControllerState& ctl,
                                     base::Duration stale_after, base::Time now) {
  LEDControllerReadings c;
  c.ID = ctl.ID;
  c.Model = ctl.Model;
  c.Required = ctl.Required;
  c.LastError = ctl.LastError;
  c.USBSerial = ctl.USBSerial;
  c.Healthy = ctl.Healthy(stale_after, now);
  // LastOKAt stays unset until the controller has succeeded once.
  if (ctl.EverSucceeded) c.LastOKAt = ctl.LastOK;
  if (ctl.AmbientLight && ctl.AmbientLight->Valid) c.AmbientLightLux = ctl.AmbientLight->Lux;
  if (ctl.Brightness) {
    const auto& b = *ctl.Brightness;
    c.Brightness = LEDBrightness{b.ReadAt, b.Global, b.Red, b.Green, b.Blue, b.VirtualRed};
  }
  // Receiving cards are reported when they are expected or when some were seen, so an expected but
  // empty list still appears.
  if (ctl.ReceivingExpected || !ctl.ReceivingCards.empty()) {
    ReceivingCards rc;
    rc.Expected = ctl.ReceivingExpected;
    rc.Cards.reserve(ctl.ReceivingCards.size());
    for (const auto& card : ctl.ReceivingCards) rc.Cards.push_back(CardFrom(card));
    c.ReceivingCards = std::move(rc);
  }
  core::NovaStarModuleSummary summary = ctl.ModuleSummary();
  // Module counts appear only when the summary is complete.
  if (summary.Complete) c.Modules = LEDModules{summary.Total, summary.Present};
  return c;
}

}  // namespace

Readings readingsFrom(const core::Snapshot& snap, base::Duration stale_after, base::Time now) {
  const core::DeviceState& mc = snap.MC300;
  Readings r;
  r.Healthy = mc.Healthy(stale_after, now);
  // An empty mode reports as "disabled", and only "mock" marks the readings synthetic.
  r.Mode = mc.Mode.empty() ? "disabled" : mc.Mode;
  r.Synthetic = r.Mode == "mock";
  // A zero snapshot time falls back to now. FillStatus runs later and replaces it with the
  // status's own read time.
  r.ReadAt = base::IsZero(snap.At) ? now : snap.At;
  if (snap.Carrier.Valid && !snap.Carrier.Serial.empty()) r.SerialNumber = snap.Carrier.Serial;
  if (mc.Status) FillStatus(*mc.Status, r.Healthy, r);
  // Power is reported only while the MC300 is healthy.
  if (r.Healthy && mc.Power) r.PowerW = Finite(mc.Power->MainPower);
  r.LEDControllers.reserve(snap.NovaStar.Controllers.size());
  for (const auto& ctl : snap.NovaStar.Controllers) {
    r.LEDControllers.push_back(ControllerFrom(ctl, stale_after, now));
  }
  return r;
}

std::optional<HostReadings> hostReadingsFrom(const core::Snapshot& snap, base::Time now) {
  const core::HostState& hs = snap.Host;
  // Null when host monitoring is off or no sample exists yet.
  if (!hs.Enabled || !hs.Sample) return std::nullopt;
  const host::Sample& s = *hs.Sample;
  HostReadings h;
  h.CollectedAt = s.CollectedAt;
  h.MonitoringHealthy = hs.MonitoringHealthy(now);
  h.AgentUptimeSec = WholeSeconds(s.Agent.Uptime);
  h.AgentHeapBytes = s.Agent.HeapAllocBytes;
  h.AgentMemoryBytes = s.Agent.MemorySysBytes;
  h.AgentTaskCount = s.Agent.TaskCount;

  const host::SystemMetrics& sys = s.System;
  if (sys.Valid) h.SystemUptimeSec = WholeSeconds(sys.Uptime);
  if (sys.CPUPercentValid) h.SystemCPUPercent = Finite(sys.CPUPercent);
  if (sys.LoadValid) {
    h.SystemLoad1 = Finite(sys.Load1);
    h.SystemLoad5 = Finite(sys.Load5);
    h.SystemLoad15 = Finite(sys.Load15);
  }
  if (sys.CPUTemperatureValid) h.CPUTemperatureC = Finite(sys.CPUTemperatureC);
  if (sys.MemoryValid) {
    h.MemoryTotalBytes = sys.MemoryTotalBytes;
    h.MemoryAvailableBytes = sys.MemoryAvailableBytes;
    h.MemoryUsedPercent = Finite(sys.MemoryUsedPercent);
  }
  if (sys.SwapValid) {
    h.SwapTotalBytes = sys.SwapTotalBytes;
    h.SwapFreeBytes = sys.SwapFreeBytes;
    h.SwapUsedPercent = Finite(sys.SwapUsedPercent);
  }
  if (s.Disk.Valid) {
    h.DiskPath = s.Disk.Path;
    h.DiskTotalBytes = s.Disk.TotalBytes;
    h.DiskFreeBytes = s.Disk.FreeBytes;
    h.DiskFreePercent = Finite(s.Disk.FreePercent());
  }
  if (s.Agent.CPUTimeValid) {
    // Unlike WholeSeconds, the agent's CPU time keeps fractions of a second.
    h.AgentCPUTimeSec = std::chrono::duration<double>(s.Agent.CPUTime).count();
  }
  if (s.Agent.CPUPercentValid) h.AgentCPUPercent = Finite(s.Agent.CPUPercent);
  if (hs.Spool.Valid) {
    h.SpoolPending = hs.Spool.Pending;
    h.SpoolMax = hs.Spool.Max;
  }
  if (s.Processes.Valid) {
    for (const auto& p : s.Processes.Items) h.Processes[p.Name] = p.Running;
  }
  // Errors are keyed by component. Metric errors are written after sample problems, so one with
  // the same key replaces the problem's text. The spool error goes under "spool" only when the
  // spool state is invalid.
  for (const auto& problem : s.Problems()) h.Errors[problem.Component] = problem.Error;
  for (const auto& [key, text] : s.MetricErrors) h.Errors[key] = text;
  if (!hs.Spool.Valid) h.Errors["spool"] = hs.Spool.Error;
  return h;
}

Alert OpenAlert(const core::Alert& alert) {
  return {std::string(core::ToString(alert.Severity)), alert.Code, alert.Instance,
          std::string(kAlertOpen), alert.Message};
}

Alert ClearedAlert(const core::Alert& alert) {
  // A cleared alert is always "info", whatever its open severity, and carries a fixed message.
  return {"info", alert.Code, alert.Instance, std::string(kAlertCleared), "condition cleared"};
}

}  // namespace pylar::platform
