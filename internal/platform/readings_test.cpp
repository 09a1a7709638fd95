/*
 * Tests for readingsFrom, hostReadingsFrom, OpenAlert and ClearedAlert. Each test builds a
 * snapshot by hand, maps it, and compares the returned struct. Some tests also check the encoded
 * JSON through ReadingsText, since key names, null placement and omitted keys only show in the
 * text. The helpers HealthyMC300, Controller and WithSample set up the minimum state each mapping
 * needs. All times derive from the fixed kNow, so every staleness decision is the same on each
 * run.
 */
#include "internal/platform/readings.h"

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/test_util.h"

namespace pylar::platform {
namespace {

using std::chrono::seconds;
using testing::T;

// Every instant in the tests is an offset from this one, so no result depends on the wall clock.
const base::Time kNow = T("2026-03-01T12:30:05Z");
// A success one or two seconds before kNow is well inside this 30 s window and counts as fresh.
constexpr base::Duration kStale = seconds(30);

// Readings are valid by default; passing false models a channel the poller marked invalid.
mc300::Reading R(float v, bool valid = true) { return {v, valid}; }

// A snapshot whose MC300 answered a second ago.
core::Snapshot HealthyMC300(mc300::Status status) {
  core::Snapshot s;
  s.At = kNow - seconds(2);
  s.MC300.Mode = "serial";
  s.MC300.Present = true;
  // This success keeps the MC300 part healthy unless a test records a later failure, as the
  // unhealthy test does at kNow.
  s.MC300.RecordSuccess(kNow - seconds(1));
  s.MC300.Status = std::make_shared<const mc300::Status>(std::move(status));
  return s;
}

// Wraps the readings in a heartbeat and encodes it, so substring checks see the same JSON a sent
// message would carry.
std::string ReadingsText(const core::Snapshot& s) {
  Message m = testing::Heartbeat("p", 1);
  m.Readings = readingsFrom(s, kStale, kNow);
  return EncodeMessage(m);
}

// Patterns passed here assume the compact encoder output, with no spaces after colons or commas.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An empty mode reads as "disabled", and only "mock" sets Synthetic; the "synthetic":true key
// appears in the text only in that case.
TEST(ReadingsFromTest, ModeNames) {
  struct Case {
    const char* mode;
    const char* want_mode;
    bool synthetic;
  };
  for (const Case& c : {Case{"", "disabled", false}, Case{"mock", "mock", true},
                        Case{"serial", "serial", false}}) {
    core::Snapshot s;
    s.MC300.Mode = c.mode;
    Readings r = readingsFrom(s, kStale, kNow);
    EXPECT_EQ(r.Mode, c.want_mode);
    EXPECT_EQ(r.Synthetic, c.synthetic);
    EXPECT_EQ(Has(ReadingsText(s), "\"synthetic\":true"), c.synthetic) << c.mode;
  }
}

TEST(ReadingsFromTest, HealthySensorListsKeepChannelPositions) {
  mc300::Status st;
  st.ReadAt = kNow - seconds(1);
  // The valid 99.0 in the middle still comes out as null, while the outer channels keep their
  // positions.
  st.Temperature = {R(21.5f), R(99.0f), R(23.25f)};
  st.Humidity = {R(0.5f), R(0.7f, false)};
  st.FanSpeed = {R(1200.0f)};
  st.Door = {R(1.0f), R(0.0f), R(1.0f, false)};
  st.Smoke = std::vector<mc300::Reading>{R(0.35f)};
  st.Vibration = {R(0.0f), R(1.0f)};
  st.RelayDrive = std::vector<float>{1.0f, 0.0f};
  core::Snapshot s = HealthyMC300(st);
  s.MC300.Power = std::make_shared<const mc300::PowerSupply>(mc300::PowerSupply{.MainPower = 80.5f});

  Readings r = readingsFrom(s, kStale, kNow);
  EXPECT_TRUE(r.Healthy);
  EXPECT_EQ(r.ReadAt, st.ReadAt);
  using F = std::vector<std::optional<float>>;
  EXPECT_EQ(r.TemperatureC, (F{21.5f, std::nullopt, 23.25f}));
  // Humidity is scaled by 100, so 0.5 becomes 50; the invalid second channel stays in place as
  // null.
  EXPECT_EQ(r.HumidityPct, (F{50.0f, std::nullopt}));
  EXPECT_EQ(r.FanRPM, (F{1200.0f}));
  EXPECT_EQ(r.SmokeRaw, (F{0.35f}));
  EXPECT_TRUE(r.RainRaw.empty());  // the poller filled no rain list
  EXPECT_EQ(r.DoorOpen, (std::vector<std::optional<bool>>{true, false, std::nullopt}));
  EXPECT_EQ(r.Vibration, false);  // only the first reading counts
  // The first relay drive value sets the heater relay and the second sets the power relay; 1.0
  // means closed.
  EXPECT_EQ(r.RelayHeaterClosed, true);
  EXPECT_EQ(r.RelayPowerClosed, false);
  EXPECT_EQ(r.PowerW, 80.5f);
  EXPECT_TRUE(r.GlassBroken.empty());

  const std::string text = ReadingsText(s);
  EXPECT_TRUE(Has(text, R"("humidity_pct":[50,null])")) << text;
  // Empty lists are left out of the encoded text entirely, not written as [].
  EXPECT_FALSE(Has(text, "rain_raw"));
  EXPECT_FALSE(Has(text, "glass_broken"));

  // One temperature channel stays as it is.
  mc300::Status one;
  one.Temperature = {R(18.0f)};
  EXPECT_EQ(readingsFrom(HealthyMC300(one), kStale, kNow).TemperatureC, (F{18.0f}));
}

// A failure at kNow after the success at kNow-1s makes the part unhealthy. Lists keep their
// lengths with every entry null, and single values are dropped even though data is present.
TEST(ReadingsFromTest, UnhealthyMC300GivesNullsAndNoSingleValues) {
  mc300::Status st;
  st.Temperature = {R(1), R(2), R(3), R(4)};
  st.Door = {R(1), R(0)};
  st.Vibration = {R(1)};
  st.RelayDrive = std::vector<float>{1, 1};
  core::Snapshot s = HealthyMC300(st);
  s.MC300.RecordFailure(kNow, "timeout");
  s.MC300.Power = std::make_shared<const mc300::PowerSupply>(mc300::PowerSupply{.MainPower = 5});

  Readings r = readingsFrom(s, kStale, kNow);
  EXPECT_FALSE(r.Healthy);
  EXPECT_EQ(r.TemperatureC, std::vector<std::optional<float>>(4));
  EXPECT_EQ(r.DoorOpen, std::vector<std::optional<bool>>(2));
  const std::string text = ReadingsText(s);
  // The encoder writes each null explicitly, so the channel count stays visible in the text.
  EXPECT_TRUE(Has(text, R"("temperature_c":[null,null,null,null])")) << text;
  for (const char* key : {"vibration", "relay_power_closed", "relay_heater_closed", "power_w"}) {
    EXPECT_FALSE(Has(text, key)) << key;
  }
}

// Vibration looks only at the first reading. An invalid first reading gives no value even when the
// second is valid. A single relay drive value gives the heater state only.
TEST(ReadingsFromTest, SingleValueRules) {
  mc300::Status st;
  st.Vibration = {R(0, false), R(1)};
  st.RelayDrive = std::vector<float>{1};
  Readings r = readingsFrom(HealthyMC300(st), kStale, kNow);
  EXPECT_FALSE(r.Vibration.has_value());  // the first reading is not valid
  EXPECT_EQ(r.RelayHeaterClosed, true);
  EXPECT_FALSE(r.RelayPowerClosed.has_value());
}

// With no status, ReadAt falls back to the snapshot's At, and PowerW still comes from the separate
// power part.
TEST(ReadingsFromTest, WithoutStatus) {
  core::Snapshot s;
  s.MC300.Mode = "serial";
  s.MC300.Present = true;
  s.MC300.RecordSuccess(kNow - seconds(1));
  s.MC300.Power = std::make_shared<const mc300::PowerSupply>(mc300::PowerSupply{.MainPower = 12});
  s.At = kNow - seconds(3);
  Readings r = readingsFrom(s, kStale, kNow);
  EXPECT_EQ(r.ReadAt, kNow - seconds(3));
  EXPECT_TRUE(r.TemperatureC.empty());
  EXPECT_TRUE(r.DoorOpen.empty());
  EXPECT_EQ(r.PowerW, 12.0f);

  // With a zero At, ReadAt falls back once more, this time to the instant passed in.
  s.At = base::Time{};
  EXPECT_EQ(readingsFrom(s, kStale, kNow).ReadAt, kNow);
}

// A serial is reported only when it is both valid and non-empty.
TEST(ReadingsFromTest, CarrierSerial) {
  struct Case {
    const char* serial;
    bool valid;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"12345678", true, "12345678"}, Case{"", true, std::nullopt},
                        Case{"12345678", false, std::nullopt}}) {
    core::Snapshot s;
    s.Carrier.Serial = c.serial;
    s.Carrier.Valid = c.valid;
    EXPECT_EQ(readingsFrom(s, kStale, kNow).SerialNumber, c.want) << c.serial << c.valid;
  }
  core::Snapshot s;
  s.Carrier.Valid = true;
  // Unlike the empty lists, an absent serial is still written as an explicit null key.
  EXPECT_TRUE(Has(ReadingsText(s), "\"serial_number\":null"));
}

