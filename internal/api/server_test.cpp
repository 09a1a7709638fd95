/*
 * Runs the API's routes end to end. Each test fills the store's snapshot or a Server record,
 * registers it on a router, serves it on a loopback port and reads the answers with an HTTP
 * client. ApiTest owns the store, the HTTP server and the client, fixes the wall clock and sets
 * the time zone to UTC for the test. ManufacturingRoutesTest adds a manager over a cabinet whose
 * door reads closed and preflight checks that return default results. Answers are compared as
 * exact text where layout matters, else as parsed ordered documents with their key lists.
 */
#include "internal/api/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/httpserver/server.h"
#include "internal/manufacturingtest/manager.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const base::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h;
// The store stamps each snapshot with kAt, which /status shows as its "at" time with all nine
// fractional digits. Handlers see kNow as the wall clock.
const base::Time kAt = kT0 + 9s + 123456789ns;
// kNow is 10.5 s after kT0, the start time, so ages measured against it are truncated; a success
// at kT0 + 7.2 s, for example, is 3 s old.
const base::Time kNow = kT0 + 10s + 500ms;
// A fixed monotonic instant well away from the clock's zero, used where a test gives the route its
// own monotonic clock.
const core::MonoTime kMono = core::MonoTime{} + 100h;

// Returns the keys in document order. Json is ordered_json, which keeps the order the server
// wrote, so comparing these lists checks the order as well as the set.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A reading with its valid flag set.
mc300::Reading V(float value) { return {value, true}; }

// Serves a Server on a free loopback port for one test.
class ApiTest : public ::testing::Test {
 protected:
  // TZ is saved, with an absent variable kept apart from an empty one, and UTC is set for the
  // test; TearDown puts the saved value back or unsets it.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  void TearDown() override {
    // The HTTP server is destroyed first, so its threads are gone before the environment is
    // changed.
    http_.reset();
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // A record with the store, version and start time. The wall clock is fixed at kNow and MonoNow
  // is left empty, so the system's monotonic clock is used and the uptime reads 10 s.
  Server Base() {
    Server s;
    s.Store = store_;
    s.Version = "20260914-v1";
    s.Started = kT0;
    s.Now = [] { return kNow; };
    return s;
  }

  // Register copies the record, so later changes to s do not reach the handlers. Port 0 lets the
  // system choose a free port, which Port then reports.
  void Start(const Server& s) {
    httpserver::Router router;
    s.Register(router);
    http_ = std::make_unique<httpserver::Server>(std::move(router));
    // A failed ASSERT here leaves only Start, not the test; a failed listen then shows up as
    // failed requests.
    ASSERT_TRUE(http_->Listen("127.0.0.1:0").has_value());
    ASSERT_TRUE(http_->Start().has_value());
    port_ = http_->Port();
    client_ = NewClient();
  }

  // A client of its own, for requests sent from other threads.
  std::unique_ptr<httplib::Client> NewClient() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_connection_timeout(2s);
    // The read time-out bounds any request whose handler never answers.
    client->set_read_timeout(5s);
    return client;
  }

  httplib::Client& Client() { return *client_; }

  // Fetches and parses /status. A missing answer is recorded as a failure and yields an empty
  // document instead of a parse of nothing.
  Json GetStatus() {
    auto res = Client().Get("/status");
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, 200);
    return Json::parse(res->body);
  }

  // The store's clock is kAt, so every snapshot it hands out carries that time.
  std::shared_ptr<core::Store> store_ = core::NewStore("pylar-test", [] { return kAt; });

 private:
  std::optional<std::string> saved_tz_;
  std::unique_ptr<httpserver::Server> http_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
};

// 90.7 s of uptime is cut to whole seconds by the duration cast, giving 90 and not 91. The body is
// checked byte for byte, with sorted keys, two-space indents and a trailing newline.
TEST_F(ApiTest, HealthzTruncatesTheUptime) {
  Server s = Base();
  s.Now = [] { return kT0 + 90700ms; };
  Start(s);
  auto res = Client().Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body,
            "{\n  \"ok\": true,\n  \"uptime_sec\": 90,\n  \"version\": \"20260914-v1\"\n}\n");
}

