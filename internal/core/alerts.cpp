/*
 * Turns one snapshot into an ordered list of alerts by running four rule groups (host, NovaStar,
 * relay board, MC300), each appending to one output vector through a Builder. Each group first
 * checks whether its part is enabled or present, and returns without alerts if not. Health and age
 * come from the state objects' own methods, which are given both the wall-clock and the monotonic
 * instant. A threshold rule fires only when its threshold is non-zero. Staleness needs the age to
 * exceed its bound, while the level limits compare inclusively. The vector's order is the order in
 * which the code reaches each Add call.
 */
#include "internal/core/alerts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <utility>

namespace pylar::core {
namespace {

using std::chrono::seconds;

// The second temperature channel takes part in no rule.
constexpr std::size_t kBoardTemperatureChannel = 1;

// The drive level below which a fan may stand still. The drives are 32-bit
// floats, so the bound is too: a drive of exactly 0.1 does not exceed it.
constexpr float kFanStallDrive = 0.1f;

// The duration rounded to whole seconds, halves away from zero.
base::Duration RoundToSecond(base::Duration d) {
  // duration_cast truncates toward zero, so rest lies strictly between -1 s and 1 s and has the
  // sign of d. For example, 90.5 s gives whole 90 s and rest 500 ms, so the result is 91 s; 90.499
  // s stays 90 s; and -1.5 s becomes -2 s.
  const auto whole = std::chrono::duration_cast<seconds>(d);
  const base::Duration rest = d - whole;
  const base::Duration half = std::chrono::milliseconds(500);
  if (rest >= half) return whole + seconds(1);
  if (rest <= -half) return whole - seconds(1);
  return whole;
}

std::string Age(base::Duration d) { return base::FormatDuration(RoundToSecond(d)); }

// Holds only a reference to a vector the caller owns, so it must not outlive that vector.
// fmt::format_string checks each message's format at compile time, and the text is built at the
// moment of Add.
class Builder {
 public:
  explicit Builder(std::vector<Alert>& out) : out_(out) {}

  template <class... Args>
  void Add(Severity severity, std::string code, std::string instance,
           fmt::format_string<Args...> message, Args&&... args) {
    out_.push_back(Alert{severity, std::move(code), std::move(instance),
                         fmt::format(message, std::forward<Args>(args)...)});
  }