// NaN and infinity become null in lists. The largest float overflows to infinity once multiplied
// by 100, so it is null too. A NaN power gives no value.
TEST(ReadingsFromTest, NonFiniteReadingsBecomeNull) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  mc300::Status st;
  st.Temperature = {R(nan), R(0), R(std::numeric_limits<float>::infinity())};
  st.Humidity = {R(std::numeric_limits<float>::max())};  // overflows when scaled
  core::Snapshot s = HealthyMC300(st);
  s.MC300.Power = std::make_shared<const mc300::PowerSupply>(mc300::PowerSupply{.MainPower = nan});
  Readings r = readingsFrom(s, kStale, kNow);
  EXPECT_EQ(r.TemperatureC, std::vector<std::optional<float>>(3));
  EXPECT_EQ(r.HumidityPct, std::vector<std::optional<float>>(1));
  EXPECT_FALSE(r.PowerW.has_value());
}

core::NovaStarControllerState Controller() {
  core::NovaStarControllerState c;
  c.ID = "nova-1";
  c.Model = "MCTRL300";
  c.Required = true;
  c.USBSerial = "A1";
  return c;
}

// A controller with only a failure has no LastOKAt and keeps its error text. Its optional groups
// are absent, and "receiving_cards" is missing from the text.
TEST(ReadingsFromTest, ControllerThatNeverSucceeded) {
  core::Snapshot s;
  core::NovaStarControllerState c = Controller();
  c.RecordFailure(kNow, "no reply");
  s.NovaStar.Controllers = {c};
  Readings r = readingsFrom(s, kStale, kNow);
  ASSERT_EQ(r.LEDControllers.size(), 1u);
  const auto& led = r.LEDControllers[0];
  EXPECT_FALSE(led.Healthy);
  EXPECT_FALSE(led.LastOKAt.has_value());
  EXPECT_EQ(led.LastError, "no reply");
  EXPECT_FALSE(led.ReceivingCards.has_value());
  EXPECT_FALSE(led.Modules.has_value());
  EXPECT_FALSE(led.AmbientLightLux.has_value());
  EXPECT_FALSE(Has(ReadingsText(s), "receiving_cards"));
}

