#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace pylar::config {
namespace {

using namespace std::chrono_literals;

// Starting points that pass, each enabling one part of the rules.
Config Serial() {
  Config c = Default();
  c.MC300.Mode = "serial";
  c.MC300.Port = "/dev/ttyUSB0";
  return c;
}

NovaStarControllerConfig Controller(std::string id, std::string port) {
  NovaStarControllerConfig n;
  n.ID = std::move(id);
  n.Model = "mctrl300";
  n.Port = std::move(port);
  return n;
}

Config NovaStar() {
  Config c = Default();
  c.NovaStar.Enabled = true;
  c.NovaStar.ExpectedControllers = 1;
  c.NovaStar.Controllers = {Controller("left", "/dev/ttyUSB1")};
  return c;
}

// Two controllers; the second one's fields are what a case changes.
Config TwoControllers() {
  Config c = NovaStar();
  c.NovaStar.Controllers.push_back(Controller("right", "/dev/ttyUSB2"));
  return c;
}

Config AutoPair() {
  Config c = TwoControllers();
  for (auto& n : c.NovaStar.Controllers) {
    n.Port = "auto";
    n.USBVID = "1a86";
    n.USBPID = "7523";
  }
  c.NovaStar.Controllers[1].USBOrdinal = 1;
  return c;
}

Config HTTPS() {
  Config c = Default();
  c.Platform.Transport = "https";
  c.Platform.URL = "https://platform.example";
  c.Platform.DeviceID = "dev-1";
  c.Platform.Token = "tok";
  return c;
}

Config Provisioning() {
  Config c = HTTPS();
  c.Platform.DeviceID.clear();
  c.Platform.Token.clear();
  c.Platform.ProvisionURL = "https://platform.example/provision";
  c.Platform.BootstrapToken = "boot";
  return c;
}

Config MQTT() {
  Config c = Default();
  c.Platform.Transport = "mqtt";
  c.Platform.DeviceID = "dev-1";
  c.Platform.MQTT.BrokerURL = "mqtts://broker.example:8883";
  c.Platform.MQTT.ClientID = "client";
  c.Platform.MQTT.Username = "user";
  c.Platform.MQTT.Password = "pass";
  return c;
}

Config Remote() {
  Config c = HTTPS();
  c.Platform.RemoteOperations.Enabled = true;
  c.Platform.RemoteOperations.URL = "https://platform.example";
  return c;
}

Config Camera() {
  Config c = Remote();
  c.Platform.RemoteOperations.Camera.Enabled = true;
  c.Platform.RemoteOperations.Camera.Device = "/dev/video0";
  return c;
}

Config Relay() {
  Config c = Default();
  c.RelayBoard.Enabled = true;
  c.RelayBoard.Port = "/dev/ttyUSB3";
  return c;
}

Config Aging() {
  Config c = Relay();
  c.RelayBoard.Aging.Enabled = true;
  return c;
}

Config Carrier() {
  Config c = Default();
  c.Carrier.Enabled = true;
  c.Carrier.Watchdog.Enabled = true;
  return c;
}

Config Factory() {
  Config c = NovaStar();
  c.MC300.Mode = "serial";
  c.MC300.Port = "/dev/ttyUSB0";
  c.RelayBoard.Enabled = true;
  c.RelayBoard.Port = "/dev/ttyUSB3";
  c.ManufacturingTest.Enabled = true;
  return c;
}

struct Case {
  std::string_view name;
  Config (*base)();
  std::function<void(Config&)> mutate;
  std::string_view want;  // empty: passes
};

const Case kCases[] = {
    // Starting points.
    {"default", Default, [](Config&) {}, ""},
    {"serial", Serial, [](Config&) {}, ""},
    {"novastar", NovaStar, [](Config&) {}, ""},
    {"auto pair", AutoPair, [](Config&) {}, ""},
    {"https", HTTPS, [](Config&) {}, ""},
    {"provisioning", Provisioning, [](Config&) {}, ""},
    {"mqtt", MQTT, [](Config&) {}, ""},
    {"camera", Camera, [](Config&) {}, ""},
    {"aging", Aging, [](Config&) {}, ""},
    {"carrier", Carrier, [](Config&) {}, ""},
    {"factory", Factory, [](Config&) {}, ""},

    // Identity and logging.
    {"1 id blank", Default, [](Config& c) { c.PylarID = " \t"; },
     "pylar_id must be set: it identifies this pylar to the platform"},
    {"2 id padded", Default, [](Config& c) { c.PylarID = "cab-1 "; },
     "pylar_id must not have leading or trailing whitespace"},
    {"3 level", Default, [](Config& c) { c.Log.Level = "INFO"; },
     R"(log.level "INFO" is not one of "debug", "info", "warn", "error")"},
    {"4 format", Default, [](Config& c) { c.Log.Format = "xml"; },
     R"(log.format "xml" is not one of "text", "json")"},

    // MC300.
    {"5 mode", Default, [](Config& c) { c.MC300.Mode = "Serial"; },
     R"(mc300.mode "Serial" is not one of "mock", "serial", "disabled")"},
    {"5 disabled skips the rest", Default, [](Config& c) {
       c.MC300.Mode = "disabled";
       c.MC300.Baud = 0;
     }, ""},
    {"6 no selector", Serial, [](Config& c) { c.MC300.Port.clear(); },
     R"(mc300.port or a USB selector is required when mc300.mode is "serial")"},
    {"6 usb serial alone", Serial, [](Config& c) {
       c.MC300.Port.clear();
       c.MC300.USBSerialNumber = "A1";
     }, ""},
    {"7 auto", Serial, [](Config& c) { c.MC300.Port = "AUTO"; },
     R"(mc300.port "auto" requires usb_vid, usb_pid, or usb_serial)"},
    {"8 vid", Serial, [](Config& c) { c.MC300.USBVID = "0xg1"; },
     R"(mc300.usb_vid "0xg1" must be one to four hexadecimal digits)"},
    {"8 pid", Serial, [](Config& c) { c.MC300.USBPID = "12345"; },
     R"(mc300.usb_pid "12345" must be one to four hexadecimal digits)"},
    {"9 baud", Serial, [](Config& c) { c.MC300.Baud = 0; }, "mc300.baud must be positive, got 0"},
    {"10 timeout", Serial, [](Config& c) { c.MC300.Timeout = 0s; }, "mc300.timeout must be positive"},
    {"11 read timeout", Serial, [](Config& c) { c.MC300.ReadTimeout = -1ms; },
     "mc300.read_timeout must be positive"},
    {"12 read timeout equal", Serial, [](Config& c) { c.MC300.ReadTimeout = 2s; }, ""},
    {"12 read timeout above", Serial, [](Config& c) { c.MC300.ReadTimeout = 2s + 1ns; },
     "mc300.read_timeout must not exceed mc300.timeout"},
    {"13 reconnect", Serial, [](Config& c) { c.MC300.ReconnectDelay = 0s; },
     "mc300.reconnect_delay must be positive"},
    {"14 data bits", Serial, [](Config& c) { c.MC300.DataBits = 9; },
     "mc300.data_bits must be between 5 and 8, got 9"},
    {"15 parity", Serial, [](Config& c) { c.MC300.Parity = "mark"; },
     R"(mc300.parity "mark" is not one of "none", "odd", "even")"},
    {"16 stop bits", Serial, [](Config& c) { c.MC300.StopBits = "3"; },
     R"(mc300.stop_bits "3" is not one of "1", "1.5", "2")"},
    {"17 flow control", Serial, [](Config& c) { c.MC300.FlowControl = "rtscts"; },
     R"(mc300.flow_control "rtscts" is not supported; only "none" is currently supported)"},
    {"18 address", Serial, [](Config& c) { c.MC300.Address = -1; }, "mc300.address must not be negative"},

    // NovaStar.
    {"19 no controllers", NovaStar, [](Config& c) { c.NovaStar.Controllers.clear(); },
     "novastar.controllers must not be empty when enabled"},
    {"20 expected above count", NovaStar, [](Config& c) { c.NovaStar.ExpectedControllers = 2; },
     "novastar.expected_controllers must be between 1 and configured controller count"},
    {"20 expected zero", NovaStar, [](Config& c) { c.NovaStar.ExpectedControllers = 0; },
     "novastar.expected_controllers must be between 1 and configured controller count"},
    {"21 interval", NovaStar, [](Config& c) { c.NovaStar.Interval = 999ms; },
     "novastar interval must be at least 1s and timeout positive"},
    {"21 timeout", NovaStar, [](Config& c) { c.NovaStar.Timeout = 0s; },
     "novastar interval must be at least 1s and timeout positive"},
    {"22 presence 5m", NovaStar, [](Config& c) { c.NovaStar.ModulePresenceInterval = 5min; }, ""},
    {"22 presence 4m59s", NovaStar, [](Config& c) { c.NovaStar.ModulePresenceInterval = 299s; },
     "novastar module_presence_interval must be 0 or at least 5m"},
    {"22 presence negative", NovaStar, [](Config& c) { c.NovaStar.ModulePresenceInterval = -1min; },
     "novastar module_presence_interval must be 0 or at least 5m"},
    {"24 id padded", TwoControllers, [](Config& c) { c.NovaStar.Controllers[1].ID = " right"; },
     "novastar.controllers[1].id must be set without surrounding whitespace"},
    {"25 duplicate id", TwoControllers, [](Config& c) { c.NovaStar.Controllers[1].ID = "left"; },
     R"(duplicate novastar controller id "left")"},
    {"26 model", NovaStar, [](Config& c) { c.NovaStar.Controllers[0].Model = "MCTRL300"; },
     R"(novastar controller "left" has unsupported model "MCTRL300")"},
    {"27 port", NovaStar, [](Config& c) { c.NovaStar.Controllers[0].Port.clear(); },
     R"(novastar controller "left" requires a port)"},
    {"28 same auto ordinal", AutoPair, [](Config& c) { c.NovaStar.Controllers[1].USBOrdinal = 0; },
     R"(novastar controller "right" requires a unique port selector)"},
    {"28 same path any case", TwoControllers,
     [](Config& c) {
       c.NovaStar.Controllers[0].Port = "/dev/ttyUSB0";
       c.NovaStar.Controllers[1].Port = "/dev/ttyusb0";
     },
     R"(novastar controller "right" requires a unique port selector)"},
    // An explicit path opens one device whatever the USB fields say.
    {"28 same path other usb fields", TwoControllers,
     [](Config& c) {
       c.NovaStar.Controllers[1].Port = " /dev/ttyUSB1";
       c.NovaStar.Controllers[1].USBSerial = "B2";
       c.NovaStar.Controllers[1].USBOrdinal = 3;
     },
     R"(novastar controller "right" requires a unique port selector)"},
    // The selection compares ids without case and without "0x".
    {"28 same auto ids in other forms", AutoPair,
     [](Config& c) {
       auto& n = c.NovaStar.Controllers[1];
       n.Port = "Auto";
       n.USBVID = "0x1A86";
       n.USBPID = "0X7523";
       n.USBOrdinal = 0;
     },
     R"(novastar controller "right" requires a unique port selector)"},
    {"28 same auto serial any case", AutoPair,
     [](Config& c) {
       c.NovaStar.Controllers[0].USBSerial = "ab1";
       c.NovaStar.Controllers[1].USBSerial = "AB1";
       c.NovaStar.Controllers[1].USBOrdinal = 0;
     },
     R"(novastar controller "right" requires a unique port selector)"},
    {"29 auto without usb", NovaStar, [](Config& c) { c.NovaStar.Controllers[0].Port = "AUTO"; },
     R"(novastar controller "left" automatic port requires a USB selector)"},
    {"30 ordinal", NovaStar, [](Config& c) { c.NovaStar.Controllers[0].USBOrdinal = -1; },
     R"(novastar controller "left" usb_ordinal must not be negative)"},
    {"31 receiving expected", NovaStar, [](Config& c) { c.NovaStar.Controllers[0].ReceivingExpected = -1; },
     R"(novastar controller "left" receiving_expected must not be negative)"},
    {"31 receiving expected zero", NovaStar, [](Config& c) { c.NovaStar.Controllers[0].ReceivingExpected = 0; }, ""},
    {"32 duplicate card", NovaStar,
     [](Config& c) { c.NovaStar.Controllers[0].ReceivingCards = {{1, 2}, {2, 1}, {1, 2}}; },
     R"(novastar controller "left" has duplicate receiving card 1:2)"},
    {"32 cards per controller", TwoControllers,
     [](Config& c) {
       c.NovaStar.Controllers[0].ReceivingCards = {{0, 0}};
       c.NovaStar.Controllers[1].ReceivingCards = {{0, 0}};
     },
     ""},

    // Host.
    {"33 interval", Default, [](Config& c) { c.Host.Interval = 0s; }, "host.interval must be positive"},
    {"33 host off", Default, [](Config& c) {
       c.Host.Enabled = false;
       c.Host.Interval = 0s;
     }, ""},
    {"34 disk path", Default, [](Config& c) { c.Host.DiskPath = "data"; },
     "host.disk_path must be absolute when set"},
    {"35 disk bytes", Default, [](Config& c) { c.Host.DiskWarnFreeBytes = 0; },
     "host.disk_warn_free_bytes must be positive"},
    {"36 disk percent 0", Default, [](Config& c) { c.Host.DiskWarnFreePercent = 0; },
     "host.disk_warn_free_percent must be greater than 0 and at most 100"},
    {"36 disk percent 100", Default, [](Config& c) { c.Host.DiskWarnFreePercent = 100; }, ""},
    {"36 disk percent 100.5", Default, [](Config& c) { c.Host.DiskWarnFreePercent = 100.5; },
     "host.disk_warn_free_percent must be greater than 0 and at most 100"},
    {"37 spool percent", Default, [](Config& c) { c.Host.SpoolWarnPercent = -1; },
     "host.spool_warn_percent must be greater than 0 and at most 100"},
    {"38 memory", Default, [](Config& c) { c.Host.AgentMemoryWarnBytes = 0; },
     "host.agent_memory_warn_bytes must be positive"},
    {"39 path", Default, [](Config& c) { c.Host.ProcessNames = {"bin/ffmpeg"}; },
     "host.process_names entries must be executable basenames without surrounding whitespace"},
    {"39 backslash", Default, [](Config& c) { c.Host.ProcessNames = {"a\\b"}; },
     "host.process_names entries must be executable basenames without surrounding whitespace"},
    {"39 padded", Default, [](Config& c) { c.Host.ProcessNames = {"mpv "}; },
     "host.process_names entries must be executable basenames without surrounding whitespace"},
    {"39 empty", Default, [](Config& c) { c.Host.ProcessNames = {""}; },
     "host.process_names entries must be executable basenames without surrounding whitespace"},
    {"40 duplicate", Default, [](Config& c) { c.Host.ProcessNames = {"ffmpeg", "mpv", "FFMPEG"}; },
     R"(host.process_names contains duplicate "FFMPEG")"},

    // Poll and API.
    {"41 status", Default, [](Config& c) { c.Poll.Status = 0s; }, "poll.status must be positive"},
    {"42 slow", Default, [](Config& c) { c.Poll.Slow = -1s; }, "poll.slow must be positive"},
    {"43 listen", Default, [](Config& c) { c.API.Listen.clear(); }, "api.listen must be set"},
    {"44 any address", Default, [](Config& c) { c.API.Listen = "0.0.0.0:8730"; },
     R"(api.listen "0.0.0.0:8730" is not a loopback address: the API exposes device state and accepts control commands, and must not be reachable from the network)"},
    {"44 localhost", Default, [](Config& c) { c.API.Listen = "localhost:9000"; }, ""},

    // Platform transport.
    {"45 transport", Default, [](Config& c) { c.Platform.Transport = "HTTPS"; },
     R"(platform.transport "HTTPS" is not one of "log", "https", "mqtt")"},
    {"46 url", HTTPS, [](Config& c) { c.Platform.URL.clear(); },
     R"(platform.url is required when platform.transport is "https")"},
    {"47 scheme", HTTPS, [](Config& c) { c.Platform.URL = "ftp://platform.example"; },
     R"(platform.url "ftp://platform.example" must be an http(s) URL)"},
    {"47 no host", HTTPS, [](Config& c) { c.Platform.URL = "https:///v1"; },
     R"(platform.url "https:///v1" must be an http(s) URL)"},
    {"47 scheme any case", HTTPS, [](Config& c) { c.Platform.URL = "HTTP://platform.example:8080/x"; }, ""},
    {"48 token missing", HTTPS, [](Config& c) { c.Platform.Token.clear(); },
     "platform.device_id and platform.token must be set together"},
    {"49 bootstrap missing", HTTPS, [](Config& c) { c.Platform.ProvisionURL = "https://p.example"; },
     "platform.provision_url and platform.bootstrap_token must be set together"},
    {"50 no credentials", HTTPS, [](Config& c) {
       c.Platform.DeviceID.clear();
       c.Platform.Token.clear();
     }, "platform https requires device_id and token, or provision_url and bootstrap_token"},
    {"51 identity file", HTTPS, [](Config& c) { c.Platform.IdentityFile.clear(); },
     "platform.identity_file must be set"},
    {"52 provision url", Provisioning, [](Config& c) { c.Platform.ProvisionURL = "platform.example/provision"; },
     R"(platform.provision_url "platform.example/provision" must be an http(s) URL)"},
    {"53 mqtt incomplete", MQTT, [](Config& c) { c.Platform.MQTT.Password.clear(); },
     "platform mqtt requires device and MQTT credentials, or provision_url and bootstrap_token"},
    {"54 mqtt half provisioning", MQTT, [](Config& c) { c.Platform.BootstrapToken = "boot"; },
     "platform.provision_url and platform.bootstrap_token must be set together"},
    {"55 mqtt identity file", MQTT, [](Config& c) { c.Platform.IdentityFile.clear(); },
     "platform.identity_file must be set"},
    {"56 broker scheme", MQTT, [](Config& c) { c.Platform.MQTT.BrokerURL = "http://broker.example"; },
     R"(platform.mqtt.broker_url "http://broker.example" must be an mqtt(s) or tcp/ssl URL)"},
    {"56 broker password redacted", MQTT,
     [](Config& c) { c.Platform.MQTT.BrokerURL = "http://user:s3cret@broker.example"; },
     R"(platform.mqtt.broker_url "http://user:[redacted]@broker.example" must be an mqtt(s) or tcp/ssl URL)"},
    {"56 broker ignored when provisioning", MQTT,
     [](Config& c) {
       c.Platform.MQTT.Password.clear();
       c.Platform.MQTT.BrokerURL = "http://broker.example";
       c.Platform.ProvisionURL = "not even a url";
       c.Platform.BootstrapToken = "boot";
     },
     ""},
    {"56 broker tcp", MQTT, [](Config& c) { c.Platform.MQTT.BrokerURL = "TCP://10.0.0.5:1883"; }, ""},
    {"57 topic root", MQTT, [](Config& c) { c.Platform.MQTT.TopicRoot = "//"; },
     "platform.mqtt.topic_root must be set"},
    {"58 ack timeout", MQTT, [](Config& c) { c.Platform.MQTT.ACKTimeout = 0s; },
     "platform.mqtt.ack_timeout must be positive"},

    // Delivery and spool.
    {"59 heartbeat", Default, [](Config& c) { c.Platform.Heartbeat = 0s; },
     "platform.heartbeat must be positive: it is the only signal that detects a dead PC, a crashed agent or a severed network"},
    {"60 telemetry", Default, [](Config& c) { c.Platform.Telemetry = 0s; }, "platform.telemetry must be positive"},
    {"61 flush", Default, [](Config& c) { c.Platform.Flush = 0s; }, "platform.flush must be positive"},
    {"62 spool dir", Default, [](Config& c) { c.Platform.SpoolDir = "  "; }, "platform.spool_dir must be set"},
    {"63 spool max", Default, [](Config& c) { c.Platform.SpoolMax = 0; }, "platform.spool_max must be positive"},
    {"64 batch zero", Default, [](Config& c) { c.Platform.BatchSize = 0; }, "platform.batch_size must be positive"},
    {"65 batch 100", Default, [](Config& c) { c.Platform.BatchSize = 100; }, ""},
    {"65 batch 101", Default, [](Config& c) { c.Platform.BatchSize = 101; },
     "platform.batch_size must not exceed collector limit 100"},

    // Remote operations.
    {"66 log transport", Remote, [](Config& c) { c.Platform.Transport = "log"; },
     R"(platform.remote_operations requires platform.transport "https" or "mqtt")"},
    {"67 url", Remote, [](Config& c) { c.Platform.RemoteOperations.URL.clear(); },
     "platform.remote_operations.url must be an http(s) platform base URL"},
    {"67 mqtt ignores url", MQTT, [](Config& c) { c.Platform.RemoteOperations.Enabled = true; }, ""},
    {"68 poll interval", Remote, [](Config& c) { c.Platform.RemoteOperations.PollInterval = 999ms; },
     "platform.remote_operations.poll_interval must be at least 1s"},
    {"69 artifacts dir", Remote, [](Config& c) { c.Platform.RemoteOperations.ArtifactsDir = " "; },
     "platform.remote_operations.artifacts_dir must be set"},
    {"70 camera unchecked while remote off", Default,
     [](Config& c) {
       c.Platform.RemoteOperations.Camera.Enabled = true;
       c.Platform.RemoteOperations.Camera.Width = 0;
       c.Platform.RemoteOperations.Camera.Device.clear();
     },
     ""},
    {"71 camera id", Camera, [](Config& c) { c.Platform.RemoteOperations.Camera.ID = "front "; },
     "platform.remote_operations.camera.id must be set without surrounding whitespace"},
    {"72 camera device", Camera, [](Config& c) { c.Platform.RemoteOperations.Camera.Device = "video0"; },
     "platform.remote_operations.camera.device must be an absolute path"},
    {"73 width", Camera, [](Config& c) { c.Platform.RemoteOperations.Camera.Width = 7681; },
     "platform.remote_operations.camera dimensions are invalid"},
    {"73 height", Camera, [](Config& c) { c.Platform.RemoteOperations.Camera.Height = 0; },
     "platform.remote_operations.camera dimensions are invalid"},
    {"74 frame rate", Camera, [](Config& c) { c.Platform.RemoteOperations.Camera.FrameRate = 241; },
     "platform.remote_operations.camera.frame_rate must be between 1 and 240"},
    {"75 warmup", Camera, [](Config& c) { c.Platform.RemoteOperations.Camera.WarmupFrames = -1; },
     "platform.remote_operations.camera.warmup_frames must be between 0 and 300"},
    {"76 timeout", Camera, [](Config& c) { c.Platform.RemoteOperations.Camera.Timeout = 0s; },
     "platform.remote_operations.camera timeout and ffmpeg_path must be set"},
    {"76 ffmpeg", Camera, [](Config& c) { c.Platform.RemoteOperations.Camera.FFmpegPath = " "; },
     "platform.remote_operations.camera timeout and ffmpeg_path must be set"},

    // Relay board.
    {"77 interval", Relay, [](Config& c) { c.RelayBoard.Interval = 0s; }, "relay_board.interval must be positive"},
    {"78 port", Relay, [](Config& c) { c.RelayBoard.Port = " "; }, "relay_board.port must be set when enabled"},
    {"79 auto", Relay, [](Config& c) { c.RelayBoard.Port = "Auto"; },
     "relay_board.port auto requires a USB selector"},
    {"80 baud", Relay, [](Config& c) { c.RelayBoard.Baud = 115200; },
     "relay_board.baud must be 4800, 9600, or 19200"},
    {"81 address", Relay, [](Config& c) { c.RelayBoard.Address = 0; },
     "relay_board.address must be between 1 and 255"},
    {"82 timeout", Relay, [](Config& c) { c.RelayBoard.Timeout = 0s; }, "relay_board.timeout must be positive"},
    {"83 sending power range", Relay, [](Config& c) { c.RelayBoard.SendingPowerRelay = 0; },
     "relay_board.sending_power_relay must be between 1 and 4"},
    {"83 audible range", Relay, [](Config& c) { c.RelayBoard.AudibleRelays = {5}; },
     "relay_board.audible_relays[0] must be between 1 and 4"},
    {"83 audible twice", Relay, [](Config& c) { c.RelayBoard.AudibleRelays = {3, 3}; },
     "relay 3 is assigned to both relay_board.audible_relays[0] and relay_board.audible_relays[1]"},
    {"83 reserved on sending power", Relay, [](Config& c) { c.RelayBoard.ReservedRelays = {1}; },
     "relay 1 is assigned to both relay_board.sending_power_relay and relay_board.reserved_relays[0]"},
    {"84 pc range", Aging, [](Config& c) { c.RelayBoard.Aging.PCRelay = 5; },
     "relay_board.aging.pc_relay must be between 1 and 4"},
    {"84 pc on sending power", Aging, [](Config& c) { c.RelayBoard.Aging.PCRelay = 1; },
     "relay_board.aging.pc_relay must not use sending_power_relay 1"},
    {"84 shared aging relay", Aging, [](Config& c) { c.RelayBoard.Aging.CycleRelay = 3; },
     "relay_board.aging relay 3 is assigned to both pc_relay and cycle_relay"},
    {"84 aging unchecked while off", Relay, [](Config& c) { c.RelayBoard.Aging.PCRelay = 1; }, ""},
    {"85 cycle", Aging, [](Config& c) { c.RelayBoard.Aging.CycleInterval = 249ms; },
     "relay_board.aging.cycle_interval must be at least 250ms"},
    {"86 lease twice", Aging, [](Config& c) { c.RelayBoard.Aging.LeaseTimeout = 2s; }, ""},
    {"86 lease short", Aging, [](Config& c) { c.RelayBoard.Aging.LeaseTimeout = 2s - 1ns; },
     "relay_board.aging.lease_timeout must be at least twice cycle_interval"},

    // Carrier.
    {"87 i2c", Carrier, [](Config& c) { c.Carrier.I2CDevice = "i2c-1"; },
     "carrier.i2c_device must be an absolute path"},
    {"88 eeprom", Carrier, [](Config& c) { c.Carrier.EEPROMAddress = 0; }, "carrier.eeprom_address must be non-zero"},
    {"89 watchdog address", Carrier, [](Config& c) { c.Carrier.Watchdog.Address = 0; },
     "carrier.watchdog.address must be non-zero"},
    {"90 refresh", Carrier, [](Config& c) { c.Carrier.Watchdog.RefreshInterval = 999ms; },
     "carrier.watchdog.refresh_interval must be at least 1s"},

    // Manufacturing test.
    {"91 profile", Factory, [](Config& c) { c.ManufacturingTest.Profile = "profile.yaml"; },
     "manufacturing_test.profile must be absolute when enabled"},
    {"92 state dir", Factory, [](Config& c) { c.ManufacturingTest.StateDir = " "; },
     "manufacturing_test.state_dir must be set when enabled"},
    {"93 commissioning", Factory, [](Config& c) { c.ManufacturingTest.CommissioningStatus.clear(); },
     "manufacturing_test.commissioning_status must be set when enabled"},
    {"94 mock mc300", Factory, [](Config& c) { c.MC300.Mode = "mock"; },
     "manufacturing_test requires relay_board, serial MC300, and NovaStar hardware enabled"},
    {"94 no relay board", Factory, [](Config& c) { c.RelayBoard.Enabled = false; },
     "manufacturing_test requires relay_board, serial MC300, and NovaStar hardware enabled"},

    // Order: the first broken rule wins.
    {"order id before level", Default, [](Config& c) {
       c.PylarID.clear();
       c.Log.Level = "x";
     }, "pylar_id must be set: it identifies this pylar to the platform"},
    {"order 39 before 40", Default, [](Config& c) { c.Host.ProcessNames = {"a", "A", "b/c"}; },
     "host.process_names entries must be executable basenames without surrounding whitespace"},
};

TEST(ValidateTest, Rules) {
  for (const auto& c : kCases) {
    Config cfg = c.base();
    c.mutate(cfg);
    auto got = Validate(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else if (got) {
      ADD_FAILURE() << c.name << ": passed, want " << c.want;
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ValidateTest, DefaultsAreFreshAndValid) {
  Config a = Default();
  a.RelayBoard.AudibleRelays.push_back(1);
  Config b = Default();
  EXPECT_EQ(b.RelayBoard.AudibleRelays, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(b.RelayBoard.ReservedRelays, (std::vector<std::int64_t>{2}));
  EXPECT_TRUE(Validate(b).has_value());
  EXPECT_EQ(b.MC300.ReadTimeout.D(), 100ms);
  EXPECT_EQ(b.Host.DiskWarnFreeBytes, 5368709120ULL);
  EXPECT_EQ(b.RelayBoard.Address, 0x55);
  EXPECT_EQ(b.Carrier.EEPROMAddress, 0x50);
}

TEST(ValidateTest, USBID) {
  struct Row {
    std::string_view value;
    bool ok;
  };
  const Row rows[] = {
      {"", true},       {"0x1A86", true}, {"1a86", true},   {"0X1a86", true}, {"f", true},
      {"0x", false},    {"12345", false}, {"0xg1", false},  {"-1", false},    {"0x12345", false},
      {" 1a8", false},
  };
  for (const auto& r : rows) {
    auto got = validateUSBID("mc300.usb_vid", r.value);
    EXPECT_EQ(got.has_value(), r.ok) << r.value;
  }
  EXPECT_EQ(validateUSBID("k", "0x").error().Message(), R"(k "0x" must be one to four hexadecimal digits)");
}

TEST(ValidateTest, Loopback) {
  struct Row {
    std::string_view listen;
    bool want;
  };
  const Row rows[] = {
      {"127.0.0.1:8730", true},
      {"localhost:9000", true},
      {"127.1.2.3:80", true},
      {"[::1]:8730", true},
      {"127.255.255.255:1", true},
      {"127.0.0.1:", true},  // the port is not looked at
      {"0.0.0.0:8730", false},
      {":8730", false},
      {"127.0.0.1", false},  // no port
      {"::1", false},        // the last ":" leaves ":" as the host
      {"10.0.0.1:80", false},
      {"[::]:8730", false},
      {"LOCALHOST:80", false},
      // Names that only look like loopback literals.
      {"127.evil.com:80", false},
      {"127.0.0.1.nip.io:80", false},
      {"127.1:80", false},
      {"127.0.0.01:80", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isLoopback(r.listen), r.want) << r.listen;
}

}  // namespace
}  // namespace pylar::config