// Compares the whole /status text, so the key order, which is not sorted here, and the written
// form of every number are fixed.
TEST_F(ApiTest, StatusOfASmallSnapshot) {
  store_->Update([](core::Snapshot& snap) {
    core::DeviceState& d = snap.MC300;
    d.Mode = "mock";
    d.Present = true;
    // A success at kT0 + 7.2 s against kNow gives last_ok_age_sec 3.
    d.RecordSuccess(kT0 + 7200ms);
    mc300::Status st;
    // The read time keeps only the fraction digits it needs: .25, not nine digits.
    st.ReadAt = kT0 + 7250ms;
    st.Temperature = {V(23.4f)};
    st.Humidity = {V(0.35f)};  // 35 when scaled in 32 bits, 34.99999940395355 in 64
    st.FanSpeed = {V(1200)};
    st.Door = {V(0)};
    st.Rain = std::vector<mc300::Reading>{V(0)};
    st.FanPWM = std::vector<float>{0.35f};
    // Two driven relays show as relay_closed [1, 1], with both named relays on.
    st.RelayDrive = std::vector<float>{1, 1};
    d.Status = std::make_shared<const mc300::Status>(st);
    mc300::SystemInfo info;
    info.DeviceName = "MC300";
    info.Version = 3;
    d.Info = std::make_shared<const mc300::SystemInfo>(info);
    mc300::PowerSupply power;
    // 90 minutes are written as worked_hours 1.5.
    power.WorkedDuration = 90min;
    power.PowerConsumption = 12.5f;
    power.MainVoltage = 230.1f;
    power.MainCurrent = 0.42f;
    power.MainPower = 96.6f;
    d.Power = std::make_shared<const mc300::PowerSupply>(power);

    snap.Camera.Enabled = true;
    snap.Camera.ID = "cam0";
    snap.Camera.Device = "/dev/video0";
    snap.Camera.Width = 1280;
    snap.Camera.Height = 720;
    snap.Camera.Present = true;
    // LastChecked at kT0 + 5 s is written to the second, without a fraction.
    snap.Camera.LastChecked = kT0 + 5s;
  });
  Server s = Base();
  // With a carrier source set, the answer gains a carrier object; without one the key is absent,
  // as the test of a snapshot before any answer shows.
  s.CarrierSerial = [] { return CarrierSerialState{"PYL-0042", true, ""}; };
  Start(s);

  auto res = Client().Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, R"({
  "pylar_id": "pylar-test",
  "at": "2026-03-01T12:00:09.123456789Z",
  "mc300": {
    "mode": "mock",
    "present": true,
    "healthy": true,
    "last_ok_age_sec": 3,
    "consecutive_failures": 0,
    "info": {
      "device_name": "MC300",
      "version": 3
    },
    "sensors": {
      "read_at": "2026-03-01T12:00:07.25Z",
      "temperature_c": [
        {
          "value": 23.4,
          "valid": true
        }
      ],
      "humidity_pct": [
        {
          "value": 35,
          "valid": true
        }
      ],
      "fan_rpm": [
        {
          "value": 1200,
          "valid": true
        }
      ],
      "fan_pwm": [
        0.35
      ],
      "door_open": [
        {
          "value": 0,
          "valid": true
        }
      ],
      "glass_broken": [],
      "vibration": [],
      "smoke": [],
      "rain": [
        {
          "value": 0,
          "valid": true
        }
      ],
      "relay_closed": [
        1,
        1
      ],
      "relays": {
        "heater": true,
        "power": true
      }
    },
    "power": {
      "worked_hours": 1.5,
      "consumption_wh": 12.5,
      "main_voltage": 230.1,
      "main_current": 0.42,
      "main_power": 96.6
    }
  },
  "novastar": {
    "enabled": false,
    "expected_controllers": 0,
    "healthy": false,
    "brightness_consistent": true,
    "controllers": null
  },
  "host": {
    "enabled": false,
    "monitoring_healthy": false,
    "system": {
      "valid": false
    },
    "disk": {
      "valid": false
    },
    "agent": {
      "uptime_sec": 0,
      "heap_alloc_bytes": 0,
      "memory_sys_bytes": 0,
      "goroutines": 0
    },
    "spool": {
      "valid": false,
      "pending": 0,
      "max": 0
    },
    "processes": {
      "valid": false,
      "items": []
    }
  },
  "alerts": [],
  "carrier": {
    "serial": "PYL-0042",
    "serial_set": true,
    "serial_valid": true
  },
  "relay_board": {
    "enabled": false,
    "present": false,
    "healthy": false,
    "relays": [
      false,
      false,
      false,
      false
    ],
    "read_at": "0001-01-01T00:00:00Z",
    "consecutive_failures": 0
  },
  "camera": {
    "enabled": true,
    "present": true,
    "id": "cam0",
    "device": "/dev/video0",
    "width": 1280,
    "height": 720,
    "last_checked": "2026-03-01T12:00:05Z"
  }
}
)");
}