TEST(ReadingsFromTest, ControllerWithCards) {
  core::NovaStarControllerState c = Controller();
  c.RecordSuccess(kNow - seconds(2));
  c.AmbientLight = std::make_shared<const novastar::AmbientLight>(
      novastar::AmbientLight{.Lux = 640, .Raw = 320, .Valid = true});
  c.Brightness = std::make_shared<const novastar::Brightness>(
      novastar::Brightness{255, 1, 2, 3, 4, kNow - seconds(2)});
  c.ReceivingExpected = 2;
  core::NovaStarReceivingCardState card;
  card.Output = 1;
  card.Board = 2;
  card.Healthy = true;
  card.TemperatureC = 40.0f;
  card.ModuleMonitoringMarker = 7;
  card.ModuleVoltages = {{1, 4.9f, std::nullopt}, {2, std::nullopt, 5.0f}};
  card.ModulePresence = {{1, novastar::ModulePresenceState::kPresent, "00"},
                         {2, novastar::ModulePresenceState::kPresent, "00"},
                         {3, novastar::ModulePresenceState::kAbsent, "00"},
                         {4, novastar::ModulePresenceState::kPresent, "00"}};
  c.ReceivingCards = {card};

  core::Snapshot s;
  s.NovaStar.Controllers = {c};
  Readings r = readingsFrom(s, kStale, kNow);
  const auto& led = r.LEDControllers[0];
  EXPECT_TRUE(led.Healthy);
  EXPECT_EQ(led.LastOKAt, kNow - seconds(2));
  EXPECT_EQ(led.AmbientLightLux, 640);
  EXPECT_EQ(led.Brightness, (LEDBrightness{kNow - seconds(2), 255, 1, 2, 3, 4}));
  ASSERT_TRUE(led.ReceivingCards.has_value());
  EXPECT_EQ(led.ReceivingCards->Expected, 2);
  ASSERT_EQ(led.ReceivingCards->Cards.size(), 1u);
  const auto& rc = led.ReceivingCards->Cards[0];
  EXPECT_EQ(rc.Output, 1);
  EXPECT_EQ(rc.Board, 2);
  EXPECT_EQ(rc.TemperatureC, 40.0f);
  // The card set no voltage of its own, so VoltageV stays absent while the per-module voltages are
  // copied with their marker.
  EXPECT_FALSE(rc.VoltageV.has_value());
  ASSERT_TRUE(rc.ModuleVoltages.has_value());
  EXPECT_EQ(rc.ModuleVoltages->Marker, 7);
  EXPECT_EQ(rc.ModuleVoltages->Modules,
            (std::vector<ModuleVoltageReading>{{1, 4.9f, std::nullopt}, {2, std::nullopt, 5.0f}}));
  // Two expected cards, one reported: the summary is not complete.
  EXPECT_FALSE(led.Modules.has_value());

  c.ReceivingExpected = 1;
  s.NovaStar.Controllers = {c};
  // With one expected card and one reported, the summary counts the four presence entries, of
  // which three are present.
  EXPECT_EQ(readingsFrom(s, kStale, kNow).LEDControllers[0].Modules, (LEDModules{4, 3}));

  // An invalid ambient-light record gives no lux; an expected count alone
  // gives an empty card list.
  c.AmbientLight = std::make_shared<const novastar::AmbientLight>(novastar::AmbientLight{.Lux = 5});
  c.ReceivingCards = {};
  c.ReceivingExpected = 2;
  s.NovaStar.Controllers = {c};
  EXPECT_FALSE(readingsFrom(s, kStale, kNow).LEDControllers[0].AmbientLightLux.has_value());
  // A bare expected count still yields the receiving_cards object, holding an empty card list.
  EXPECT_TRUE(Has(ReadingsText(s), R"("receiving_cards":{"expected":2,"cards":[]})"));
}

