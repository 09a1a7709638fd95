// The small interfaces through which the pollers reach the spool and the
// device clients. Implementations serialise their own exchanges, so one
// client may be shared by a poller and other users.
#pragma once

#include <array>
#include <cstdint>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/novastar/readings.h"

namespace pylar::core {

// The fill level of the platform spool.
class SpoolMeter {
 public:
  virtual ~SpoolMeter() = default;
  // The number of messages waiting.
  virtual base::Result<std::int64_t> Len() = 0;
};

// The relay board as its poller sees it.
class RelayBoardStatusClient {
 public:
  virtual ~RelayBoardStatusClient() = default;
  // Coil states of relays 1 to 4, true = energised.
  virtual base::Result<std::array<bool, 4>> Status(const base::Context& ctx) = 0;
};

// Optional role of a relay-board client, found with dynamic_cast: the
// Modbus address the board last answered on. It reads a remembered value
// without bus traffic, under the client's own lock. Callers read it before
// Store::Update, so that no client lock is ever taken under the store's.
class RelayBoardAddressReporter {
 public:
  virtual ~RelayBoardAddressReporter() = default;
  virtual std::uint8_t Address() = 0;
};

// One NovaStar sending card as the NovaStar poller sees it. Every operation
// takes a time limit instead of a context; output is the sending card's
// output, board the receiving card's position on it.
class NovaStarPollingClient {
 public:
  virtual ~NovaStarPollingClient() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<novastar::AmbientLight> ReadAmbientLight(base::Duration timeout) = 0;
  virtual base::Result<novastar::Brightness> ReadBrightness(base::Duration timeout) = 0;
  virtual base::Result<novastar::ModuleFlashPresence> ReadModuleFlashPresence(
      std::uint8_t output, std::uint16_t board, base::Duration timeout) = 0;
  virtual base::Result<novastar::ModuleMonitoring> ReadModuleMonitoring(
      std::uint8_t output, std::uint16_t board, base::Duration timeout) = 0;
  virtual base::Result<novastar::ReceivingTelemetry> ReadReceivingTelemetry(
      std::uint8_t output, std::uint16_t board, base::Duration timeout) = 0;
  virtual base::Status TriggerModuleFlashPresence(std::uint8_t output, std::uint16_t board,
                                                  base::Duration timeout) = 0;
};

}  // namespace pylar::core