// After a failed read the last status is still shown, with its counts but
// without its values, and the power block is left out.
TEST_F(ApiTest, StatusOfAnUnhealthyMC300) {
  store_->Update([](core::Snapshot& snap) {
    core::DeviceState& d = snap.MC300;
    d.Mode = "serial";
    d.Present = true;
    // One success and then one failure: the age counts from the success (10.5 s, truncated to 10)
    // and the failure count is 1.
    d.RecordSuccess(kT0);
    d.RecordFailure(kT0 + 5s, "read timeout");
    mc300::Status st;
    st.ReadAt = kT0;
    st.Temperature = {V(40), V(41)};
    st.Humidity = {V(0.5f)};
    st.FanSpeed = {V(0), V(900)};
    st.Door = {V(1)};
    st.Glass = {V(0)};
    st.Vibration = {V(0)};
    // Smoke is given as a set list and rain is left unset: the first yields one hidden reading,
    // the second an empty list.
    st.Smoke = std::vector<mc300::Reading>{V(3)};
    // fan_pwm and relay_closed are set here, yet they come out null after the failure, and the
    // sensors lose their relays object.
    st.FanPWM = std::vector<float>{0.5f, 0.5f};
    st.RelayDrive = std::vector<float>{1, 0};
    d.Status = std::make_shared<const mc300::Status>(st);
    // The user parameters appear as the thresholds object, under the names the expectation below
    // lists.
    mc300::UserParameters p;
    p.FanStartTemperature = 30;
    p.FanMaxSpeedTemperature = 45;
    p.HeaterHumidityMax = 80;
    p.HeaterTemperatureMin = 5;
    p.BreakerHumidityMax = 95;
    p.BreakerTemperatureMax = 70;
    d.Parameters = std::make_shared<const mc300::UserParameters>(p);
    // A power record is present, yet no power key is written, as the key list shows.
    d.Power = std::make_shared<const mc300::PowerSupply>();
  });
  Start(Base());

  const Json s = GetStatus();
  const Json& m = s["mc300"];
  // There is no info key, since no info was set.
  EXPECT_EQ(Keys(m),
            (std::vector<std::string>{"mode", "present", "healthy", "last_ok_age_sec", "last_error",
                                      "consecutive_failures", "sensors", "thresholds"}));
  EXPECT_EQ(m["healthy"], false);
  EXPECT_EQ(m["last_ok_age_sec"], 10);
  EXPECT_EQ(m["last_error"], "read timeout");
  EXPECT_EQ(m["consecutive_failures"], 1);

  const Json& sensors = m["sensors"];
  EXPECT_EQ(Keys(sensors),
            (std::vector<std::string>{"read_at", "temperature_c", "humidity_pct", "fan_rpm",
                                      "fan_pwm", "door_open", "glass_broken", "vibration", "smoke",
                                      "rain", "relay_closed"}));
  // Each hidden reading keeps its place with value 0 and valid false, so the list lengths still
  // match the counts of the old status.
  const Json hidden = Json::parse(R"({"value": 0, "valid": false})");
  const Json two = Json::array({hidden, hidden});
  const Json one = Json::array({hidden});
  EXPECT_EQ(sensors["read_at"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(sensors["temperature_c"], two);
  EXPECT_EQ(sensors["humidity_pct"], one);
  EXPECT_EQ(sensors["fan_rpm"], two);
  EXPECT_EQ(sensors["door_open"], one);
  EXPECT_EQ(sensors["glass_broken"], one);
  EXPECT_EQ(sensors["vibration"], one);
  EXPECT_EQ(sensors["smoke"], one);
  EXPECT_EQ(sensors["rain"], Json::array());
  EXPECT_TRUE(sensors["fan_pwm"].is_null());
  EXPECT_TRUE(sensors["relay_closed"].is_null());

  EXPECT_EQ(m["thresholds"], Json::parse(R"({"fan_start_c": 30, "fan_max_speed_c": 45,
      "heater_on_above_humidity_pct": 80, "heater_on_below_c": 5,
      "power_cut_above_humidity_pct": 95, "power_cut_above_c": 70})"));
  // Neither the open door nor the cut power relay of the old status alerts.
  EXPECT_EQ(s["alerts"], Json::array());
}

// Configured devices that never answered, and the alerts they raise.
TEST_F(ApiTest, StatusBeforeAnyAnswer) {
  // Only the mode and the relay board's settings are set and nothing has succeeded, so ages are
  // null and there is no sensors block.
  store_->Update([](core::Snapshot& snap) {
    snap.MC300.Mode = "serial";
    snap.MC300.Present = true;
    snap.RelayBoard.Enabled = true;
    snap.RelayBoard.Port = "/dev/ttyUSB1";
    snap.RelayBoard.Address = 1;
    snap.RelayBoard.StaleAfter = 15s;
  });
  Start(Base());

  const Json s = GetStatus();
  // There is no carrier key, since Base leaves CarrierSerial empty.
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"pylar_id", "at", "mc300", "novastar", "host",
                                               "alerts", "relay_board", "camera"}));
  EXPECT_TRUE(s["mc300"].contains("last_ok_age_sec"));
  EXPECT_TRUE(s["mc300"]["last_ok_age_sec"].is_null());
  EXPECT_FALSE(s["mc300"].contains("sensors"));
  EXPECT_TRUE(s["novastar"]["controllers"].is_null());
  // An enabled relay board shows its port and address, which the disabled board of the small
  // snapshot left out.
  EXPECT_EQ(s["relay_board"], Json::parse(R"({"enabled": true, "present": false,
      "healthy": false, "port": "/dev/ttyUSB1", "address": 1,
      "relays": [false, false, false, false], "read_at": "0001-01-01T00:00:00Z",
      "consecutive_failures": 0})"));
  EXPECT_EQ(Keys(s["relay_board"]),
            (std::vector<std::string>{"enabled", "present", "healthy", "port", "address", "relays",
                                      "read_at", "consecutive_failures"}));
  // With zero attempts and no error, each message ends in a colon and a space. The relay board's
  // warning comes before the controller's critical alert.
  EXPECT_EQ(s["alerts"], Json::parse(R"([
      {"severity": "warning", "code": "relay_board_never_reached", "instance": "relay-board",
       "message": "relay board has never responded (0 attempts): "},
      {"severity": "critical", "code": "mc300_never_reached", "instance": "mc300",
       "message": "controller has never responded (0 attempts): "}])"));
  EXPECT_EQ(Keys(s["alerts"][0]),
            (std::vector<std::string>{"severity", "code", "instance", "message"}));
}

