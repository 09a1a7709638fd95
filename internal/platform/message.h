// The platform messages: one heartbeat, telemetry or event, numbered by the
// spool's sequence counter, and the records they carry.
//
// Encoding is compact JSON with the keys in the declared order of each
// record; members that are "written when present" are left out when absent.
// Lists of optional readings keep one position per sensor channel and write
// null where the reading is not valid. Time points are RFC 3339 with up to
// nine fractional digits in the local zone; 32-bit floats are written in
// their own shortest form.
//
// A value that is not a finite number is never written as a number: in a
// list it is null, as a single optional value it is left out, so every
// message can be written and reads back as itself.
//
// Messages are plain values; nothing in them is shared or changed after
// they are built.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time_format.h"

namespace pylar::platform {

// The kind of a message. Kept as text so that any stored kind reads back.
using Kind = std::string;
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kTelemetry = "telemetry";
inline constexpr std::string_view kEvent = "event";

// States of a message alert.
inline constexpr std::string_view kAlertOpen = "open";
inline constexpr std::string_view kAlertCleared = "cleared";

struct Alert {
  std::string Severity;  // "critical" or "warning" when open, "info" when cleared
  std::string Code;
  std::string Instance;
  std::string State;  // "open" or "cleared"
  std::string Message;

  friend bool operator==(const Alert&, const Alert&) = default;
};

struct LEDBrightness {
  base::Time ReadAt{};
  std::uint8_t Global = 0;
  std::uint8_t Red = 0;
  std::uint8_t Green = 0;
  std::uint8_t Blue = 0;
  std::uint8_t VirtualRed = 0;

  friend bool operator==(const LEDBrightness&, const LEDBrightness&) = default;
};

struct ModuleVoltageReading {
  std::uint8_t Module = 0;
  std::optional<float> Voltage1V;
  std::optional<float> Voltage2V;

  friend bool operator==(const ModuleVoltageReading&, const ModuleVoltageReading&) = default;
};

struct ModuleVoltageMonitoring {
  std::uint8_t Marker = 0;
  std::vector<ModuleVoltageReading> Modules;  // written as [] when empty

  friend bool operator==(const ModuleVoltageMonitoring&,
                         const ModuleVoltageMonitoring&) = default;
};

struct ReceivingCardReading {
  std::uint16_t Output = 0;
  std::uint16_t Board = 0;
  std::optional<float> TemperatureC;
  std::optional<float> VoltageV;
  bool Healthy = false;
  std::optional<ModuleVoltageMonitoring> ModuleVoltages;
  std::string ModuleVoltagesError;

  friend bool operator==(const ReceivingCardReading&, const ReceivingCardReading&) = default;
};

struct ReceivingCards {
  std::optional<std::int64_t> Expected;     // null when absent
  std::vector<ReceivingCardReading> Cards;  // written as [] when empty

  friend bool operator==(const ReceivingCards&, const ReceivingCards&) = default;
};

struct LEDModules {
  std::int64_t Total = 0;
  std::int64_t Healthy = 0;

  friend bool operator==(const LEDModules&, const LEDModules&) = default;
};

struct LEDControllerReadings {
  std::string ID;
  std::string Model;
  bool Required = false;
  bool Healthy = false;
  std::optional<base::Time> LastOKAt;
  std::string LastError;
  std::string USBSerial;
  std::optional<std::uint16_t> AmbientLightLux;
  std::optional<LEDBrightness> Brightness;
  std::optional<platform::ReceivingCards> ReceivingCards;
  std::optional<LEDModules> Modules;

  friend bool operator==(const LEDControllerReadings&, const LEDControllerReadings&) = default;
};

// The cabinet readings.
struct Readings {
  std::string Mode;
  bool Synthetic = false;  // written only when true
  bool Healthy = false;
  base::Time ReadAt{};
  std::optional<std::string> SerialNumber;  // null when absent
  std::vector<std::optional<float>> TemperatureC;
  std::vector<std::optional<float>> HumidityPct;
  std::vector<std::optional<float>> FanRPM;
  std::vector<std::optional<bool>> DoorOpen;
  std::vector<std::optional<float>> SmokeRaw;
  std::vector<std::optional<float>> RainRaw;
  std::vector<std::optional<bool>> GlassBroken;
  std::optional<bool> Vibration;
  std::optional<bool> RelayPowerClosed;
  std::optional<bool> RelayHeaterClosed;
  std::optional<float> PowerW;
  std::vector<LEDControllerReadings> LEDControllers;

  friend bool operator==(const Readings&, const Readings&) = default;
};

// The host computer and the agent process.
struct HostReadings {
  base::Time CollectedAt{};
  bool MonitoringHealthy = false;
  std::optional<std::int64_t> SystemUptimeSec;
  std::optional<double> SystemCPUPercent;
  std::optional<double> SystemLoad1;
  std::optional<double> SystemLoad5;
  std::optional<double> SystemLoad15;
  std::optional<double> CPUTemperatureC;
  std::optional<std::uint64_t> MemoryTotalBytes;
  std::optional<std::uint64_t> MemoryAvailableBytes;
  std::optional<double> MemoryUsedPercent;
  std::optional<std::uint64_t> SwapTotalBytes;
  std::optional<std::uint64_t> SwapFreeBytes;
  std::optional<double> SwapUsedPercent;
  std::string DiskPath;
  std::optional<std::uint64_t> DiskTotalBytes;
  std::optional<std::uint64_t> DiskFreeBytes;
  std::optional<double> DiskFreePercent;
  std::int64_t AgentUptimeSec = 0;
  std::uint64_t AgentHeapBytes = 0;
  std::uint64_t AgentMemoryBytes = 0;
  std::int64_t AgentTaskCount = 0;
  std::optional<double> AgentCPUTimeSec;
  std::optional<double> AgentCPUPercent;
  std::optional<std::int64_t> SpoolPending;
  std::optional<std::int64_t> SpoolMax;
  std::map<std::string, bool> Processes;  // written in ascending byte order of the keys
  std::map<std::string, std::string> Errors;

  friend bool operator==(const HostReadings&, const HostReadings&) = default;
};

struct Message {
  std::string PylarID;
  std::uint64_t Seq = 0;
  platform::Kind Kind;
  base::Time At{};
  std::string AgentVersion;
  std::optional<platform::Readings> Readings;
  std::optional<HostReadings> Host;
  std::vector<Alert> Alerts;  // written only when not empty

  friend bool operator==(const Message&, const Message&) = default;
};

// The message as a JSON document, keys in declared order.
base::json::Value MessageJSON(const Message& msg);

// The message as compact JSON without a trailing newline. Never fails: the
// writer turns anything that is not representable into null or leaves it out.
std::string EncodeMessage(const Message& msg);

// Reads a message back. Unknown members are ignored; a missing or null
// member leaves its field at its zero value; a member of the wrong type
// fails. A message written by EncodeMessage reads back equal to itself,
// and writing it again gives the same text.
base::Result<Message> DecodeMessage(std::string_view text);

}  // namespace pylar::platform
