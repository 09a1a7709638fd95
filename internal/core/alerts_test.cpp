/*
 * Checks Alerts against a table of cases. Each case starts from a snapshot in which every part is
 * healthy, applies one edit, and compares the whole alert list, including order, severity,
 * instance and message. Helpers build healthy and never-read parts, and the edit helpers replace
 * the shared const parts with modified copies. The cases probe each rule at its limit and just
 * past it, the settings that turn rules off, and the order of alerts within and across groups. Two
 * more tests cover a freshly started agent and the order of many alerts at once.
 */
#include "internal/core/alerts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace pylar::core {

// Lets gtest print an Alert in failure output as severity, code, instance and quoted message; it
// lives in pylar::core so argument-dependent lookup finds it.
void PrintTo(const Alert& a, std::ostream* os) {
  *os << "{" << ToString(a.Severity) << ", " << a.Code << ", " << a.Instance << ", \"" << a.Message
      << "\"}";
}

namespace {

using mc300::Reading;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kCrit = Severity::kCritical;
constexpr auto kWarn = Severity::kWarning;
constexpr std::uint64_t kGiB = 1ull << 30;

// A fixed instant well after the epoch with a 250 ms fractional part; every case measures ages
// from it rather than from the real clock.
const base::Time kNow = base::Time{} + hours(24 * 365 * 56) + milliseconds(250);

// V makes a valid reading; Bad makes an invalid one with value zero.
Reading V(float value) { return {value, true}; }
Reading Bad() { return {0, false}; }

// ---- Healthy parts; every case starts from a snapshot in which all is well.

mc300::Status QuietStatus() {
  // Every value stays clear of every rule: temperatures under 65, doors closed, fans turning at 50
  // percent drive, and a non-zero POWER relay drive at index 1.
  mc300::Status st;
  st.Temperature = {V(25), V(30), V(24)};
  st.Humidity = {V(0.4f)};
  st.FanSpeed = {V(1200), V(1100)};
  st.Door = {V(0), V(0)};
  st.Vibration = {V(0)};
  st.FanPWM = std::vector<float>{0.5f, 0.5f};
  st.RelayDrive = std::vector<float>{0, 1};
  return st;
}

// Present and read 2 s before kNow, with a breaker limit of 70, which puts the temperature warning
// at 65.
DeviceState HealthyMC300() {
  DeviceState d;
  d.Mode = "serial";
  d.Present = true;
  d.Status = std::make_shared<const mc300::Status>(QuietStatus());
  mc300::UserParameters p;
  p.BreakerTemperatureMax = 70;
  d.Parameters = std::make_shared<const mc300::UserParameters>(p);
  d.RecordSuccess(kNow - seconds(2));
  return d;
}

// Collected 5 s ago against a 90 s bound. Disk is 50 percent free against 10 percent and 5 GiB
// limits, agent memory is 20 MB against 500 MB, and the one required process is running.
host::Sample QuietSample() {
  host::Sample s;
  s.CollectedAt = kNow - seconds(5);
  s.System.Valid = true;
  s.Disk = {.Path = "/var/lib/pylar",
            .TotalBytes = 100 * kGiB,
            .FreeBytes = 50 * kGiB,
            .Valid = true,
            .Error = ""};
  s.Agent.MemorySysBytes = 20'000'000;
  s.Processes.Valid = true;
  s.Processes.Items = {{"chromium", true, 3}};
  return s;
}

// The spool holds 10 of 5000 messages, far below the 80 percent limit.
HostState HealthyHost() {
  HostState h;
  h.Enabled = true;
  h.StartedAt = kNow - hours(1);
  h.Sample = std::make_shared<const host::Sample>(QuietSample());
  h.Spool = {.Pending = 10, .Max = 5000, .Valid = true, .Error = ""};
  h.Thresholds = {.AlertsDisabled = false,
                  .StaleAfter = seconds(90),
                  .DiskWarnFreeBytes = 5 * kGiB,
                  .DiskWarnFreePercent = 10,
                  .SpoolWarnPercent = 80,
                  .AgentMemoryWarnBytes = 500'000'000};
  h.RecordSuccess(kNow - seconds(5));
  return h;
}

// A required controller read 1 s ago. The int is narrowed to uint8_t, so callers keep it within 0
// to 255.
NovaStarControllerState Controller(std::string id, int global) {
  NovaStarControllerState c;
  c.ID = std::move(id);
  c.Required = true;
  novastar::Brightness b;
  b.Global = static_cast<std::uint8_t>(global);
  c.Brightness = std::make_shared<const novastar::Brightness>(b);
  c.RecordSuccess(kNow - seconds(1));
  return c;
}

RelayBoardState HealthyRelayBoard() {
  RelayBoardState r;
  r.Enabled = true;
  r.StaleAfter = seconds(15);
  r.RecordSuccess(kNow - seconds(3));
  return r;
}

// Two controllers with equal brightness meet the expected count of 2, so this snapshot raises
// nothing, as the first case checks.
Snapshot Quiet() {
  Snapshot s;
  s.MC300 = HealthyMC300();
  s.Host = HealthyHost();
  s.NovaStar.Enabled = true;
  s.NovaStar.Expected = 2;
  s.NovaStar.Controllers = {Controller("ns1", 50), Controller("ns2", 50)};
  s.RelayBoard = HealthyRelayBoard();
  return s;
}

// ---- Configured parts that were never read.

DeviceState UnreadMC300() {
  // No success or failure is recorded, so the device has never succeeded and has no status.
  DeviceState d;
  d.Mode = "serial";
  d.Present = true;
  return d;
}

// Enabled with its own 15 s bound but never attempted, so its attempt count is zero.
RelayBoardState UnreadRelayBoard() {
  RelayBoardState r;
  r.Enabled = true;
  r.StaleAfter = seconds(15);
  return r;
}

// Never read; required decides whether its unreachability raises an alert.
NovaStarControllerState UnreadController(std::string id, bool required) {
  NovaStarControllerState c;
  c.ID = std::move(id);
  c.Required = required;
  return c;
}

// ---- Edits of the shared parts, which are rebuilt rather than changed.

void EditStatus(Snapshot& s, const std::function<void(mc300::Status&)>& fn) {
  // The status is held through a pointer to const, so the edit goes to a copy that then replaces
  // the pointer.
  mc300::Status st = *s.MC300.Status;
  fn(st);
  s.MC300.Status = std::make_shared<const mc300::Status>(std::move(st));
}

void EditSample(Snapshot& s, const std::function<void(host::Sample&)>& fn) {
  host::Sample sample = *s.Host.Sample;
  fn(sample);
  s.Host.Sample = std::make_shared<const host::Sample>(std::move(sample));
}

void EditController(Snapshot& s, std::size_t i,
                    const std::function<void(NovaStarControllerState&)>& fn) {
  // Controllers are changed through UpdateController rather than by editing the vector element
  // directly.
  s.NovaStar.UpdateController(i, fn);
}

// Leaves exactly one fan, so the drive and the speed pair up at index 0.
void SetFanDrive(Snapshot& s, float drive, Reading speed) {
  EditStatus(s, [&](mc300::Status& st) {
    st.FanPWM = std::vector<float>{drive};
    st.FanSpeed = {speed};
  });
}

// Channel 2 is set to 20, but it is the board channel and no temperature rule reads it. The
// breaker limit is changed on a copy of the parameters.
void SetTemperature1(Snapshot& s, float value, int breaker_max) {
  EditStatus(s, [&](mc300::Status& st) { st.Temperature = {V(value), V(20)}; });
  mc300::UserParameters p = *s.MC300.Parameters;
  p.BreakerTemperatureMax = breaker_max;
  s.MC300.Parameters = std::make_shared<const mc300::UserParameters>(p);
}

Alert A(Severity sev, std::string code, std::string instance, std::string message) {
  return {sev, std::move(code), std::move(instance), std::move(message)};
}

// The alert expected when channel 1 reads 65.0 with a limit of 70, exactly at the warning point.
const Alert kTemp65 = A(kCrit, "temperature_high", "temperature:1",
                        "temperature 1 is 65.0 °C; controller cuts backlight power at 70 °C");

// name labels a failing case in the EXPECT output; want is the whole expected list, empty when
// nothing should fire.
struct Case {
  const char* name;
  std::function<void(Snapshot&)> edit;
  std::vector<Alert> want;
};

TEST(AlertsTest, Rules) {
  const Case cases[] = {
      {"all well", [](Snapshot&) {}, {}},

      // ---- Host.
      {"host stale: sample older than the host bound, age rounded",
       [](Snapshot& s) {
         // 90.5 s is past the 90 s bound and rounds half up to 91 s, shown as 1m31s.
         EditSample(s, [](host::Sample& x) { x.CollectedAt = kNow - milliseconds(90'500); });
       },
       {A(kWarn, "host_monitor_stale", "host", "host metrics are 1m31s old")}},
      {"host stale: just past the bound rounds down",
       [](Snapshot& s) {
         // 90.499 s still exceeds the bound, so the alert fires, but the shown age rounds down to
         // 1m30s.
         EditSample(s, [](host::Sample& x) { x.CollectedAt = kNow - milliseconds(90'499); });
       },
       {A(kWarn, "host_monitor_stale", "host", "host metrics are 1m30s old")}},
      {"host stale: sample exactly at the bound",
       [](Snapshot& s) {
         // Exactly 90 s does not exceed 90 s, so nothing fires.
         EditSample(s, [](host::Sample& x) { x.CollectedAt = kNow - seconds(90); });
       },
       {}},
      {"host stale: no bound",
       [](Snapshot& s) {
         // A zero bound turns staleness off, so even a five-hour-old sample passes.
         s.Host.Thresholds.StaleAfter = seconds(0);
         EditSample(s, [](host::Sample& x) { x.CollectedAt = kNow - hours(5); });
       },
       {}},
      {"host failed: one per problem in order; failed disk and process blocks give no disk or "
       "process alerts",
       [](Snapshot& s) {
         // Each failed block gives one host_monitor_failed alert whose instance is the problem's
         // component, in the order Problems returns them. The invalid disk and process blocks
         // suppress host_disk_low and signage_process_missing, even though chromium is marked as
         // not running.
         EditSample(s, [](host::Sample& x) {
           x.System = {};
           x.System.Error = "uptime: empty file";
           x.Disk = {.Path = "/var/lib/pylar",
                     .TotalBytes = 0,
                     .FreeBytes = 0,
                     .Valid = false,
                     .Error = "query disk space: no such file or directory"};
           x.Agent.Error = "query process CPU time: denied";
           x.Processes = {.Items = {{"chromium", false, 0}},
                          .Valid = false,
                          .Error = "enumerate processes: denied"};
         });
       },
       {A(kWarn, "host_monitor_failed", "uptime",
          "host uptime monitoring failed: uptime: empty file"),
        A(kWarn, "host_monitor_failed", "disk",
          "host disk monitoring failed: query disk space: no such file or directory"),
        A(kWarn, "host_monitor_failed", "agent",
          "host agent monitoring failed: query process CPU time: denied"),
        A(kWarn, "host_monitor_failed", "processes",
          "host processes monitoring failed: enumerate processes: denied")}},
      {"spool failed: not counted, and then no spool level alert",
       [](Snapshot& s) {
         // Even at 98 percent full, an invalid spool gives only the failure alert.
         s.Host.Spool = {.Pending = 4900, .Max = 5000, .Valid = false, .Error = "spool closed"};
       },
       {A(kWarn, "host_monitor_failed", "spool", "spool monitoring failed: spool closed")}},
      {"disk low: free bytes under their limit while the percent is above its limit",
       [](Snapshot& s) {
         // 4 GiB (4294967296 bytes) is under the 5 GiB limit, while 4 percent is above the 2
         // percent limit; one limit is enough to fire.
         s.Host.Thresholds.DiskWarnFreePercent = 2;
         EditSample(s, [](host::Sample& x) { x.Disk.FreeBytes = 4 * kGiB; });
       },
       {A(kCrit, "host_disk_low", "disk:/var/lib/pylar",
          "disk /var/lib/pylar has 4.0% free (4294967296 of 107374182400 bytes)")}},
      {"disk low: free bytes exactly at the limit",
       [](Snapshot& s) {
         // With the percent limit off, exactly 5 GiB free fires because the byte comparison is
         // inclusive.
         s.Host.Thresholds.DiskWarnFreePercent = 0;
         EditSample(s, [](host::Sample& x) { x.Disk.FreeBytes = 5 * kGiB; });
       },
       {A(kCrit, "host_disk_low", "disk:/var/lib/pylar",
          "disk /var/lib/pylar has 5.0% free (5368709120 of 107374182400 bytes)")}},
      {"disk low: one byte above the byte limit",
       [](Snapshot& s) {
         // One byte above the byte limit no longer fires.
         s.Host.Thresholds.DiskWarnFreePercent = 0;
         EditSample(s, [](host::Sample& x) { x.Disk.FreeBytes = 5 * kGiB + 1; });
       },
       {}},
      {"disk low: free percent exactly at the limit",
       [](Snapshot& s) {
         // With the byte limit off, 10 GiB of 100 GiB is exactly 10.0 percent and meets the 10
         // percent limit.
         s.Host.Thresholds.DiskWarnFreeBytes = 0;
         EditSample(s, [](host::Sample& x) { x.Disk.FreeBytes = 10 * kGiB; });
       },
       {A(kCrit, "host_disk_low", "disk:/var/lib/pylar",
          "disk /var/lib/pylar has 10.0% free (10737418240 of 107374182400 bytes)")}},
      {"disk low: free percent just above the limit",
       [](Snapshot& s) {
         s.Host.Thresholds.DiskWarnFreeBytes = 0;
         // One byte more puts the free share just above 10 percent, so nothing fires.
         EditSample(s, [](host::Sample& x) { x.Disk.FreeBytes = 10 * kGiB + 1; });
       },
       {}},
      {"disk low: both limits off",
       [](Snapshot& s) {
         // Both limits at zero switch the rule off, even with no free space at all.
         s.Host.Thresholds.DiskWarnFreeBytes = 0;
         s.Host.Thresholds.DiskWarnFreePercent = 0;
         EditSample(s, [](host::Sample& x) { x.Disk.FreeBytes = 0; });
       },
       {}},
      {"spool high: spool exactly at its limit",
       [](Snapshot& s) { s.Host.Spool.Pending = 4000; },
       {A(kWarn, "host_spool_high", "spool",
          "platform spool is 80.0% full (4000 of 5000 messages)")}},
      {"spool high: spool one message under its limit",
       [](Snapshot& s) { s.Host.Spool.Pending = 3999; },
       {}},
      {"spool high: spool without capacity",
       [](Snapshot& s) { s.Host.Spool = {.Pending = 4000, .Max = 0, .Valid = true, .Error = ""}; },
       {}},
      {"memory high: agent memory exactly at its limit",
       [](Snapshot& s) {
         // Exactly 500000000 bytes meets the memory limit, which compares inclusively.
         EditSample(s, [](host::Sample& x) { x.Agent.MemorySysBytes = 500'000'000; });
       },
       {A(kWarn, "agent_memory_high", "pylar-agent",
          "agent has obtained 500000000 bytes from the operating system")}},
      {"memory high: limit off",
       [](Snapshot& s) {
         // A zero limit switches the memory rule off, even at 1 TiB.
         s.Host.Thresholds.AgentMemoryWarnBytes = 0;
         EditSample(s, [](host::Sample& x) { x.Agent.MemorySysBytes = 1ull << 40; });
       },
       {}},
      {"process missing: one per missing process in configured order",
       [](Snapshot& s) {
         // Running processes are skipped, and missing ones keep their list order and the case of
         // their names.
         EditSample(s, [](host::Sample& x) {
           x.Processes.Items = {{"player", false, 0}, {"chromium", true, 1}, {"Kiosk", false, 0}};
         });
       },
       {A(kCrit, "signage_process_missing", "process:player",
          "required signage process player is not running"),
        A(kCrit, "signage_process_missing", "process:Kiosk",
          "required signage process Kiosk is not running")}},
      {"no first sample: no first sample past the bound",
       [](Snapshot& s) {
         // The start time lies 1 ns beyond the 90 s bound, which is enough to fire the
         // first-sample rule.
         s.Host.Sample = nullptr;
         s.Host.StartedAt = kNow - seconds(90) - nanoseconds(1);
       },
       {A(kWarn, "host_monitor_stale", "host",
          "host monitoring has not produced its first sample")}},
      {"no first sample: exactly at the bound; no other host rule without a sample",
       [](Snapshot& s) {
         // Exactly at the bound nothing fires. The cleared spool is not valid, yet it raises
         // nothing, because only the first-sample rule runs without a sample.
         s.Host.Sample = nullptr;
         s.Host.Spool = {};
         s.Host.StartedAt = kNow - seconds(90);
       },
       {}},
      {"no first sample: start time unknown",
       [](Snapshot& s) {
         s.Host.Sample = nullptr;
         // A zero start time counts as unknown, which suppresses the first-sample rule however
         // long the agent has run.
         s.Host.StartedAt = base::Time{};
       },
       {}},
      {"host alerts switched off, not even for a missing first sample",
       [](Snapshot& s) {
         // AlertsDisabled silences every host rule, even with no sample and an invalid spool.
         s.Host.Thresholds.AlertsDisabled = true;
         s.Host.Sample = nullptr;
         s.Host.Spool = {};
       },
       {}},
      {"host monitoring disabled",
       [](Snapshot& s) {
         // A disabled host group raises nothing, even with an invalid spool.
         s.Host.Enabled = false;
         s.Host.Spool = {};
       },
       {}},

      // ---- NovaStar.
      {"unreachable: required controller failed after a success",
       [](Snapshot& s) {
         // A failure at kNow after an earlier success makes ns2 unhealthy. EverSucceeded selects
         // novastar_unreachable, and LastError ends the message.
         EditController(s, 1, [](auto& c) { c.RecordFailure(kNow, "read timeout"); });
       },
       {A(kCrit, "novastar_unreachable", "novastar:ns2",
          "NovaStar controller ns2 is not reachable: read timeout")}},
      {"unreachable: last success exactly at the bound",
       [](Snapshot& s) { EditController(s, 0, [](auto& c) { c.LastOK = kNow - seconds(30); }); },
       {}},
      {"unreachable: last success one ns past the bound",
       [](Snapshot& s) {
         // One nanosecond past the 30 s shared bound counts as unhealthy. No error was recorded,
         // so the message ends after the colon.
         EditController(s, 0, [](auto& c) { c.LastOK = kNow - seconds(30) - nanoseconds(1); });
       },
       {A(kCrit, "novastar_unreachable", "novastar:ns1",
          "NovaStar controller ns1 is not reachable: ")}},
      {"never reached: required controller never reached, before its first attempt ended",
       [](Snapshot& s) {
         // A never-read required controller gives novastar_never_reached. It has no brightness, so
         // ns2 becomes the reference and nothing diverges.
         EditController(s, 0, [](auto& c) { c = UnreadController("ns1", true); });
       },
       {A(kCrit, "novastar_never_reached", "novastar:ns1",
          "NovaStar controller ns1 is not reachable: ")}},
      {"optional controller raises nothing",
       [](Snapshot& s) {
         // A never-read optional controller raises nothing, and two configured controllers still
         // meet the expected count.
         EditController(s, 0, [](auto& c) { c = UnreadController("ns1", false); });
       },
       {}},
      {"brightness diverged: once, after the alerts of the first diverging controller",
       [](Snapshot& s) {
         // ns2 and ns3 both differ from ns1's 50, yet the divergence alert appears once, right
         // after ns2's reachability alert and before ns3's. An Expected of 3 keeps the count rule
         // quiet.
         s.NovaStar.Expected = 3;
         s.NovaStar.Controllers = {Controller("ns1", 50), Controller("ns2", 60),
                                   Controller("ns3", 70)};
         EditController(s, 1, [](auto& c) { c.RecordFailure(kNow, "busy"); });
         EditController(s, 2, [](auto& c) { c.RecordFailure(kNow, "gone"); });
       },
       {A(kCrit, "novastar_unreachable", "novastar:ns2",
          "NovaStar controller ns2 is not reachable: busy"),
        A(kWarn, "novastar_brightness_diverged", "novastar:brightness",
          "NovaStar controllers report different global brightness"),
        A(kCrit, "novastar_unreachable", "novastar:ns3",
          "NovaStar controller ns3 is not reachable: gone")}},
      {"brightness diverged: compares with the first controller that has a brightness",
       [](Snapshot& s) {
         // Without ns1's brightness, the reference is ns2 at 60, which ns3 matches, so no
         // divergence is reported.
         s.NovaStar.Controllers = {Controller("ns1", 50), Controller("ns2", 60),
                                   Controller("ns3", 60)};
         EditController(s, 0, [](auto& c) { c.Brightness = nullptr; });
       },
       {}},
      {"controller count: fewer controllers than expected",
       [](Snapshot& s) { s.NovaStar.Controllers = {Controller("ns1", 50)}; },
       {A(kCrit, "novastar_controller_count", "novastar:count",
          "configured 1 NovaStar controllers, expected 2")}},
      {"controller count: more controllers than expected",
       [](Snapshot& s) { s.NovaStar.Expected = 1; },
       {}},
      {"NovaStar disabled",
       [](Snapshot& s) {
         // Disabled NovaStar raises nothing, even with no controllers against an expected count of
         // 2.
         s.NovaStar.Enabled = false;
         s.NovaStar.Controllers = {};
       },
       {}},

      // ---- Relay board.
      {"relay unreachable: failed after a success",
       [](Snapshot& s) { s.RelayBoard.RecordFailure(kNow, "modbus: no reply"); },
       {A(kWarn, "relay_board_unreachable", "relay-board",
          "relay board is not reachable: modbus: no reply")}},
      {"relay unreachable: last success one ns past its own bound",
       [](Snapshot& s) { s.RelayBoard.LastOK = kNow - seconds(15) - nanoseconds(1); },
       {A(kWarn, "relay_board_unreachable", "relay-board", "relay board is not reachable: ")}},
      {"relay board at its own bound",
       [](Snapshot& s) { s.RelayBoard.LastOK = kNow - seconds(15); },
       {}},
      {"relay never reached: never answered, first attempt still running",
       [](Snapshot& s) { s.RelayBoard = UnreadRelayBoard(); },
       {A(kWarn, "relay_board_never_reached", "relay-board",
          "relay board has never responded (0 attempts): ")}},
      {"relay never reached: never answered after attempts",
       [](Snapshot& s) {
         // Two failures without any success count as 2 attempts and keep the never_reached code;
         // the message shows the last error.
         s.RelayBoard = UnreadRelayBoard();
         s.RelayBoard.RecordFailure(kNow - seconds(2), "open /dev/ttyUSB1: no such file");
         s.RelayBoard.RecordFailure(kNow, "open /dev/ttyUSB1: no such file");
       },
       {A(kWarn, "relay_board_never_reached", "relay-board",
          "relay board has never responded (2 attempts): open /dev/ttyUSB1: no such file")}},
      {"relay board disabled", [](Snapshot& s) { s.RelayBoard = {}; }, {}},

      // ---- MC300.
      {"mc300 never reached: never read, nothing else of the group",
       [](Snapshot& s) {
         // The status with an open door is kept on a never-read controller, to show that
         // never_reached suppresses every status rule.
         auto status = s.MC300.Status;
         s.MC300 = UnreadMC300();
         s.MC300.Status = status;
         EditStatus(s, [](mc300::Status& st) { st.Door = {V(1)}; });
       },
       {A(kCrit, "mc300_never_reached", "mc300", "controller has never responded (0 attempts): ")}},
      {"mc300 unreachable: last success 31 s ago after two failures; no status alerts",
       [](Snapshot& s) {
         // The last success is 31 s old, past the 30 s bound, and the two later failures give the
         // consecutive count of 2. The open door is not reported.
         s.MC300.RecordSuccess(kNow - seconds(31));
         s.MC300.RecordFailure(kNow - seconds(6), "read timeout");
         s.MC300.RecordFailure(kNow - seconds(1), "read timeout");
         EditStatus(s, [](mc300::Status& st) { st.Door = {V(1)}; });
       },
       {A(kCrit, "mc300_unreachable", "mc300",
          "controller unreachable for 31s (2 consecutive failures): read timeout")}},
      {"mc300 unreachable: age rounded to whole seconds",
       [](Snapshot& s) { s.MC300.LastOK = kNow - milliseconds(30'001); },
       {A(kCrit, "mc300_unreachable", "mc300",
          "controller unreachable for 30s (0 consecutive failures): ")}},
      {"failure within the bound: neither unreachable nor status alerts",
       [](Snapshot& s) {
         // A failure after a success exactly 30 s ago is not yet unreachable, and no door alert is
         // expected either, so the status rules stay off after the failure.
         s.MC300.RecordSuccess(kNow - seconds(30));
         s.MC300.RecordFailure(kNow, "crc mismatch");
         EditStatus(s, [](mc300::Status& st) { st.Door = {V(1)}; });
       },
       {}},
      {"healthy at exactly the bound still reads the status",
       [](Snapshot& s) {
         // A success exactly 30 s ago still counts as healthy, so the status rules run.
         s.MC300.LastOK = kNow - seconds(30);
         EditStatus(s, [](mc300::Status& st) { st.Door = {V(1)}; });
       },
       {A(kWarn, "door_open", "door:1", "door 1 is open")}},
      {"MC300 not configured",
       [](Snapshot& s) {
         // A default DeviceState is not present, so the group raises nothing.
         s.MC300 = DeviceState{};
         s.MC300.Mode = "disabled";
       },
       {}},
      {"door open and sensor invalid for doors [valid 0, valid 1, not valid]",
       [](Snapshot& s) { EditStatus(s, [](mc300::Status& st) {
                           // door_open alerts come before sensor_invalid ones, and only a valid
                           // non-zero door counts as open.
                           st.Door = {V(0), V(1), Bad()};
                         }); },
       {A(kWarn, "door_open", "door:2", "door 2 is open"),
        A(kWarn, "sensor_invalid", "door:3",
          "door channel 3 reports no valid reading (unfitted or failed probe)")}},
      {"door open: for a door with an invalid non-zero value does not fire",
       [](Snapshot& s) { EditStatus(s, [](mc300::Status& st) {
                           // An invalid reading with a non-zero value is not taken as an open
                           // door.
                           st.Door = {{1, false}};
                         }); },
       {A(kWarn, "sensor_invalid", "door:1",
          "door channel 1 reports no valid reading (unfitted or failed probe)")}},
      {"vibration: once however many readings",
       [](Snapshot& s) {
         // Several non-zero readings, valid or not, give a single vibration alert.
         EditStatus(s, [](mc300::Status& st) { st.Vibration = {V(0), V(1), V(2), {3, false}}; });
       },
       {A(kWarn, "vibration", "vibration:1", "vibration detected")}},
      {"sensor invalid: groups in order; the second temperature channel is never reported",
       [](Snapshot& s) {
         // The fields are assigned in another order, yet the alerts follow temperature, humidity,
         // door, fan_speed, and temperature channel 2 is skipped.
         EditStatus(s, [](mc300::Status& st) {
           st.FanSpeed = {V(1000), Bad()};
           st.Door = {Bad()};
           st.Humidity = {Bad(), V(0.3f)};
           st.Temperature = {V(20), Bad(), Bad()};
         });
       },
       {A(kWarn, "sensor_invalid", "temperature:3",
          "temperature channel 3 reports no valid reading (unfitted or failed probe)"),
        A(kWarn, "sensor_invalid", "humidity:1",
          "humidity channel 1 reports no valid reading (unfitted or failed probe)"),
        A(kWarn, "sensor_invalid", "door:1",
          "door channel 1 reports no valid reading (unfitted or failed probe)"),
        A(kWarn, "sensor_invalid", "fan_speed:2",
          "fan_speed channel 2 reports no valid reading (unfitted or failed probe)")}},
      {"temperature high: reading exactly five degrees under the limit",
       [](Snapshot& s) { SetTemperature1(s, 65.0f, 70); },
       {kTemp65}},
      {"temperature high: reading just under it",
       [](Snapshot& s) { SetTemperature1(s, std::nextafter(65.0f, 0.0f), 70); },
       {}},
      {"temperature high: 64.9 does not fire",
       [](Snapshot& s) { SetTemperature1(s, 64.9f, 70); },
       {}},
      {"temperature high: message shows the reading with one decimal",
       [](Snapshot& s) { SetTemperature1(s, 71.25f, 70); },
       {A(kCrit, "temperature_high", "temperature:1",
          "temperature 1 is 71.2 °C; controller cuts backlight power at 70 °C")}},
      {"temperature high: limit 0 switches it off",
       [](Snapshot& s) { SetTemperature1(s, 99.0f, 0); },
       {}},
      {"temperature high: without parameters",
       [](Snapshot& s) {
         SetTemperature1(s, 99.0f, 70);
         // With the parameters removed, even a 99 degree reading cannot fire the rule.
         s.MC300.Parameters = nullptr;
       },
       {}},
      {"temperature high: skips the second channel and invalid readings",
       [](Snapshot& s) {
         // Channel 1 reads 90 but is invalid, so it gives only sensor_invalid; channel 2 is
         // skipped; channel 3 at 66 is past 65 and fires after the sensor alert.
         EditStatus(s, [](mc300::Status& st) { st.Temperature = {{90, false}, V(90), V(66)}; });
       },
       {A(kWarn, "sensor_invalid", "temperature:1",
          "temperature channel 1 reports no valid reading (unfitted or failed probe)"),
        A(kCrit, "temperature_high", "temperature:3",
          "temperature 3 is 66.0 °C; controller cuts backlight power at 70 °C")}},
      // 0.1f is a little more than 0.1; compared as 32-bit floats it does
      // not exceed the bound.
      {"fan stalled: drive 0.1 with the fan standing still",
       [](Snapshot& s) { SetFanDrive(s, 0.1f, V(0)); },
       {}},
      {"fan stalled: drive 0.15 with the fan standing still",
       [](Snapshot& s) { SetFanDrive(s, 0.15f, V(0)); },
       {A(kCrit, "fan_stalled", "fan:1", "fan 1 commanded to 15% but tachometer reads 0 rpm")}},
      // 0.165f × 100 is 16.5 exactly in 32 bits (16.500000656 in 64).
      {"fan stalled: percentage computed in 32 bits",
       [](Snapshot& s) { SetFanDrive(s, 0.165f, V(0)); },
       {A(kCrit, "fan_stalled", "fan:1", "fan 1 commanded to 16% but tachometer reads 0 rpm")}},
      {"fan stalled: fan turning", [](Snapshot& s) { SetFanDrive(s, 0.9f, V(1)); }, {}},
      {"fan stalled: an invalid fan speed raises sensor invalid instead",
       [](Snapshot& s) { SetFanDrive(s, 0.9f, Bad()); },
       {A(kWarn, "sensor_invalid", "fan_speed:1",
          "fan_speed channel 1 reports no valid reading (unfitted or failed probe)")}},
      {"fan stalled: only positions present in both lists",
       [](Snapshot& s) {
         // Three drives but only two speeds, so the third drive is ignored. Fan 1 is turning,
         // while fan 2 at 60 percent stands still.
         EditStatus(s, [](mc300::Status& st) {
           st.FanPWM = std::vector<float>{0.2f, 0.6f, 0.6f};
           st.FanSpeed = {V(900), V(0)};
         });
       },
       {A(kCrit, "fan_stalled", "fan:2", "fan 2 commanded to 60% but tachometer reads 0 rpm")}},
      {"fan stalled: without a drive list",
       [](Snapshot& s) {
         // Without a drive list the stall rule is off, even for a stopped fan.
         EditStatus(s, [](mc300::Status& st) {
           st.FanPWM.reset();
           st.FanSpeed = {V(0)};
         });
       },
       {}},
      {"power cut: power relay open",
       [](Snapshot& s) {
         // A zero at index 1 means the POWER relay is open.
         EditStatus(s, [](mc300::Status& st) { st.RelayDrive = std::vector<float>{1, 0}; });
       },
       {A(kCrit, "backlight_power_cut", "relay:power",
          "controller has opened the POWER relay - backlight supply is cut")}},
      {"power cut: a drive list with one entry",
       [](Snapshot& s) {
         // A one-entry list has no POWER entry, so its zero fires nothing.
         EditStatus(s, [](mc300::Status& st) { st.RelayDrive = std::vector<float>{0}; });
       },
       {}},
      {"power cut: without a drive list",
       [](Snapshot& s) { EditStatus(s, [](mc300::Status& st) { st.RelayDrive.reset(); }); },
       {}},
  };
  // Each case starts from a fresh Quiet snapshot, so no edit carries over to the next case; the
  // comparison covers the whole list in order.
  for (const Case& c : cases) {
    Snapshot s = Quiet();
    c.edit(s);
    EXPECT_EQ(Alerts(s, kStaleAfter, kNow), c.want) << c.name;
  }
}

// A fresh agent: nothing read yet, everything configured.
TEST(AlertsTest, FreshAgentWithEverythingConfigured) {
  // Everything is configured and nothing read. The host started 1 s ago, inside its 90 s bound, so
  // the host group stays silent while each device group reports never reached, in group order.
  Snapshot s;
  s.MC300 = UnreadMC300();
  s.RelayBoard = UnreadRelayBoard();
  s.NovaStar.Enabled = true;
  s.NovaStar.Expected = 1;
  s.NovaStar.Controllers = {UnreadController("ns1", true)};
  s.Host.Enabled = true;
  s.Host.StartedAt = kNow - seconds(1);
  s.Host.Thresholds.StaleAfter = seconds(90);
  const std::vector<Alert> want = {
      A(kCrit, "novastar_never_reached", "novastar:ns1",
        "NovaStar controller ns1 is not reachable: "),
      A(kWarn, "relay_board_never_reached", "relay-board",
        "relay board has never responded (0 attempts): "),
      A(kCrit, "mc300_never_reached", "mc300", "controller has never responded (0 attempts): "),
  };
  EXPECT_EQ(Alerts(s, kStaleAfter, kNow), want);
}

// Several alerts at once come host, NovaStar, relay board, MC300, and in
// table order inside each group.
TEST(AlertsTest, GroupAndRuleOrder) {
  // One alert per rule is provoked, and then only the codes are compared, which checks the order
  // in which the rules are emitted.
  Snapshot s = Quiet();
  EditStatus(s, [](mc300::Status& st) {
    st.RelayDrive = std::vector<float>{1, 0};  // backlight_power_cut
    st.FanPWM = std::vector<float>{0.5f};
    st.FanSpeed = {V(0)};      // fan_stalled
    // A single channel at 68 is past the 65 warning point for a limit of 70.
    st.Temperature = {V(68)};  // temperature_high
    st.Humidity = {Bad()};     // sensor_invalid
    st.Vibration = {V(1)};     // vibration
    st.Door = {V(1)};          // door_open
  });
  s.RelayBoard.RecordFailure(kNow, "no reply");      // relay_board_unreachable
  s.NovaStar.Controllers = {Controller("ns1", 40)};  // novastar_controller_count
  EditController(s, 0, [](auto& c) { c.RecordFailure(kNow, "timeout"); });  // novastar_unreachable
  // 5000 pending of 5000 is 100 percent, past the 80 percent limit.
  s.Host.Spool.Pending = 5000;                                              // host_spool_high
  EditSample(s, [](host::Sample& x) {
    x.Processes.Items = {{"player", false, 0}};  // signage_process_missing
    x.Agent.MemorySysBytes = 600'000'000;        // agent_memory_high
    // One free byte falls under both the byte limit and the percent limit.
    x.Disk.FreeBytes = 1;                        // host_disk_low
    // 100 s exceeds the 90 s host bound.
    x.CollectedAt = kNow - seconds(100);         // host_monitor_stale
  });

  std::vector<std::string> codes;
  for (const Alert& a : Alerts(s, kStaleAfter, kNow)) codes.push_back(a.Code);
  const std::vector<std::string> want = {
      "host_monitor_stale",
      "host_disk_low",
      "host_spool_high",
      "agent_memory_high",
      "signage_process_missing",
      "novastar_unreachable",
      "novastar_controller_count",
      "relay_board_unreachable",
      "door_open",
      "vibration",
      "sensor_invalid",
      "temperature_high",
      "fan_stalled",
      "backlight_power_cut",
  };
  EXPECT_EQ(codes, want);
}

}  // namespace
}  // namespace pylar::core