// Two controllers: a required one that is fresh and has a receiving card with modules, and an
// optional one that has only failed.
TEST_F(ApiTest, StatusOfNovaStarControllers) {
  store_->Update([](core::Snapshot& snap) {
    snap.NovaStar.Enabled = true;
    snap.NovaStar.Expected = 2;
    core::NovaStarControllerState a;
    a.ID = "ns1";
    a.Model = "MCTRL300";
    a.USBSerial = "A10";
    a.Required = true;
    novastar::Brightness b;
    b.Global = 128;
    b.Red = b.Green = b.Blue = b.VirtualRed = 255;
    b.ReadAt = kT0 + 8s;
    a.Brightness = std::make_shared<const novastar::Brightness>(b);
    novastar::AmbientLight light;
    light.Lux = 240;
    light.Raw = 120;
    light.Valid = true;
    a.AmbientLight = std::make_shared<const novastar::AmbientLight>(light);
    a.ReceivingExpected = 1;
    a.RecordSuccess(kT0 + 8s);
    // The card at output 0, board 0. Its four module answers feed both its module_presence list
    // and the controller's modules summary.
    a.UpdateCard(0, 0, [](core::NovaStarReceivingCardState& card) {
      card.Healthy = true;
      card.TemperatureC = 41.5f;
      card.VoltageV = 4.9f;
      card.ReadAt = kT0 + 8500ms;
      card.ModulePresenceReadAt = kT0 + 2s;
      using PS = novastar::ModulePresenceState;
      card.ModulePresence = {{1, PS::kPresent, "01000000"},
                             {2, PS::kPresent, "01000000"},
                             {3, PS::kPresent, "01000000"},
                             {4, PS::kAbsent, "00000000"}};
    });

    core::NovaStarControllerState c;
    c.ID = "ns2";
    c.Model = "MCTRL300";
    c.Port = "/dev/ttyUSB2";
    c.BrightnessError = "read timeout";
    novastar::AmbientLight dark;  // read but not valid: no lux shown
    c.AmbientLight = std::make_shared<const novastar::AmbientLight>(dark);
    c.RecordFailure(kT0 + 9s, "read timeout");
    snap.NovaStar.Controllers = {a, c};
  });
  Start(Base());

  Json s = GetStatus();
  const Json& ns = s["novastar"];
  EXPECT_EQ(ns["healthy"], true);  // the unreachable controller is not required
  EXPECT_EQ(ns["brightness_consistent"], true);
  ASSERT_EQ(ns["controllers"].size(), 2u);
  const Json& a = ns["controllers"][0];
  // The first controller shows port as an empty text and has usb_serial. The second lacks
  // usb_serial, last_ok_age_sec and brightness, and shows brightness_error instead.
  EXPECT_EQ(Keys(a), (std::vector<std::string>{
                         "id", "model", "port", "usb_serial", "required", "healthy",
                         "last_ok_age_sec", "consecutive_failures", "brightness",
                         "ambient_light_lux", "receiving_expected", "receiving_cards", "modules"}));
  EXPECT_EQ(a["port"], "");
  // A success at kT0 + 8 s against kNow is 2.5 s old, shown as 2.
  EXPECT_EQ(a["last_ok_age_sec"], 2);
  EXPECT_EQ(a["brightness"], Json::parse(R"({"read_at": "2026-03-01T12:00:08Z", "global": 128,
      "red": 255, "green": 255, "blue": 255, "virtual_red": 255})"));
  EXPECT_EQ(a["ambient_light_lux"], 240);
  EXPECT_EQ(a["receiving_cards"], Json::parse(R"([{"output": 0, "board": 0, "healthy": true,
      "temperature_c": 41.5, "voltage_v": 4.9, "read_at": "2026-03-01T12:00:08.5Z",
      "module_presence": {"checked_at": "2026-03-01T12:00:02Z", "modules": [
        {"module": 1, "state": "present", "status_raw": "01000000"},
        {"module": 2, "state": "present", "status_raw": "01000000"},
        {"module": 3, "state": "present", "status_raw": "01000000"},
        {"module": 4, "state": "absent", "status_raw": "00000000"}]}}])"));
  EXPECT_EQ(Keys(a["receiving_cards"][0]),
            (std::vector<std::string>{"output", "board", "healthy", "temperature_c", "voltage_v",
                                      "read_at", "module_presence"}));
  // The summary counts the card's list: 4 modules, 3 present, 1 absent, 0 unknown. complete is
  // true even with one module absent.
  EXPECT_EQ(a["modules"], Json::parse(R"({"total": 4, "present": 3, "absent": 1, "unknown": 0,
      "complete": true, "checked_at": "2026-03-01T12:00:02Z"})"));
  EXPECT_EQ(Keys(a["modules"]), (std::vector<std::string>{"total", "present", "absent", "unknown",
                                                          "complete", "checked_at"}));

  const Json& c = ns["controllers"][1];
  EXPECT_EQ(Keys(c),
            (std::vector<std::string>{"id", "model", "port", "required", "healthy", "last_error",
                                      "consecutive_failures", "brightness_error"}));
  // The optional controller's failure raises no alert.
  EXPECT_EQ(s["alerts"], Json::array());

  // A second brightness that differs.
  store_->Update([](core::Snapshot& snap) {
    // Index 1 is the optional, failing controller. Its brightness still counts: 64 against 128
    // makes the set inconsistent and raises one alert.
    snap.NovaStar.UpdateController(1, [](core::NovaStarControllerState& c) {
      novastar::Brightness b;
      b.Global = 64;
      c.Brightness = std::make_shared<const novastar::Brightness>(b);
    });
  });
  s = GetStatus();
  EXPECT_EQ(s["novastar"]["brightness_consistent"], false);
  ASSERT_EQ(s["alerts"].size(), 1u);
  EXPECT_EQ(s["alerts"][0]["code"], "novastar_brightness_diverged");
}

TEST_F(ApiTest, StatusOfTheHost) {
  store_->Update([](core::Snapshot& snap) {
    core::HostState& h = snap.Host;
    h.Enabled = true;
    h.StartedAt = kT0 - 1h;
    h.Thresholds.StaleAfter = 90s;
    host::Sample x;
    x.CollectedAt = kT0 + 1s;
    // 3600.9 s of uptime is shown as 3600.
    x.System.Uptime = 3600s + 900ms;
    x.System.Valid = true;
    x.System.CPUPercent = 12.5;
    x.System.CPUPercentValid = true;
    x.System.Load1 = 0.5;
    x.System.Load5 = 0.25;
    x.System.Load15 = 0.125;
    x.System.LoadValid = true;
    x.System.MemoryTotalBytes = 8000;
    x.System.MemoryAvailableBytes = 6000;
    x.System.MemoryUsedPercent = 25;
    x.System.MemoryValid = true;
    x.System.SwapValid = true;  // no swap: its byte counts are left out
    x.Disk = {
        .Path = "/var/lib/pylar", .TotalBytes = 1000, .FreeBytes = 250, .Valid = true, .Error = ""};
    x.Agent.Uptime = 3601s;
    x.Agent.HeapAllocBytes = 100;
    x.Agent.MemorySysBytes = 200;
    // TaskCount is written under the goroutines key.
    x.Agent.TaskCount = 7;
    // 1500 ms of CPU time becomes cpu_time_sec 1.5.
    x.Agent.CPUTime = 1500ms;
    x.Agent.CPUTimeValid = true;
    x.Processes.Valid = true;
    x.Processes.Items = {{"player", true, 2}};
    h.Sample = std::make_shared<const host::Sample>(x);
    // 10 pending of a 100 maximum gives used_percent 10.
    h.Spool = {.Pending = 10, .Max = 100, .Valid = true, .Error = ""};
    h.RecordSuccess(kT0 + 1s);
  });
  Start(Base());

  const Json s = GetStatus();
  EXPECT_EQ(s["host"], Json::parse(R"({
      "enabled": true, "monitoring_healthy": true, "collected_at": "2026-03-01T12:00:01Z",
      "system": {"valid": true, "uptime_sec": 3600, "cpu_percent": 12.5, "load_1": 0.5,
                 "load_5": 0.25, "load_15": 0.125, "memory_total_bytes": 8000,
                 "memory_available_bytes": 6000, "memory_used_percent": 25,
                 "swap_used_percent": 0},
      "disk": {"valid": true, "path": "/var/lib/pylar", "total_bytes": 1000, "free_bytes": 250,
               "free_percent": 25},
      "agent": {"uptime_sec": 3601, "heap_alloc_bytes": 100, "memory_sys_bytes": 200,
                "goroutines": 7, "cpu_time_sec": 1.5},
      "spool": {"valid": true, "pending": 10, "max": 100, "used_percent": 10},
      "processes": {"valid": true, "items": [{"name": "player", "running": true, "count": 2}]}
  })"));
  // The host object and its system object keep a fixed key order, checked here apart from the
  // values.
  EXPECT_EQ(Keys(s["host"]),
            (std::vector<std::string>{"enabled", "monitoring_healthy", "collected_at", "system",
                                      "disk", "agent", "spool", "processes"}));
  EXPECT_EQ(Keys(s["host"]["system"]),
            (std::vector<std::string>{"valid", "uptime_sec", "cpu_percent", "load_1", "load_5",
                                      "load_15", "memory_total_bytes", "memory_available_bytes",
                                      "memory_used_percent", "swap_used_percent"}));
}

