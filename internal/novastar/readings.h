// The readings a NovaStar sending card reports, as plain records. The
// snapshot, the API, the platform messages and the manufacturing test carry
// them unchanged. Every record is returned by value; ReadAt is the local
// time at which the reply was decoded, and a failed read yields a zero
// record.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pylar::novastar {

using TimePoint = std::chrono::system_clock::time_point;

struct Brightness {
  std::uint8_t Global = 0;  // 0 to 255
  std::uint8_t Red = 0;
  std::uint8_t Green = 0;
  std::uint8_t Blue = 0;
  std::uint8_t VirtualRed = 0;
  TimePoint ReadAt{};

  friend bool operator==(const Brightness&, const Brightness&) = default;
};

struct AmbientLight {
  std::uint16_t Lux = 0;  // twice Raw
  std::uint16_t Raw = 0;  // the sensor's 15-bit value
  bool Valid = false;
  TimePoint ReadAt{};

  friend bool operator==(const AmbientLight&, const AmbientLight&) = default;
};

// One receiving card's telemetry.
struct ReceivingTelemetry {
  std::uint8_t Output = 0;  // output port asked for
  std::uint16_t Board = 0;  // receiving-card index asked for
  float TemperatureC = 0;   // whole degrees Celsius
  bool TemperatureValid = false;
  float VoltageV = 0;  // volts, one decimal
  bool VoltageValid = false;
  TimePoint ReadAt{};

  friend bool operator==(const ReceivingTelemetry&, const ReceivingTelemetry&) = default;
};

struct ModuleVoltage {
  std::uint8_t Module = 0;  // 1 to 4
  float Voltage1V = 0;
  bool Voltage1Valid = false;
  float Voltage2V = 0;
  bool Voltage2Valid = false;

  friend bool operator==(const ModuleVoltage&, const ModuleVoltage&) = default;
};

// The LED modules behind one receiving card.
struct ModuleMonitoring {
  std::uint8_t Output = 0;
  std::uint16_t Board = 0;
  std::uint8_t Marker = 0;  // first byte of the monitoring block, as sent
  // Modules 1 to 4 in order after a successful read; empty in a zero record.
  std::vector<ModuleVoltage> Modules;
  TimePoint ReadAt{};

  friend bool operator==(const ModuleMonitoring&, const ModuleMonitoring&) = default;
};

enum class ModulePresenceState : std::uint8_t {
  kUnknown,
  kPresent,
  kAbsent,
};

// "present", "absent" or "unknown".
std::string_view ToString(ModulePresenceState state);

struct ModulePresence {
  std::uint8_t Module = 0;  // 1 to 4
  ModulePresenceState State = ModulePresenceState::kUnknown;
  std::array<std::uint8_t, 4> Raw{};  // as the card sent them

  // Raw as eight lower-case hexadecimal digits, first byte first.
  std::string RawHex() const;

  friend bool operator==(const ModulePresence&, const ModulePresence&) = default;
};

struct ModuleFlashPresence {
  std::uint8_t Output = 0;
  std::uint16_t Board = 0;
  // Modules 1 to 4 in order after a successful read; empty in a zero record.
  std::vector<ModulePresence> Modules;
  TimePoint ReadAt{};

  friend bool operator==(const ModuleFlashPresence&, const ModuleFlashPresence&) = default;
};

}  // namespace pylar::novastar

template <>
struct fmt::formatter<pylar::novastar::ModulePresenceState> : fmt::formatter<std::string_view> {
  auto format(pylar::novastar::ModulePresenceState s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(pylar::novastar::ToString(s), ctx);
  }
};
