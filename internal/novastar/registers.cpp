/*
 * Builds the register read and write requests for a sending card and its receiving cards, and
 * decodes their reply payloads into reading records. Each builder goes through readOf or writeOf,
 * which set neither Serial nor Destination. Each decoder first rejects a payload whose size
 * differs from the register's fixed size, then takes fields from fixed byte offsets, where bit 7
 * of a byte often serves as that reading's valid flag.
 */
#include "internal/novastar/registers.h"

namespace pylar::novastar {
namespace {

// Read request: Payload stays empty and Length is the number of bytes the register returns; device
// picks the sending or the receiving card.
Request readOf(std::uint8_t device, std::uint8_t output, std::uint16_t board, std::uint32_t reg,
               std::uint16_t length) {
  return Request{.DeviceType = device,
                 .Port = output,
                 .Board = board,
                 .Code = kCodeRead,
                 .Register = reg,
                 .Length = length};
}

// Writes always carry one byte to a receiving card; Length 1 matches the one-byte Payload, since a
// write frame's size follows from Length.
Request writeOf(std::uint8_t output, std::uint16_t board, std::uint32_t reg, std::uint8_t value) {
  return Request{.DeviceType = kDeviceReceivingCard,
                 .Port = output,
                 .Board = board,
                 .Code = kCodeWrite,
                 .Register = reg,
                 .Length = 1,
                 .Payload = {value}};
}

// Volts in tenths in the low seven bits; bit 7 marks the reading valid.
float tenthsOfVolt(std::uint8_t b) { return static_cast<float>(b & 0x7F) / 10.0f; }
// Bit 7 set marks the reading valid: 0xB3 gives 51 tenths, 5.1 V, valid, while 0x33 gives the same
// 5.1 V, not valid.
bool validBit(std::uint8_t b) { return (b & 0x80) != 0; }

}  // namespace

// Pages sit 0x100 apart from page 0: page 7 is 0x03002700 and page 15 is 0x03002F00.
std::uint32_t ModuleFlashPageRegister(int page) {
  return kRegModuleFlashPage0 + static_cast<std::uint32_t>(page) * 0x100;
}

Request BrightnessRequest(std::uint8_t output, std::uint16_t board) {
  return readOf(kDeviceReceivingCard, output, board, kRegBrightness, kBrightnessSize);
}

// Writes only the global byte, the first of the five-byte brightness block, at the same register
// the brightness read uses.
Request SetGlobalBrightnessRequest(std::uint8_t output, std::uint16_t board, std::uint8_t value) {
  return writeOf(output, board, kRegBrightness, value);
}

// Addressed to the sending card itself, so output and board are both 0.
Request AmbientLightRequest() {
  return readOf(kDeviceSendingCard, 0, 0, kRegAmbientLight, kAmbientLightSize);
}

Request ReceivingTelemetryRequest(std::uint8_t output, std::uint16_t board) {
  return readOf(kDeviceReceivingCard, output, board, kRegReceivingTelemetry,
                kReceivingTelemetrySize);
}

Request ModuleMonitoringRequest(std::uint8_t output, std::uint16_t board) {
  return readOf(kDeviceReceivingCard, output, board, kRegModuleMonitoring, kModuleMonitoringSize);
}

Request ModuleFlashTriggerRequest(std::uint8_t output, std::uint16_t board) {
  return writeOf(output, board, kRegModuleFlashTrigger, kModuleFlashTriggerValue);
}

// The page number only changes the register; every page read asks for kModuleFlashPageSize bytes.
Request ModuleFlashPageRequest(std::uint8_t output, std::uint16_t board, int page) {
  return readOf(kDeviceReceivingCard, output, board, ModuleFlashPageRegister(page),
                kModuleFlashPageSize);
}

Request ModuleFlashStatusRequest(std::uint8_t output, std::uint16_t board) {
  return readOf(kDeviceReceivingCard, output, board, kRegModuleFlashStatus,
                kModuleFlashStatusSize);
}

base::Result<Brightness> DecodeBrightness(std::span<const std::uint8_t> p) {
  if (p.size() != kBrightnessSize) {
    return base::Fail(
        base::Errorf("brightness response has {} bytes, want {}", p.size(), kBrightnessSize));
  }
  // Bytes map in order to Global, Red, Green, Blue and VirtualRed, with no valid flag.
  return Brightness{.Global = p[0], .Red = p[1], .Green = p[2], .Blue = p[3], .VirtualRed = p[4]};
}

base::Result<AmbientLight> DecodeAmbientLight(std::span<const std::uint8_t> p) {
  if (p.size() != kAmbientLightSize) {
    return base::Fail(
        base::Errorf("ambient light response has {} bytes, want {}", p.size(), kAmbientLightSize));
  }
  // The low byte plus the low seven bits of the second byte give a 15-bit value, and bit 7 of the
  // second byte is the valid flag. Example: 10 85 gives raw 0x0510, that is 1296, Lux 2592, valid.
  const auto raw = static_cast<std::uint16_t>(p[0] | ((p[1] & 0x7F) << 8));
  // Doubling stays within 16 bits because raw is at most 0x7FFF, which doubles to 65534.
  return AmbientLight{
      .Lux = static_cast<std::uint16_t>(raw * 2), .Raw = raw, .Valid = validBit(p[1])};
}

base::Result<ReceivingTelemetry> DecodeReceivingTelemetry(std::span<const std::uint8_t> p,
                                                          std::uint8_t output,
                                                          std::uint16_t board) {
  if (p.size() != kReceivingTelemetrySize) {
    return base::Fail(base::Errorf("receiving telemetry response has {} bytes, want {}", p.size(),
                                   kReceivingTelemetrySize));
  }
  // Byte 1: whole degrees in the upper seven bits, the sign in bit 0.
  float temperature = static_cast<float>(p[1] >> 1);
  // Example: byte 0x2B shifts to 21 with bit 0 set, so -21 degrees; 0x2A gives +21.
  if ((p[1] & 0x01) != 0) temperature = -temperature;
  // The temperature's valid flag is bit 7 of byte 0, while the voltage's is bit 7 of its own byte
  // 3; byte 2 and bytes 4 to 65 are ignored.
  return ReceivingTelemetry{.Output = output,
                            .Board = board,
                            .TemperatureC = temperature,
                            .TemperatureValid = validBit(p[0]),
                            .VoltageV = tenthsOfVolt(p[3]),
                            .VoltageValid = validBit(p[3])};
}

base::Result<ModuleMonitoring> DecodeModuleMonitoring(std::span<const std::uint8_t> p,
                                                      std::uint8_t output, std::uint16_t board) {
  if (p.size() != kModuleMonitoringSize) {
    return base::Fail(base::Errorf("module-monitoring response has {} bytes, want {}", p.size(),
                                   kModuleMonitoringSize));
  }
  ModuleMonitoring m;
  m.Output = output;
  m.Board = board;
  // Kept as sent, without interpretation.
  m.Marker = p[0];
  m.Modules.reserve(4);
  // Modules count from 1, so 8 + module walks bytes 9 to 12 for the first voltages and 12 + module
  // bytes 13 to 16 for the second; bytes 1 to 8 and from 17 on are never read.
  for (std::size_t module = 1; module <= 4; ++module) {
    const std::uint8_t v1 = p[8 + module];
    const std::uint8_t v2 = p[12 + module];
    m.Modules.push_back(ModuleVoltage{.Module = static_cast<std::uint8_t>(module),
                                      .Voltage1V = tenthsOfVolt(v1),
                                      .Voltage1Valid = validBit(v1),
                                      .Voltage2V = tenthsOfVolt(v2),
                                      .Voltage2Valid = validBit(v2)});
  }
  return m;
}

// The page contents are discarded; only a wrong size fails, and the message names the page.
base::Status CheckModuleFlashPage(int page, std::span<const std::uint8_t> p) {
  if (p.size() != kModuleFlashPageSize) {
    return base::Fail(base::Errorf("module flash page {} returned {} bytes, want {}", page,
                                   p.size(), kModuleFlashPageSize));
  }
  return {};
}

base::Result<ModuleFlashPresence> DecodeModuleFlashStatus(std::span<const std::uint8_t> p) {
  if (p.size() != kModuleFlashStatusSize) {
    return base::Fail(base::Errorf("module flash status returned {} bytes, want {}", p.size(),
                                   kModuleFlashStatusSize));
  }
  ModuleFlashPresence out;
  out.Modules.reserve(4);
  // Module i + 1 owns the four bytes from offset 4 * i; only the first of them decides the state,
  // while all four are kept in Raw.
  for (std::size_t i = 0; i < 4; ++i) {
    ModulePresence m{.Module = static_cast<std::uint8_t>(i + 1)};
    for (std::size_t k = 0; k < 4; ++k) m.Raw[k] = p[4 * i + k];
    // 3 means absent and 5 present; any other first byte, such as 0x00, gives unknown even when
    // later bytes hold 5.
    switch (m.Raw[0]) {
      case 3: m.State = ModulePresenceState::kAbsent; break;
      case 5: m.State = ModulePresenceState::kPresent; break;
      default: m.State = ModulePresenceState::kUnknown; break;
    }
    out.Modules.push_back(m);
  }
  return out;
}

}  // namespace pylar::novastar