// Calls StatusText directly, without HTTP. An empty serial leaves the serial key out and
// serial_set false. serial_valid needs the flag and no error; a flag with an error gives false and
// adds the error under its own key.
TEST_F(ApiTest, CarrierObject) {
  struct Case {
    CarrierSerialState state;
    const char* want;
  };
  const Case cases[] = {
      {{"", false, ""}, R"({"serial_set": false, "serial_valid": false})"},
      {{"PYL-7", false, ""}, R"({"serial": "PYL-7", "serial_set": true, "serial_valid": false})"},
      {{"PYL-7", true, "crc mismatch"},
       R"({"serial": "PYL-7", "serial_set": true, "serial_valid": false, "error": "crc mismatch"})"},
  };
  for (const Case& c : cases) {
    const Json doc = Json::parse(StatusText(store_->Snapshot(), kNow, kMono, &c.state));
    EXPECT_EQ(doc["carrier"], Json::parse(c.want)) << c.want;
  }
}

// Every health flag and alert is judged at the instants the route is given
// on both clocks: the same snapshot is fresh 3 s after its successes and
// stale when the monotonic clock has seen 31 s pass, though the wall clock
// (stepped back meanwhile) still says 3 s.
TEST_F(ApiTest, StatusIsJudgedOnBothGivenClocks) {
  store_->Update([](core::Snapshot& snap) {
    // Every success lies 3 s before kNow on the wall clock and at kMono on the monotonic one.
    const base::Time ok = kNow - 3s;
    snap.MC300.Mode = "mock";
    snap.MC300.Present = true;
    snap.MC300.RecordSuccess(ok, kMono);
    core::NovaStarControllerState c;
    c.ID = "ns1";
    c.Required = true;
    c.RecordSuccess(ok, kMono);
    snap.NovaStar.Enabled = true;
    snap.NovaStar.Expected = 1;
    snap.NovaStar.Controllers = {c};
    snap.RelayBoard.Enabled = true;
    snap.RelayBoard.StaleAfter = 15s;
    snap.RelayBoard.RecordSuccess(ok, kMono);
    core::HostState& h = snap.Host;
    h.Enabled = true;
    h.Thresholds.StaleAfter = 30s;
    auto sample = std::make_shared<host::Sample>();
    sample->CollectedAt = ok;
    sample->System.Valid = sample->Disk.Valid = sample->Processes.Valid = true;
    h.Sample = sample;
    h.SampleSteady = kMono;
    h.Spool.Valid = true;
    h.RecordSuccess(ok);
  });
  // Atomic because a handler thread reads it while the test thread moves it.
  std::atomic<std::int64_t> mono_since{0};
  Server s = Base();
  // The route's monotonic clock is kMono plus the offset set for each case; the wall clock stays
  // at kNow.
  s.MonoNow = [&] { return kMono + std::chrono::nanoseconds(mono_since.load()); };
  Start(s);

  struct Case {
    base::Duration since;
    bool healthy;
    std::vector<std::string> alerts;
  };
  // At 31 s every threshold in play is past, the host's 30 s and the relay board's 15 s among
  // them, while the wall-clock age stays 3 s. The alerts come in this order: host, controllers,
  // relay board, then the mc300 block.
  const Case cases[] = {
      {3s, true, {}},
      {31s,
       false,
       {"host_monitor_stale", "novastar_unreachable", "relay_board_unreachable",
        "mc300_unreachable"}},
  };
  for (const Case& c : cases) {
    mono_since = c.since.count();
    const Json doc = GetStatus();
    // The duration's text labels the failures of each case.
    const std::string name = base::FormatDuration(c.since);
    EXPECT_EQ(doc["mc300"]["healthy"], c.healthy) << name;
    EXPECT_EQ(doc["mc300"]["last_ok_age_sec"], 3) << name;
    EXPECT_EQ(doc["novastar"]["healthy"], c.healthy) << name;
    EXPECT_EQ(doc["novastar"]["controllers"][0]["healthy"], c.healthy) << name;
    EXPECT_EQ(doc["relay_board"]["healthy"], c.healthy) << name;
    EXPECT_EQ(doc["host"]["monitoring_healthy"], c.healthy) << name;
    std::vector<std::string> codes;
    for (const Json& a : doc["alerts"]) codes.push_back(a["code"]);
    EXPECT_EQ(codes, c.alerts) << name;
  }
}