 private:
  std::vector<Alert>& out_;
};

// A zero or negative StaleAfter switches off both staleness rules. Without a sample, only the
// first-sample rule can fire before the function returns, so the spool, disk, memory and process
// rules all wait for a first sample.
void HostAlerts(const HostState& h, base::Time now, MonoTime mono_now, Builder& b) {
  if (!h.Enabled || h.Thresholds.AlertsDisabled) return;
  const HostThresholds& t = h.Thresholds;
  const bool bounded = t.StaleAfter > base::Duration::zero();

  if (h.Sample == nullptr) {
    // A zero (unknown) start time suppresses this alert, and the elapsed time must strictly exceed
    // the bound: exactly 90 s after start with a 90 s bound gives nothing.
    if (!base::IsZero(h.StartedAt) && bounded && now - h.StartedAt > t.StaleAfter) {
      b.Add(Severity::kWarning, "host_monitor_stale", "host",
            "host monitoring has not produced its first sample");
    }
    return;
  }
  const host::Sample& s = *h.Sample;

  // The comparison uses the unrounded age and only the message rounds it, so 90.499 s against a 90
  // s bound fires and reads 1m30s.
  if (const base::Duration age = h.SampleAge(now, mono_now); bounded && age > t.StaleAfter) {
    b.Add(Severity::kWarning, "host_monitor_stale", "host", "host metrics are {} old", Age(age));
  }
  for (const host::Problem& p : s.Problems()) {
    b.Add(Severity::kWarning, "host_monitor_failed", p.Component, "host {} monitoring failed: {}",
          p.Component, p.Error);
  }
  // An invalid spool raises this alert, and its Valid flag also switches off the spool level rule
  // below.
  if (!h.Spool.Valid) {
    b.Add(Severity::kWarning, "host_monitor_failed", "spool", "spool monitoring failed: {}",
          h.Spool.Error);
  }
  // Each limit is off at zero, and either one alone is enough. For example, 4 GiB free of 100 GiB
  // against a 5 GiB byte limit fires even when the percent limit is 2.
  if (s.Disk.Valid) {
    const double free_percent = s.Disk.FreePercent();
    const bool few_bytes = t.DiskWarnFreeBytes != 0 && s.Disk.FreeBytes <= t.DiskWarnFreeBytes;
    const bool few_percent = t.DiskWarnFreePercent > 0 && free_percent <= t.DiskWarnFreePercent;
    if (few_bytes || few_percent) {
      b.Add(Severity::kCritical, "host_disk_low", "disk:" + s.Disk.Path,
            "disk {} has {:.1f}% free ({} of {} bytes)", s.Disk.Path, free_percent,
            s.Disk.FreeBytes, s.Disk.TotalBytes);
    }
  }
  // Max > 0 keeps the division defined; 4000 pending of 5000 gives exactly 80.0, which meets an 80
  // percent limit.
  if (h.Spool.Valid && h.Spool.Max > 0 && t.SpoolWarnPercent > 0) {
    const double percent =
        100.0 * static_cast<double>(h.Spool.Pending) / static_cast<double>(h.Spool.Max);
    if (percent >= t.SpoolWarnPercent) {
      b.Add(Severity::kWarning, "host_spool_high", "spool",
            "platform spool is {:.1f}% full ({} of {} messages)", percent, h.Spool.Pending,
            h.Spool.Max);
    }
  }
  if (t.AgentMemoryWarnBytes != 0 && s.Agent.MemorySysBytes >= t.AgentMemoryWarnBytes) {
    b.Add(Severity::kWarning, "agent_memory_high", "pylar-agent",
          "agent has obtained {} bytes from the operating system", s.Agent.MemorySysBytes);
  }
  if (s.Processes.Valid) {
    for (const host::ProcessStatus& p : s.Processes.Items) {
      if (p.Running) continue;
      b.Add(Severity::kCritical, "signage_process_missing", "process:" + p.Name,
            "required signage process {} is not running", p.Name);
    }
  }
}

void NovaStarAlerts(const NovaStarState& ns, base::Duration stale_after, base::Time now,
                    MonoTime mono_now, Builder& b) {
  if (!ns.Enabled) return;
  // reference is the first controller that has a brightness, which need not be the first
  // controller. Controllers without one skip the comparison but are still checked for
  // reachability.
  const novastar::Brightness* reference = nullptr;
  bool diverged = false;
  for (const NovaStarControllerState& c : ns.Controllers) {
    // Optional controllers never raise reachability alerts; EverSucceeded separates a controller
    // that worked before from one that never did.
    if (c.Required && !c.Healthy(stale_after, now, mono_now)) {
      b.Add(Severity::kCritical,
            c.EverSucceeded ? "novastar_unreachable" : "novastar_never_reached", "novastar:" + c.ID,
            "NovaStar controller {} is not reachable: {}", c.ID, c.LastError);
    }
    if (c.Brightness == nullptr) continue;
    if (reference == nullptr) {
      reference = c.Brightness.get();
    } else if (!diverged && c.Brightness->Global != reference->Global) {
      diverged = true;
      b.Add(Severity::kWarning, "novastar_brightness_diverged", "novastar:brightness",
            "NovaStar controllers report different global brightness");
    }
  }
  // Only too few configured controllers is reported; the size is made a signed 64-bit value before
  // it is compared with Expected.
  const auto configured = static_cast<std::int64_t>(ns.Controllers.size());
  if (configured < ns.Expected) {
    b.Add(Severity::kCritical, "novastar_controller_count", "novastar:count",
          "configured {} NovaStar controllers, expected {}", configured, ns.Expected);
  }
}

void RelayBoardAlerts(const RelayBoardState& rb, base::Time now, MonoTime mono_now, Builder& b) {
  if (!rb.Enabled || rb.Healthy(now, mono_now)) return;
  if (rb.EverSucceeded) {
    b.Add(Severity::kWarning, "relay_board_unreachable", "relay-board",
          "relay board is not reachable: {}", rb.LastError);
  } else {
    b.Add(Severity::kWarning, "relay_board_never_reached", "relay-board",
          "relay board has never responded ({} attempts): {}", rb.Consecutive, rb.LastError);
  }
}

// Rules run in a fixed order: door open, vibration, invalid sensors by group, high temperature,
// stalled fans, power cut. Instances number channels from 1.
void StatusAlerts(const mc300::Status& st, const mc300::UserParameters* params, Builder& b) {
  for (std::size_t i = 0; i < st.Door.size(); ++i) {
    if (st.Door[i].Valid && st.Door[i].Value != 0) {
      b.Add(Severity::kWarning, "door_open", fmt::format("door:{}", i + 1), "door {} is open",
            i + 1);
    }
  }
  if (st.AnyVibration()) {
    b.Add(Severity::kWarning, "vibration", "vibration:1", "vibration detected");
  }

  // Reports every invalid channel of one group; the temperature group skips index 1, the board
  // channel, which the temperature rule also ignores.
  const auto invalid = [&b](std::string_view group, const std::vector<mc300::Reading>& readings,
                            bool skip_board_channel) {
    for (std::size_t i = 0; i < readings.size(); ++i) {
      if (readings[i].Valid) continue;
      if (skip_board_channel && i == kBoardTemperatureChannel) continue;
      b.Add(Severity::kWarning, "sensor_invalid", fmt::format("{}:{}", group, i + 1),
            "{} channel {} reports no valid reading (unfitted or failed probe)", group, i + 1);
    }
  };
  invalid("temperature", st.Temperature, true);
  invalid("humidity", st.Humidity, false);
  invalid("door", st.Door, false);
  invalid("fan_speed", st.FanSpeed, false);

  // With a limit of 70, the warning starts at 65.0f inclusive; a zero limit or absent parameters
  // switch the rule off.
  if (params != nullptr && params->BreakerTemperatureMax > 0) {
    // The controller cuts power at its limit; warn five degrees before,
    // comparing in the readings' own 32-bit precision.
    const auto warn_at = static_cast<float>(params->BreakerTemperatureMax - 5);
    for (std::size_t i = 0; i < st.Temperature.size(); ++i) {
      if (i == kBoardTemperatureChannel) continue;
      const mc300::Reading& r = st.Temperature[i];
      if (r.Valid && r.Value >= warn_at) {
        b.Add(Severity::kCritical, "temperature_high", fmt::format("temperature:{}", i + 1),
              "temperature {} is {:.1f} °C; controller cuts backlight power at {} °C", i + 1,
              static_cast<double>(r.Value), params->BreakerTemperatureMax);
      }
    }
  }

  if (st.FanPWM.has_value()) {
    const std::vector<float>& drive = *st.FanPWM;
    // Only positions present in both lists are compared, so any extra drives or speeds are
    // ignored.
    const std::size_t fans = std::min(drive.size(), st.FanSpeed.size());
    for (std::size_t i = 0; i < fans; ++i) {
      const mc300::Reading& speed = st.FanSpeed[i];
      // The comparison is strict against the same float constant, so a drive of 0.1f does not
      // count. An invalid speed leaves the case to the sensor_invalid alert.
      if (drive[i] > kFanStallDrive && speed.Valid && speed.Value == 0) {
        // The product is taken in float, so 0.165f gives exactly 16.5, which {:.0f} prints as 16;
        // taken in double it would be 16.500000656 and print as 17.
        const float percent = drive[i] * 100.0f;
        b.Add(Severity::kCritical, "fan_stalled", fmt::format("fan:{}", i + 1),
              "fan {} commanded to {:.0f}% but tachometer reads 0 rpm", i + 1,
              static_cast<double>(percent));
      }
    }
  }

  // Index 1 of the relay drive list is the POWER relay, and a zero drive there means the
  // controller has opened it. Lists with fewer than two entries are ignored.
  if (st.RelayDrive.has_value() && st.RelayDrive->size() >= 2 && (*st.RelayDrive)[1] == 0) {
    b.Add(Severity::kCritical, "backlight_power_cut", "relay:power",
          "controller has opened the POWER relay - backlight supply is cut");
  }
}

void MC300Alerts(const DeviceState& d, base::Duration stale_after, base::Time now,
                 MonoTime mono_now, Builder& b) {
  // An absent controller raises nothing. One that never answered raises only never_reached and
  // returns, so no status alert follows even when a status is present.
  if (!d.Present) return;
  if (!d.EverSucceeded) {
    b.Add(Severity::kCritical, "mc300_never_reached", "mc300",
          "controller has never responded ({} attempts): {}", d.Consecutive, d.LastError);
    return;
  }
  // Fires only strictly past the bound, for example 31 s since the last success against a 30 s
  // bound. The message rounds the age, so 30.001 s reads 30s.
  if (const base::Duration age = d.OKAge(now, mono_now); age > stale_after) {
    b.Add(Severity::kCritical, "mc300_unreachable", "mc300",
          "controller unreachable for {} ({} consecutive failures): {}", Age(age), d.Consecutive,
          d.LastError);
  }
  // Status rules need the controller to count as healthy and a status to be present; null
  // parameters only switch off the temperature rule.
  if (d.Healthy(stale_after, now, mono_now) && d.Status != nullptr) {
    StatusAlerts(*d.Status, d.Parameters.get(), b);
  }
}

}  // namespace

// Calling the groups as host, NovaStar, relay board, MC300 fixes the order of the returned alerts.
std::vector<Alert> Alerts(const Snapshot& snap, base::Duration stale_after, base::Time now,
                          MonoTime mono_now) {
  std::vector<Alert> out;
  Builder b(out);
  HostAlerts(snap.Host, now, mono_now, b);
  NovaStarAlerts(snap.NovaStar, stale_after, now, mono_now, b);
  RelayBoardAlerts(snap.RelayBoard, now, mono_now, b);
  MC300Alerts(snap.MC300, stale_after, now, mono_now, b);
  return out;
}

}  // namespace pylar::core
