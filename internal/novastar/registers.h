// The registers the agent reads and writes, the requests that reach them,
// and how their reply payloads turn into reading records. Pure functions;
// the decoders leave ReadAt for the client to stamp.
//
// Module flash presence takes three steps: the trigger write starts the
// receiving card's check; after a wait the sixteen flash pages are read in
// order and their contents dropped (the card wants them read every time);
// then the status block says which modules are there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/novastar/codec.h"
#include "internal/novastar/readings.h"

namespace pylar::novastar {

inline constexpr std::uint32_t kRegBrightness = 0x02000001;
inline constexpr std::uint32_t kRegAmbientLight = 0x0200000F;
inline constexpr std::uint32_t kRegReceivingTelemetry = 0x0A000000;
inline constexpr std::uint32_t kRegModuleMonitoring = 0x0A100000;
inline constexpr std::uint32_t kRegModuleFlashTrigger = 0x01000074;
inline constexpr std::uint32_t kRegModuleFlashPage0 = 0x03002000;
inline constexpr std::uint32_t kRegModuleFlashStatus = 0x03003010;

inline constexpr std::uint16_t kBrightnessSize = 5;
inline constexpr std::uint16_t kAmbientLightSize = 2;
inline constexpr std::uint16_t kReceivingTelemetrySize = 66;
inline constexpr std::uint16_t kModuleMonitoringSize = 64;
inline constexpr std::uint16_t kModuleFlashPageSize = 256;
inline constexpr std::uint16_t kModuleFlashStatusSize = 16;
inline constexpr int kModuleFlashPages = 16;
inline constexpr std::uint8_t kModuleFlashTriggerValue = 0x04;

// Register of flash page `page` (0 to 15).
std::uint32_t ModuleFlashPageRegister(int page);

// Requests with serial number 0; the client fills it in. `output` and
// `board` address a receiving card.
Request BrightnessRequest(std::uint8_t output, std::uint16_t board);
Request SetGlobalBrightnessRequest(std::uint8_t output, std::uint16_t board, std::uint8_t value);
Request AmbientLightRequest();  // the sending card's own sensor
Request ReceivingTelemetryRequest(std::uint8_t output, std::uint16_t board);
Request ModuleMonitoringRequest(std::uint8_t output, std::uint16_t board);
Request ModuleFlashTriggerRequest(std::uint8_t output, std::uint16_t board);
Request ModuleFlashPageRequest(std::uint8_t output, std::uint16_t board, int page);
Request ModuleFlashStatusRequest(std::uint8_t output, std::uint16_t board);

// Each decoder checks the payload size first and fails with
// "<what> has/returned %d bytes, want %d" (received, wanted).
base::Result<Brightness> DecodeBrightness(std::span<const std::uint8_t> payload);
base::Result<AmbientLight> DecodeAmbientLight(std::span<const std::uint8_t> payload);
base::Result<ReceivingTelemetry> DecodeReceivingTelemetry(std::span<const std::uint8_t> payload,
                                                          std::uint8_t output, std::uint16_t board);
base::Result<ModuleMonitoring> DecodeModuleMonitoring(std::span<const std::uint8_t> payload,
                                                      std::uint8_t output, std::uint16_t board);
// A page's contents are not used; only its size is checked.
base::Status CheckModuleFlashPage(int page, std::span<const std::uint8_t> payload);
// Modules 1 to 4; Output, Board and ReadAt are left zero.
base::Result<ModuleFlashPresence> DecodeModuleFlashStatus(std::span<const std::uint8_t> payload);

}  // namespace pylar::novastar