core::Snapshot WithSample(host::Sample sample) {
  core::Snapshot s;
  s.Host.Enabled = true;
  s.Host.Sample = std::make_shared<const host::Sample>(std::move(sample));
  // The spool part has 3 pending of a 5000 maximum and no error text.
  s.Host.Spool = {3, 5000, true, ""};
  return s;
}

// Either condition alone is enough to produce no host readings: monitoring disabled even with a
// sample, or monitoring enabled without one.
TEST(HostReadingsFromTest, NothingWithoutMonitoringOrSample) {
  core::Snapshot s;
  s.Host.Sample = std::make_shared<const host::Sample>();
  EXPECT_FALSE(hostReadingsFrom(s, kNow).has_value());  // disabled
  s.Host.Enabled = true;
  s.Host.Sample = nullptr;
  EXPECT_FALSE(hostReadingsFrom(s, kNow).has_value());  // no sample yet
}

TEST(HostReadingsFromTest, CopiesValidGroupsOnly) {
  host::Sample smp;
  smp.CollectedAt = kNow - seconds(1);
  smp.System.Valid = true;
  smp.System.Uptime = std::chrono::milliseconds(86400'900);
  smp.System.CPUPercentValid = false;
  smp.System.CPUPercent = 50;
  smp.System.LoadValid = true;
  smp.System.Load1 = 0.5;
  smp.System.Load5 = 0.25;
  smp.System.Load15 = 0.125;
  smp.System.MemoryValid = true;
  smp.System.MemoryTotalBytes = 100;
  smp.System.MemoryAvailableBytes = 25;
  smp.System.MemoryUsedPercent = 75;
  smp.Disk = {"/var", 0, 0, true, ""};
  smp.Agent.Uptime = std::chrono::milliseconds(3600'999);
  smp.Agent.HeapAllocBytes = 1;
  smp.Agent.MemorySysBytes = 2;
  smp.Agent.TaskCount = 9;
  smp.Agent.CPUTimeValid = true;
  smp.Agent.CPUTime = std::chrono::milliseconds(1750);
  smp.Processes.Valid = true;
  smp.Processes.Items = {{"mpv", false, 0}, {"Xorg", true, 1}, {"mpv", true, 2}};
  auto h = hostReadingsFrom(WithSample(smp), kNow);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->CollectedAt, kNow - seconds(1));
  // Uptimes are truncated to whole seconds: 86400.9 s gives 86400 and 3600.999 s gives 3600.
  EXPECT_EQ(h->SystemUptimeSec, 86400);
  EXPECT_EQ(h->AgentUptimeSec, 3600);
  // CPUPercentValid is false, so the 50 set above is not copied.
  EXPECT_FALSE(h->SystemCPUPercent.has_value());
  EXPECT_EQ(h->SystemLoad15, 0.125);
  EXPECT_FALSE(h->CPUTemperatureC.has_value());
  EXPECT_EQ(h->MemoryAvailableBytes, 25u);
  EXPECT_FALSE(h->SwapTotalBytes.has_value());
  EXPECT_EQ(h->DiskPath, "/var");
  EXPECT_EQ(h->DiskFreePercent, 0.0);  // a total of 0
  EXPECT_EQ(h->AgentTaskCount, 9);
  // A CPU time of 1750 ms is reported as 1.75 seconds.
  EXPECT_EQ(h->AgentCPUTimeSec, 1.75);
  EXPECT_FALSE(h->AgentCPUPercent.has_value());
  EXPECT_EQ(h->SpoolPending, 3);
  EXPECT_EQ(h->SpoolMax, 5000);
  // The two "mpv" items collapse into one map key, which ends up true.
  EXPECT_EQ(h->Processes, (std::map<std::string, bool>{{"Xorg", true}, {"mpv", true}}));
  EXPECT_TRUE(h->Errors.empty());
}

// System, disk, agent and process errors go in first, under "uptime", "disk", "agent" and
// "processes". Metric errors then overwrite matching keys ("disk" becomes "replaced"). The spool's
// own error overwrites the metric "spool" entry last.
TEST(HostReadingsFromTest, ErrorsInOrderLaterReplacingEarlier) {
  host::Sample smp;
  smp.System.Error = "uptime: open /proc/uptime: denied";
  smp.Disk.Error = "statfs failed";
  smp.Agent.Error = "getrusage failed";
  smp.Processes.Error = "read /proc failed";
  smp.MetricErrors = {{"disk", "replaced"}, {"cpu_temperature", "no sensor"}, {"spool", "lost"}};
  core::Snapshot s = WithSample(smp);
  s.Host.Spool = {0, 5000, false, "read spool dir: denied"};
  auto h = hostReadingsFrom(s, kNow);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Errors, (std::map<std::string, std::string>{
                           {"uptime", "uptime: open /proc/uptime: denied"},
                           {"disk", "replaced"},
                           {"agent", "getrusage failed"},
                           {"processes", "read /proc failed"},
                           {"cpu_temperature", "no sensor"},
                           {"spool", "read spool dir: denied"},
                       }));
  // A failing spool gives no pending count, and an invalid system group gives no uptime.
  EXPECT_FALSE(h->SpoolPending.has_value());
  EXPECT_FALSE(h->SystemUptimeSec.has_value());
  EXPECT_TRUE(h->DiskPath.empty());
  EXPECT_FALSE(h->MonitoringHealthy);
}

TEST(AlertFormTest, OpenAndCleared) {
  core::Alert a{core::Severity::kCritical, "door_open", "door:1", "door 1 is open"};
  // The core severity becomes its lower-case name; the code, instance and message are copied as
  // they are.
  EXPECT_EQ(OpenAlert(a), (Alert{"critical", "door_open", "door:1", "open", "door 1 is open"}));
  EXPECT_EQ(ClearedAlert(a),
            (Alert{"info", "door_open", "door:1", "cleared", "condition cleared"}));
}

}  // namespace
}  // namespace pylar::platform
