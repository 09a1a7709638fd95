// The agent's configuration tree: one record per section of the YAML file,
// the built-in all-mock defaults, loading and validation.
//
// The configuration is loaded once at start-up and is a plain value after
// that; start-up copies out what each component needs. Field names follow
// the file's sections so that a key and its field are easy to match.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::config {

// A span of time written in the duration notation (250ms, 1.5s, 1h30m, or
// 0 alone). A bare YAML number is read as its text, so 30 is refused (no
// unit) while 0 is zero.
class Duration {
 public:
  constexpr Duration() = default;
  // Implicit, so that code and tests can write `cfg.Host.Interval = 30s`.
  template <class Rep, class Period>
  constexpr Duration(const std::chrono::duration<Rep, Period>& d) : d_(d) {}

  constexpr base::Duration D() const { return d_; }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;

 private:
  base::Duration d_{0};
};

// The text type of mc300.mode: "mock", "serial" or "disabled".
using Mode = std::string;
inline constexpr std::string_view kModeMock = "mock";
inline constexpr std::string_view kModeSerial = "serial";
inline constexpr std::string_view kModeDisabled = "disabled";

struct LogConfig {
  std::string Level = "info";
  std::string Format = "text";

  bool operator==(const LogConfig&) const = default;
};

struct APIConfig {
  std::string Listen = "127.0.0.1:8730";

  bool operator==(const APIConfig&) const = default;
};

struct MC300Config {
  config::Mode Mode = "mock";
  std::string Port;
  std::string USBVID;
  std::string USBPID;
  std::string USBSerialNumber;
  std::int64_t Baud = 115200;
  std::int64_t DataBits = 8;
  std::string Parity = "none";
  std::string StopBits = "1";
  std::string FlowControl = "none";
  std::int32_t Address = 0;
  Duration ReadTimeout = std::chrono::milliseconds(100);
  Duration Timeout = std::chrono::seconds(2);
  Duration ReconnectDelay = std::chrono::seconds(1);

  bool operator==(const MC300Config&) const = default;
};

// Entries of lists have no defaults: a key missing in an entry is zero,
// false or empty.
struct NovaStarReceivingCardConfig {
  std::uint8_t Output = 0;
  std::uint16_t Board = 0;

  bool operator==(const NovaStarReceivingCardConfig&) const = default;
};

struct NovaStarControllerConfig {
  std::string ID;
  std::string Model;
  std::string Port;
  std::string USBVID;
  std::string USBPID;
  std::string USBSerial;
  std::int64_t USBOrdinal = 0;
  bool Required = false;
  std::uint8_t Output = 0;
  std::uint16_t Board = 0;
  // Absent is different from 0: absent means "not known", 0 means none.
  std::optional<std::int64_t> ReceivingExpected;
  std::vector<NovaStarReceivingCardConfig> ReceivingCards;

  bool operator==(const NovaStarControllerConfig&) const = default;
};

struct NovaStarConfig {
  bool Enabled = false;
  std::int64_t ExpectedControllers = 0;
  Duration Interval = std::chrono::seconds(10);
  Duration Timeout = std::chrono::seconds(3);
  Duration ModulePresenceInterval;
  std::vector<NovaStarControllerConfig> Controllers;

  bool operator==(const NovaStarConfig&) const = default;
};

struct HostConfig {
  bool Enabled = true;
  bool AlertsEnabled = true;
  Duration Interval = std::chrono::seconds(30);
  std::string DiskPath;
  std::uint64_t DiskWarnFreeBytes = 5368709120ULL;  // 5 GiB
  double DiskWarnFreePercent = 10;
  double SpoolWarnPercent = 80;
  std::uint64_t AgentMemoryWarnBytes = 536870912ULL;  // 512 MiB
  std::vector<std::string> ProcessNames;

  bool operator==(const HostConfig&) const = default;
};

struct PollConfig {
  Duration Status = std::chrono::seconds(3);
  Duration Slow = std::chrono::seconds(60);
  bool PowerSupply = false;

  bool operator==(const PollConfig&) const = default;
};

struct MQTTConfig {
  std::string BrokerURL;
  std::string ClientID;
  std::string Username;
  std::string Password;
  std::string CAFile;
  std::string TopicRoot = "platform/v1/devices";
  Duration ACKTimeout = std::chrono::seconds(30);

  bool operator==(const MQTTConfig&) const = default;
};

// The one camera of the cabinet. Read also while remote operations are off
// (camera poller, camera reset, the manufacturing test's preview).
struct CameraConfig {
  bool Enabled = false;
  std::string ID = "front";
  std::string Device;
  std::int64_t Width = 1280;
  std::int64_t Height = 720;
  std::int64_t FrameRate = 25;
  std::int64_t WarmupFrames = 10;
  Duration Timeout = std::chrono::seconds(15);
  std::string FFmpegPath = "/usr/bin/ffmpeg";