TEST_F(ApiTest, ModulePresence) {
  // Counted atomically, since the callback runs on a server thread.
  std::atomic<int> calls = 0;
  std::atomic<bool> answer = true;
  Server s = Base();
  s.RequestModulePresence = [&] {
    ++calls;
    return answer.load();
  };
  Start(s);

  // A request while one is pending is absorbed by the poller and still
  // accepted here.
  for (int i = 0; i < 2; ++i) {
    auto res = Client().Post("/diagnostics/novastar/module-presence", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 202);
    EXPECT_EQ(res->body, "{\n  \"accepted\": true\n}\n");
  }
  // A false answer gets the same 503 as a collaborator that is not set.
  answer = false;
  auto res = Client().Post("/diagnostics/novastar/module-presence", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body,
            "{\n  \"accepted\": false,\n  \"error\": \"module presence diagnostic is not "
            "configured\"\n}\n");
  // Every request reached the callback, the refused one included.
  EXPECT_EQ(calls, 3);
}

TEST_F(ApiTest, ModulePresenceWithoutNovaStar) {
  // This route is registered without its collaborator and answers 503 itself, unlike the camera
  // and aging routes, which are then left off.
  Start(Base());
  auto res = Client().Post("/diagnostics/novastar/module-presence", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(Json::parse(res->body)["error"], "module presence diagnostic is not configured");
}

// Without a manufacturing test the reset is refused before the token is
// looked at, right or wrong.
TEST_F(ApiTest, CameraResetWithoutManufacturingTest) {
  std::atomic<int> resets = 0;
  Server s = Base();
  s.ManufacturingToken = "s3cret";
  s.ResetCamera = [&](const base::Context&) -> base::Status {
    ++resets;
    return {};
  };
  // ResetCamera is set, so the route exists, but the manufacturing rule answers before the token
  // is read.
  Start(s);

  const httplib::Headers variants[] = {
      {}, {{"X-Pylar-Control-Token", "wrong"}}, {{"X-Pylar-Control-Token", "s3cret"}}};
  for (const auto& headers : variants) {
    auto res = Client().Post("/diagnostics/camera/reset", headers, "", "application/json");
    ASSERT_TRUE(res);
    // This 404 comes from the handler as JSON. Its body and Content-Type tell it apart from the
    // router's plain-text 404.
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, "{\n  \"error\": \"manufacturing test is disabled\"\n}\n");
  }
  EXPECT_EQ(resets, 0);
}

TEST_F(ApiTest, CameraResetRouteNeedsItsCollaborator) {
  // Without ResetCamera the route is never registered, so the router's own plain 404 answers.
  Start(Base());
  auto res = Client().Post("/diagnostics/camera/reset", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
}

TEST_F(ApiTest, RouterAnswersUnknownPathsAndMethods) {
  Start(Base());
  auto missing = Client().Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  // Paths match whole: a longer path under /status is unknown.
  auto prefix = Client().Get("/status/extra");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->status, 404);

  struct Case {
    const char* name;
    httplib::Result res;
    const char* allow;
  };
  // Each request is sent, in order, while the array is built. GET routes also allow HEAD, so their
  // Allow header lists both; the POST-only route lists POST and refuses HEAD too.
  Case cases[] = {
      {"POST /status", Client().Post("/status", "", "application/json"), "GET, HEAD"},
      {"PUT /healthz", Client().Put("/healthz", "", "application/json"), "GET, HEAD"},
      {"DELETE /status", Client().Delete("/status"), "GET, HEAD"},
      {"PATCH /status", Client().Patch("/status", "", "application/json"), "GET, HEAD"},
      {"OPTIONS /status", Client().Options("/status"), "GET, HEAD"},
      {"GET module presence", Client().Get("/diagnostics/novastar/module-presence"), "POST"},
      {"HEAD module presence", Client().Head("/diagnostics/novastar/module-presence"), "POST"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.res) << c.name;
    EXPECT_EQ(c.res->status, 405) << c.name;
    EXPECT_EQ(c.res->get_header_value("Allow"), c.allow) << c.name;
  }

  // HEAD on a GET route answers 200 with the headers of GET and no body.
  auto head = Client().Head("/status");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
}


// A manager whose cabinet never opens its door, so a run stays in its
// first step until it is cancelled; no carrier board.
struct ClosedCabinet final : manufacturingtest::MC300 {
  // The actuator calls succeed and do nothing.
  base::Status SetFanDebugSpeed(const base::Context&, std::int32_t, std::int32_t) override { return {}; }
  base::Status SetHeaterRelay(const base::Context&, bool, bool) override { return {}; }
  base::Result<mc300::Status> Status(const base::Context&) override {
    mc300::Status s;
    // Every read returns one valid door reading of 0, so each poll sees the same door.
    s.Door = {V(0)};
    return s;
  }
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context&) override { return mc300::SystemInfo{}; }
};

struct NoPreflight final : manufacturingtest::Preflight {
  // Every preflight check returns a default result.
  manufacturingtest::CheckResult Commissioning(const base::Context&, base::Duration) override { return {}; }
  manufacturingtest::CheckResult Modules(const base::Context&, int, int) override { return {}; }
  manufacturingtest::CheckResult Network(const base::Context&) override { return {}; }
  manufacturingtest::CheckResult NovaStar(const base::Context&, int, int, int) override { return {}; }
  manufacturingtest::CheckResult Platform(const base::Context&) override { return {}; }
  manufacturingtest::CheckResult RPi(const base::Context&) override { return {}; }
};

class ManufacturingRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    manufacturingtest::Options o;
    // The profile path lies in the temporary directory and is not written yet, so a start before
    // WriteProfile finds no file.
    o.ProfilePath = dir_.Join("profile.yaml");
    o.StateDir = dir_.Join("state");
    o.MC300 = std::make_shared<ClosedCabinet>();
    o.Preflight = std::make_shared<NoPreflight>();
    o.Periods.Door = 1ms;
    auto m = manufacturingtest::NewManager(o);
    // A failed ASSERT in SetUp ends the test before its body runs.
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = *m;
  }
  void TearDown() override {
    (void)manager_->Cancel();
    EXPECT_TRUE(testutil::Eventually([&] { return !manager_->Status().Running; }));
    ApiTest::TearDown();
  }
  // Each call overwrites the whole profile file.
  void WriteProfile(std::string_view text) { std::ofstream(dir_.Join("profile.yaml")) << text; }
  // Base plus the manager and no token, so the manufacturing rule lets every request through.
  Server WithManager() {
    Server s = Base();
    s.ManufacturingTest = manager_;
    return s;
  }
  httplib::Result Post(const std::string& path, const std::string& body = "",
                       const httplib::Headers& headers = {}) {
    return Client().Post(path, headers, body, "application/json");
  }

  testutil::TempDir dir_;
  std::shared_ptr<manufacturingtest::Manager> manager_;
};

