// Helpers shared by the platform tests and benchmarks.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/testutil/failing_fs.h"
#include "internal/testutil/temp_dir.h"
#include "internal/base/time_format.h"
#include "internal/platform/message.h"

namespace pylar::platform::testing {

// The instant written in RFC 3339; aborts on a bad literal.
inline base::Time T(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Sets TZ for the lifetime of the object, so local times format predictably.
class ScopedTZ {
 public:
  // The old TZ is saved before setenv replaces it. tzset makes the C library reread TZ, because
  // local-time conversions would otherwise keep the zone they loaded earlier.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Unsets TZ when it was unset before, instead of setting it to some value. tzset again makes the
  // restored zone take effect for later tests.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // nullopt when TZ was not set at construction.
  std::optional<std::string> old_;
};

using testutil::TempDir;

// A disk that is full: nothing new can be written; removing still works.
inline void FillDisk(testutil::FailingFileSystem& fs) {
  // Only opening and writing fail. Rename, unlink and mkdir go through, so code can still clear
  // files while the disk is full.
  fs.Fail(testutil::FsCall::kOpen, ENOSPC);
  fs.Fail(testutil::FsCall::kWrite, ENOSPC);
}

// A disk remounted read-only: nothing can be created, written, renamed or
// removed.
inline void MakeReadOnly(testutil::FailingFileSystem& fs) {
  // Unlike FillDisk, unlink fails too, so nothing on the disk can even be removed; all five calls
  // return EROFS.
  for (const auto call : {testutil::FsCall::kOpen, testutil::FsCall::kWrite,
                          testutil::FsCall::kRename, testutil::FsCall::kUnlink,
                          testutil::FsCall::kMkdir}) {
    fs.Fail(call, EROFS);
  }
}

// A telemetry message that fills every member of the format.
inline Message FullTelemetry() {
  // The times here are UTC. Under the zone "IST-5:30", kFullTelemetryJSON writes them 5:30 later;
  // for example, 12:30:05.25Z becomes 18:00:05.25+05:30.
  Message m;
  m.PylarID = "cab-0042";
  m.Seq = 17;
  m.Kind = std::string(kTelemetry);
  m.At = T("2026-03-01T12:30:05.25Z");
  m.AgentVersion = "20260914-v1";

  Readings r;
  r.Mode = "mock";
  r.Synthetic = true;
  r.Healthy = true;
  r.ReadAt = T("2026-03-01T12:30:04.5Z");
  r.SerialNumber = "12345678";
  // The nullopt entries come out as null inside the JSON arrays, so their positions are kept:
  // [21.5,null,23.3].
  r.TemperatureC = {21.5f, std::nullopt, 23.3f};
  r.HumidityPct = {50.0f};
  r.FanRPM = {1200.0f, std::nullopt};
  r.DoorOpen = {false, std::nullopt};
  r.SmokeRaw = {0.35f};
  r.Vibration = false;
  r.RelayPowerClosed = true;
  r.RelayHeaterClosed = false;
  r.PowerW = 123.4f;

  LEDControllerReadings c;
  c.ID = "nova-1";
  c.Model = "MCTRL300";
  c.Required = true;
  c.Healthy = true;
  c.LastOKAt = T("2026-03-01T12:30:03Z");
  c.USBSerial = "A1B2";
  c.AmbientLightLux = 640;
  // The one-nanosecond fraction has to survive formatting: the JSON shows
  // 18:00:03.000000001+05:30.
  c.Brightness = LEDBrightness{T("2026-03-01T12:30:03.000000001Z"), 255, 200, 201, 202, 10};
  ReceivingCardReading card1;
  card1.Output = 0;
  card1.Board = 1;
  card1.TemperatureC = 41.0f;
  card1.VoltageV = 5.1f;
  card1.Healthy = true;
  // The unset second voltage is left out of the JSON entirely ({"module":1,"voltage_1_v":4.9})
  // instead of being written as null.
  card1.ModuleVoltages = ModuleVoltageMonitoring{90, {{1, 4.9f, std::nullopt}}};
  ReceivingCardReading card2;
  card2.Output = 0;
  card2.Board = 2;
  // card2 sets only its error. The expected JSON shows "healthy":false and no temperature or
  // voltage for it.
  card2.ModuleVoltagesError = "read: timeout";
  c.ReceivingCards = ReceivingCards{2, {card1, card2}};
  c.Modules = LEDModules{8, 7};
  r.LEDControllers = {c};
  m.Readings = r;

  HostReadings h;
  h.CollectedAt = T("2026-03-01T12:30:00Z");
  h.MonitoringHealthy = false;
  h.SystemUptimeSec = 86400;
  h.SystemCPUPercent = 12.5;
  h.SystemLoad1 = 0.5;
  h.SystemLoad5 = 0.25;
  h.SystemLoad15 = 0.125;
  h.CPUTemperatureC = 48.2;
  h.MemoryTotalBytes = 4096000000;
  h.MemoryAvailableBytes = 1024000000;
  h.MemoryUsedPercent = 75;
  h.SwapTotalBytes = 0;
  h.SwapFreeBytes = 0;
  h.SwapUsedPercent = 0;
  h.DiskPath = "/var/lib/pylar";
  h.DiskTotalBytes = 1000;
  h.DiskFreeBytes = 250;
  h.DiskFreePercent = 25;
  h.AgentUptimeSec = 3600;
  h.AgentHeapBytes = 1048576;
  h.AgentMemoryBytes = 8388608;
  h.AgentTaskCount = 12;
  h.AgentCPUTimeSec = 1.75;
  h.AgentCPUPercent = 0.5;
  h.SpoolPending = 3;
  h.SpoolMax = 5000;
  // The expected JSON lists Xorg before mpv, so the encoded order does not follow this list.
  h.Processes = {{"mpv", true}, {"Xorg", false}};
  h.Errors = {{"cpu_temperature", "no sensor"}};
  m.Host = h;

  m.Alerts = {{"critical", "door_open", "door:1", "open", "door 1 is open"}};
  return m;
}

// FullTelemetry as written in the zone "IST-5:30" (UTC+05:30).
inline constexpr std::string_view kFullTelemetryJSON =
    R"({"pylar_id":"cab-0042","seq":17,"kind":"telemetry","at":"2026-03-01T18:00:05.25+05:30",)"
    R"("agent_version":"20260914-v1","readings":{"mode":"mock","synthetic":true,"healthy":true,)"
    R"("read_at":"2026-03-01T18:00:04.5+05:30","serial_number":"12345678",)"
    R"("temperature_c":[21.5,null,23.3],"humidity_pct":[50],"fan_rpm":[1200,null],)"
    R"("door_open":[false,null],"smoke_raw":[0.35],"vibration":false,"relay_power_closed":true,)"
    R"("relay_heater_closed":false,"power_w":123.4,"led_controllers":[{"id":"nova-1",)"
    R"("model":"MCTRL300","required":true,"healthy":true,"last_ok_at":"2026-03-01T18:00:03+05:30",)"
    R"("usb_serial":"A1B2","ambient_light_lux":640,"brightness":{)"
    R"("read_at":"2026-03-01T18:00:03.000000001+05:30","global":255,"red":200,"green":201,)"
    R"("blue":202,"virtual_red":10},"receiving_cards":{"expected":2,"cards":[{"output":0,)"
    R"("board":1,"temperature_c":41,"voltage_v":5.1,"healthy":true,"module_voltages":{)"
    R"("marker":90,"modules":[{"module":1,"voltage_1_v":4.9}]}},{"output":0,"board":2,)"
    R"("healthy":false,"module_voltages_error":"read: timeout"}]},"modules":{"total":8,)"
    R"("healthy":7}}]},"host":{"collected_at":"2026-03-01T18:00:00+05:30",)"
    R"("monitoring_healthy":false,"system_uptime_sec":86400,"system_cpu_percent":12.5,)"
    R"("system_load_1":0.5,"system_load_5":0.25,"system_load_15":0.125,)"
    R"("cpu_temperature_c":48.2,"memory_total_bytes":4096000000,)"
    R"("memory_available_bytes":1024000000,"memory_used_percent":75,"swap_total_bytes":0,)"
    R"("swap_free_bytes":0,"swap_used_percent":0,"disk_path":"/var/lib/pylar",)"
    R"("disk_total_bytes":1000,"disk_free_bytes":250,"disk_free_percent":25,)"
    R"("agent_uptime_sec":3600,"agent_heap_alloc_bytes":1048576,)"
    R"("agent_memory_sys_bytes":8388608,"agent_goroutines":12,"agent_cpu_time_sec":1.75,)"
    R"("agent_cpu_percent":0.5,"spool_pending":3,"spool_max":5000,)"
    R"("processes":{"Xorg":false,"mpv":true},"errors":{"cpu_temperature":"no sensor"}},)"
    R"("alerts":[{"severity":"critical","code":"door_open","instance":"door:1","state":"open",)"
    R"("message":"door 1 is open"}]})";

// A minimal heartbeat with a fixed time and agent version; the caller picks the id and the
// sequence number.
inline Message Heartbeat(std::string pylar_id, std::uint64_t seq) {
  Message m;
  m.PylarID = std::move(pylar_id);
  m.Seq = seq;
  m.Kind = std::string(kHeartbeat);
  m.At = T("2026-03-01T12:30:05Z");
  m.AgentVersion = "20260914-v1";
  return m;
}

}  // namespace pylar::platform::testing