  bool operator==(const CameraConfig&) const = default;
};

struct RemoteOperationsConfig {
  bool Enabled = false;
  std::string URL;
  Duration PollInterval = std::chrono::seconds(10);
  std::string ArtifactsDir = "remote-operations";
  CameraConfig Camera;

  bool operator==(const RemoteOperationsConfig&) const = default;
};

struct PlatformConfig {
  std::string Transport = "log";
  std::string URL;
  std::string DeviceID;
  std::string Token;  // secret
  std::string ProvisionURL;
  std::string BootstrapToken;  // secret
  std::string IdentityFile = "platform-identity.json";
  MQTTConfig MQTT;
  Duration Heartbeat = std::chrono::seconds(60);
  Duration Telemetry = std::chrono::seconds(60);
  Duration Flush = std::chrono::seconds(15);
  std::string SpoolDir = "spool";
  std::int64_t SpoolMax = 5000;
  std::int64_t BatchSize = 100;
  RemoteOperationsConfig RemoteOperations;

  bool operator==(const PlatformConfig&) const = default;
};

struct AgingRelayConfig {
  bool Enabled = false;
  std::int64_t PCRelay = 3;
  std::int64_t RouterRelay = 2;
  std::int64_t CycleRelay = 4;
  bool CutLEDPower = false;
  bool CoilOnCutsPower = true;
  Duration CycleInterval = std::chrono::seconds(1);
  Duration LeaseTimeout = std::chrono::seconds(4);

  bool operator==(const AgingRelayConfig&) const = default;
};

struct RelayBoardConfig {
  bool Enabled = false;
  Duration Interval = std::chrono::seconds(1);
  std::string Port;
  std::string USBVID;
  std::string USBPID;
  std::string USBSerial;
  std::int64_t Baud = 9600;
  std::uint8_t Address = 0x55;
  Duration Timeout = std::chrono::seconds(1);
  std::int64_t SendingPowerRelay = 1;
  bool CoilOnCutsSendingPower = true;
  std::vector<std::int64_t> AudibleRelays = {3, 4};
  std::vector<std::int64_t> ReservedRelays = {2};
  AgingRelayConfig Aging;

  bool operator==(const RelayBoardConfig&) const = default;
};

struct CarrierWatchdogConfig {
  bool Enabled = false;
  std::uint8_t Address = 0x55;
  Duration RefreshInterval = std::chrono::seconds(10);

  bool operator==(const CarrierWatchdogConfig&) const = default;
};

struct CarrierConfig {
  bool Enabled = false;
  std::string I2CDevice = "/dev/i2c-1";
  std::uint8_t EEPROMAddress = 0x50;
  CarrierWatchdogConfig Watchdog;

  bool operator==(const CarrierConfig&) const = default;
};

struct ManufacturingTestConfig {
  bool Enabled = false;
  std::string Profile = "/etc/pylar-agent/test-profile.yaml";
  std::string StateDir = "manufacturing-tests";
  std::string ControlToken;  // secret
  std::string CommissioningStatus = "/var/lib/pylar-commissioning/status.json";

  bool operator==(const ManufacturingTestConfig&) const = default;
};

struct Config {
  std::string PylarID = "pylar-dev";
  LogConfig Log;
  APIConfig API;
  MC300Config MC300;
  NovaStarConfig NovaStar;
  HostConfig Host;
  PollConfig Poll;
  PlatformConfig Platform;
  RelayBoardConfig RelayBoard;
  CarrierConfig Carrier;
  ManufacturingTestConfig ManufacturingTest;

  bool operator==(const Config&) const = default;
};

// The built-in configuration: a simulated MC300, host monitoring, the "log"
// transport, everything else off. It passes Validate.
Config Default();

// What Load found out besides the configuration.
struct LoadInfo {
  // The path was given but names no file; the defaults were used as they are.
  bool missing = false;
};

// Loads the configuration at `path` over the defaults and validates it.
// An empty path or a missing file gives Default() unvalidated (`info->missing`
// tells the second case apart so that start-up can warn). Failures:
// "read config <path>: <cause>", "parse config <path>: <cause>", or the first
// rule of Validate that breaks. Only the first YAML document is read; keys
// are matched strictly at every level. Nothing is logged here.
base::Result<Config> Load(const std::string& path, LoadInfo* info = nullptr);

// The first rule the configuration breaks, with the rule's message; nothing
// when all hold. Reads only.
base::Status Validate(const Config& cfg);

// The relay-board, carrier and manufacturing-test part of Validate.
base::Status validateManufacturingHardware(const Config& cfg);

// An empty value passes; otherwise one to four hexadecimal digits after an
// optional "0x" (any letter case).
base::Status validateUSBID(std::string_view key, std::string_view value);

// Whether a listen address "host:port" names the loopback interface.
bool isLoopback(std::string_view listen);

}  // namespace pylar::config