// With no manager none of the manufacturing routes is registered, and each answers with the
// router's 404.
TEST_F(ManufacturingRoutesTest, RoutesExistOnlyWithAManager) {
  Start(Base());
  for (auto path : {"/manufacturing-test/start", "/manufacturing-test/cancel", "/manufacturing-test/serial"}) {
    auto res = Post(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found\n") << path;
  }
  auto get = Client().Get("/manufacturing-test");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
}

TEST_F(ManufacturingRoutesTest, StartCancelAndTheirRefusals) {
  Start(WithManager());
  // Before any start, the status route answers the idle phase.
  auto idle = Client().Get("/manufacturing-test");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, 200);
  EXPECT_EQ(Json::parse(idle->body)["phase"], "idle");

  auto missing = Post("/manufacturing-test/start");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 409);
  // A missing profile refuses the start with 409, and the file error is passed through.
  EXPECT_EQ(Json::parse(missing->body)["error"],
            "read test profile " + dir_.Join("profile.yaml") + ": open " + dir_.Join("profile.yaml") +
                ": no such file or directory");

  WriteProfile("version: 2\n");
  auto invalid = Post("/manufacturing-test/start");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 409);
  // A profile of another version is also refused; the error text is the manager's, in full.
  EXPECT_EQ(invalid->body, "{\n  \"error\": \"test profile version must be 1\"\n}\n");

  auto not_running = Post("/manufacturing-test/cancel");
  ASSERT_TRUE(not_running);
  EXPECT_EQ(not_running->status, 409);
  EXPECT_EQ(Json::parse(not_running->body)["error"], "manufacturing test is not running");

  WriteProfile("name: api\n");
  // A one-line profile with only a name is enough to start. The answer is the encoded status with
  // 202.
  auto started = Post("/manufacturing-test/start");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 202);
  const Json doc = Json::parse(started->body);
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["profile_name"], "api");

  auto twice = Post("/manufacturing-test/start");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 409);
  EXPECT_EQ(Json::parse(twice->body)["error"], "manufacturing test is already running");

  // During the run the serial body is valid, but the manager has no carrier board and refuses it
  // with 409.
  auto serial = Post("/manufacturing-test/serial", R"({"serial": "12345678"})");
  ASSERT_TRUE(serial);
  EXPECT_EQ(serial->status, 409);
  EXPECT_EQ(Json::parse(serial->body)["error"], "carrier EEPROM is unavailable");

  auto cancel = Post("/manufacturing-test/cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 202);
  EXPECT_EQ(cancel->body, "{\n  \"accepted\": true\n}\n");
  // The run was started on a background context, so only this cancel stops it; its result then
  // reads ABORTED with the context's error.
  ASSERT_TRUE(testutil::Eventually([&] { return !manager_->Status().Running; }));
  auto ended = Client().Get("/manufacturing-test");
  ASSERT_TRUE(ended);
  EXPECT_EQ(Json::parse(ended->body)["result"], "ABORTED");
  EXPECT_EQ(Json::parse(ended->body)["error"], "context canceled");
}

TEST_F(ManufacturingRoutesTest, SerialBodyIsStrict) {
  // No run is started here, so a body that passes the checks reaches the manager and gets its
  // not-running 409.
  Start(WithManager());
  const std::string bodies[] = {"", R"({"serial": "12345678", "x": 1})", R"({"serial": 12345678})",
                                "[1]", "{"};
  // Each body fails in ReadStrictBody: empty, an unknown member, a wrong type, not an object,
  // unfinished. Only the prefix of the error is fixed.
  for (const auto& body : bodies) {
    auto res = Post("/manufacturing-test/serial", body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(Json::parse(res->body)["error"].get<std::string>().rfind("invalid JSON body: ", 0), 0u) << body;
  }
  // Nothing after the first value is read: the request reaches the manager.
  auto trailing = Post("/manufacturing-test/serial", R"({"serial": "12345678"} trailing)");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->status, 409);
  EXPECT_EQ(Json::parse(trailing->body)["error"], "manufacturing test is not running");
}

// Collects the door flags of the renewals. The mutex is needed because the callback runs on server
// threads while the test reads.
struct Renewals {
  std::mutex mu;
  std::vector<bool> doors;
  void Add(bool door_open) {
    std::lock_guard lock(mu);
    doors.push_back(door_open);
  }
  std::vector<bool> Take() {
    std::lock_guard lock(mu);
    // Take empties the list, so each check sees only the renewals made since the previous one.
    return std::exchange(doors, {});
  }
};

