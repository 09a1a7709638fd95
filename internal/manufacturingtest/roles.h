// What the manufacturing test needs of the cabinet's devices and of the
// system. Start-up fills these roles with the device clients and the
// preflight adapters; tests fill them with scripted fakes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/manufacturingtest/status.h"
#include "internal/mc300/types.h"
#include "internal/novastar/readings.h"

namespace pylar::manufacturingtest {

// The MC300 controller with its manufacturing controls.
class MC300 {
 public:
  virtual ~MC300() = default;
  // Percent 1..100 on channel 0 drives the fans; 0 hands them back to
  // automatic control.
  virtual base::Status SetFanDebugSpeed(const base::Context& ctx, std::int32_t channel,
                                        std::int32_t percent) = 0;
  // Status false with manual true opens the heater relay, which cuts the
  // screens' power; status true with manual true closes it again.
  virtual base::Status SetHeaterRelay(const base::Context& ctx, bool status, bool manual) = 0;
  virtual base::Result<mc300::Status> Status(const base::Context& ctx) = 0;
  virtual base::Result<mc300::SystemInfo> SystemInfo(const base::Context& ctx) = 0;
};

class RelayBoard {
 public:
  virtual ~RelayBoard() = default;
  // Energises (true) or releases (false) the coil of relay 1..4; fails when
  // the board did not confirm it.
  virtual base::Status Set(const base::Context& ctx, int relay, bool on) = 0;
  // The four coil states, relay 1 first.
  virtual base::Result<std::array<bool, 4>> Status(const base::Context& ctx) = 0;
};

// One NovaStar sending card with the receiving cards behind it.
class Sending {
 public:
  virtual ~Sending() = default;
  virtual base::Result<novastar::AmbientLight> AmbientLight(const base::Context& ctx) = 0;
  virtual std::string ID() const = 0;
  // Succeeds only when the sending card and every receiving card answered.
  virtual base::Status Probe(const base::Context& ctx) = 0;
};

class Carrier {
 public:
  virtual ~Carrier() = default;
  // Empty when the EEPROM holds no serial yet.
  virtual base::Result<std::string> ReadSerial(const base::Context& ctx) = 0;
  virtual base::Result<std::uint8_t> ReadWatchdogStatus(const base::Context& ctx) = 0;
  // Checks and writes eight digits.
  virtual base::Status ReplaceSerial(const base::Context& ctx, std::string_view serial) = 0;
};

// A camera preview writing frame files into a directory.
class Camera {
 public:
  virtual ~Camera() = default;
  // Starts the preview; the channel is closed when the preview ends, by Stop
  // or by the end of `ctx`. At most `keep` frames stay in `directory`.
  virtual base::Result<base::Receiver<std::string>> Start(const base::Context& ctx, const std::string& directory,
                                                          int keep) = 0;
  virtual base::Status Stop() = 0;
};

// Offered by a camera that remembers its last capture failure.
class CameraLastError {
 public:
  virtual ~CameraLastError() = default;
  virtual std::optional<base::Error> LastError() const = 0;
};

// What a preflight check measured, and its failure. Some checks return
// their values together with the failure.
struct CheckResult {
  StepValues Values;
  std::optional<base::Error> Err;

  bool Ok() const { return !Err.has_value(); }
};

// The preflight questions about the host, the network, the platform, the
// NovaStar hardware in the snapshot and the commissioning state.
class Preflight {
 public:
  virtual ~Preflight() = default;
  virtual CheckResult Commissioning(const base::Context& ctx, base::Duration timeout) = 0;
  virtual CheckResult Modules(const base::Context& ctx, int expected_sendings,
                              int modules_per_screen) = 0;
  virtual CheckResult Network(const base::Context& ctx) = 0;
  virtual CheckResult NovaStar(const base::Context& ctx, int expected_sendings,
                               int receiving_per_screen, int modules_per_screen) = 0;
  virtual CheckResult Platform(const base::Context& ctx) = 0;
  virtual CheckResult RPi(const base::Context& ctx) = 0;
};

}  // namespace pylar::manufacturingtest