// A reset that never ends holds one handler thread: resets asked for
// meanwhile are refused at once and never reach the helper, and the other
// routes keep answering.
TEST_F(ManufacturingRoutesTest, OneCameraResetAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  Renewals renewals;
  Server s = WithManager();
  s.RenewAgingRelays = [&](bool door_open) { renewals.Add(door_open); };
  // The reset counts its call, wakes the test and then blocks until release is set, holding the
  // one slot.
  s.ResetCamera = [&](const base::Context&) -> base::Status {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return {};
  };
  Start(s);

  auto open_gate = [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  };
  std::optional<httplib::Result> held;
  // The first reset runs on a thread of its own with its own client, since its request does not
  // return until the gate opens.
  std::jthread first([&, client = NewClient()] { held = client->Post("/diagnostics/camera/reset", "", "application/json"); });
  // Opened before `first` is joined, also when an assertion ends the test.
  struct Gate {
    std::function<void()> open;
    ~Gate() { open(); }
  } gate{open_gate};
  {
    std::unique_lock lock(mu);
    // Once calls is 1 the slot is taken. Waiting at most 5 s keeps a broken route from hanging the
    // test.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls == 1; }));
  }
  std::vector<std::jthread> others;
  std::vector<std::optional<httplib::Result>> refused(5);
  for (auto& res : refused) {
    // Five more resets, each on a thread of its own, are refused at once without waiting for the
    // first.
    others.emplace_back([&res, client = NewClient()] { res = client->Post("/diagnostics/camera/reset", "", "application/json"); });
  }
  // Clearing the vector joins every jthread, so all five answers are in before they are read.
  others.clear();
  for (const auto& res : refused) {
    ASSERT_TRUE(res && *res);
    EXPECT_EQ((*res)->status, 503);
    EXPECT_EQ((*res)->body, "{\n  \"accepted\": false,\n  \"error\": \"camera reset already in progress\"\n}\n");
  }
  // The status route and the aging route still answer while one handler thread is held.
  auto status = Client().Get("/manufacturing-test");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  auto renewed = Client().Post("/aging/relay-board", "{}", "application/json");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->status, 200);
  {
    std::lock_guard lock(mu);
    // The refused resets never reached the helper.
    EXPECT_EQ(calls, 1);
  }
  // Opening the gate lets the first reset return. The join makes held safe to read.
  open_gate();
  first.join();
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->status, 200);
  EXPECT_EQ((*held)->body, "{\n  \"accepted\": true\n}\n");

  // The slot is free again once the reset has ended.
  auto again = Client().Post("/diagnostics/camera/reset", "", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(calls, 2);
}

TEST_F(ManufacturingRoutesTest, ControlTokenGuardsTheChangingRoutes) {
  Server s = WithManager();
  // A token is set, so every changing route needs the header.
  s.ManufacturingToken = "s3cret";
  Start(s);
  for (auto path : {"/manufacturing-test/start", "/manufacturing-test/cancel", "/manufacturing-test/serial"}) {
    // A missing header and a wrong one get the same 401 and body.
    for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"X-Pylar-Control-Token", "nope"}}}) {
      auto res = Post(path, "{}", h);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401) << path;
      EXPECT_EQ(res->body, "{\n  \"error\": \"invalid control token\"\n}\n") << path;
    }
  }
  // The status read has no token rule.
  auto get = Client().Get("/manufacturing-test");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  // With the right token the cancel passes the rule and reaches the manager, which refuses with
  // 409 since nothing runs.
  auto cancel = Post("/manufacturing-test/cancel", "", {{"X-Pylar-Control-Token", "s3cret"}});
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 409);
}

}  // namespace
}  // namespace pylar::api

namespace pylar::api {
namespace {


TEST_F(ApiTest, AgingRelayBoardRenewsTheLease) {
  Renewals renewals;
  Server s = Base();
  s.RenewAgingRelays = [&](bool door_open) { renewals.Add(door_open); };
  Start(s);
  struct Case {
    std::string body;
    int status;
    std::string answer;  // whole body, or the start of its error text
    std::vector<bool> renewed;
  };
  // A body with no member renews with the door closed, and an unfinished second object after the
  // first is never read. Refusals renew nothing.
  const Case cases[] = {
      {R"({"door_open": true})", 200, "{\n  \"accepted\": true,\n  \"door_open\": true\n}\n", {true}},
      {"{}", 200, "{\n  \"accepted\": true,\n  \"door_open\": false\n}\n", {false}},
      {R"({"door_open": true} {"door_open": false)", 200, "{\n  \"accepted\": true,\n  \"door_open\": true\n}\n",
       {true}},
      {R"({"door_open": true, "x": 1})", 400, "invalid JSON body: unknown field \"x\"", {}},
      {"", 400, "invalid JSON body: ", {}},
      {R"({"door_open": "yes"})", 400, "invalid JSON body: field \"door_open\" must be a bool", {}},
      {R"({"door_open": true, "x": )" + std::string(10'000, '['), 400,
       "invalid JSON body: JSON nests deeper than 64 levels", {}},
  };
  for (const auto& c : cases) {
    auto res = Client().Post("/aging/relay-board", c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Success bodies are compared whole; error bodies by their prefix, with error as their only
    // key.
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.answer) << c.body;
    } else {
      auto error = Json::parse(res->body);
      EXPECT_EQ(Keys(error), std::vector<std::string>{"error"});
      EXPECT_EQ(error["error"].get<std::string>().rfind(c.answer, 0), 0u) << res->body;
    }
    EXPECT_EQ(renewals.Take(), c.renewed) << c.body;
  }
  // A GET on the POST route is refused by the router with 405 and Allow: POST.
  auto get = Client().Get("/aging/relay-board");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
}

// The aging route has its own token rule, which holds without any
// manufacturing test.
TEST_F(ApiTest, AgingRelayBoardTokenRule) {
  Renewals renewals;
  Server s = Base();
  // A token but no manager: unlike the camera reset, this route checks only the token.
  s.ManufacturingToken = "s3cret";
  s.RenewAgingRelays = [&](bool door_open) { renewals.Add(door_open); };
  Start(s);
  const std::pair<httplib::Headers, int> variants[] = {
      {{}, 401}, {{{"X-Pylar-Control-Token", "wrong"}}, 401}, {{{"X-Pylar-Control-Token", "s3cret"}}, 200}};
  for (const auto& [headers, status] : variants) {
    auto res = Client().Post("/aging/relay-board", headers, R"({"door_open": true})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    if (status == 401) {
      EXPECT_EQ(res->body, "{\n  \"error\": \"invalid control token\"\n}\n");
    }
  }
  // Only the request with the right token renewed the lease.
  EXPECT_EQ(renewals.Take(), std::vector<bool>{true});
}

TEST_F(ApiTest, AgingRouteNeedsItsCollaborator) {
  // Without RenewAgingRelays the route is never registered, so the router answers with its plain
  // 404.
  Start(Base());
  auto res = Client().Post("/aging/relay-board", "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
}

}  // namespace
}  // namespace pylar::api
