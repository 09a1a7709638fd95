// Client of the carrier board under the cabinet computer: the EEPROM that
// holds the cabinet's eight-digit serial number (word 0: eight ASCII
// digits, word 8: 0x00; a blank EEPROM holds 0xFF) and the hardware
// watchdog (command 0x04: status query, 0x05: refresh).
//
// Thread-safety: one lock per client, held for a whole operation; a serial
// write holds it across its nine byte writes, their pauses and the
// read-back. The bus's own lock is taken inside, never the other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/carrier/bus.h"

namespace pylar::carrier {

// The remembered outcome of the last EEPROM read.
struct RememberedSerial {
  std::string Serial{};  // after trimming, also when it broke the rule
  bool Known = false;    // an EEPROM read has completed, successfully or not
  std::string Error{};   // empty after a successful read

  friend bool operator==(const RememberedSerial&, const RememberedSerial&) = default;
};

// "carrier EEPROM contains invalid serial %q". ReadSerial fails with it and
// the text it found stays reachable through Serial().
class InvalidSerialError : public base::ErrorDetail {
 public:
  explicit InvalidSerialError(std::string serial) : serial_(std::move(serial)) {}
  const std::string& Serial() const { return serial_; }
  std::string Message() const override;

 private:
  std::string serial_;
};

// True for exactly eight ASCII digits.
bool ValidSerial(std::string_view serial);

// The time an EEPROM byte needs to be written before the next transfer.
inline constexpr base::Duration kEepromWritePause = std::chrono::milliseconds(10);

class Client {
 public:
  // Blocks for the given time; tests pass one that only records.
  using PauseFunc = std::function<void(base::Duration)>;

  Client(std::shared_ptr<Bus> bus, std::uint8_t eeprom, std::uint8_t watchdog, PauseFunc pause);

  // The serial number: empty with no error for a blank EEPROM. Errors:
  // "read carrier EEPROM: %w", or an InvalidSerialError. Every read is
  // remembered for SerialState, except one that failed with ctx ended.
  base::Result<std::string> ReadSerial(const base::Context& ctx);

  // The remembered result of the last read, without bus traffic. Waits
  // while a write is in progress.
  RememberedSerial SerialState();

  // Writes `serial` (rule checked first: "serial must be exactly eight
  // numeric ASCII characters", no traffic) and reads it back ("verify
  // carrier serial: %w", "verify carrier serial: read %q after writing %q").
  //
  // Once the first byte has gone out, the write runs to its end and is read
  // back whatever `ctx` does, and only then reports the context's error: a
  // write cut short would leave old and new digits mixed. After a failed
  // byte write ("write carrier EEPROM offset %d: %w") the rest is skipped
  // and the EEPROM is still read back; the remembered state then holds what
  // was read together with the write's error, so it never passes a mix of
  // old and new digits off as a valid serial.
  base::Status ReplaceSerial(const base::Context& ctx, std::string_view serial);

  // Writes `serial` only into a blank EEPROM: nothing when it already holds
  // `serial`, "carrier serial mismatch: EEPROM=%q requested=%q" when it
  // holds another one; a failed read is returned unchanged.
  base::Status EnsureSerial(const base::Context& ctx, std::string_view serial);

  // The watchdog's status byte ("read watchdog status: %w").
  base::Result<std::uint8_t> ReadWatchdogStatus(const base::Context& ctx);
  // "refresh watchdog: %w".
  base::Status RefreshWatchdog(const base::Context& ctx);

 private:
  // REQUIRES: mu_ held.
  base::Result<std::string> readSerial(const base::Context& ctx);
  base::Status writeSerial(const base::Context& ctx, std::string_view serial);
  void remember(std::string serial, std::string error);

  const std::shared_ptr<Bus> bus_;
  const std::uint8_t eeprom_;
  const std::uint8_t watchdog_;
  const PauseFunc pause_;
  std::mutex mu_;
  RememberedSerial state_;  // guarded by mu_
};

// Opens the I2C device for reading and writing; it stays open for the life
// of the process. Errors: "invalid carrier configuration" (empty path or a
// zero address), "open I2C device %s: %w".
base::Result<std::shared_ptr<Client>> New(const std::string& i2c_device, std::uint8_t eeprom,
                                          std::uint8_t watchdog);
// The same on another bus; `pause` defaults to sleeping.
base::Result<std::shared_ptr<Client>> NewWithBus(std::shared_ptr<Bus> bus, std::uint8_t eeprom,
                                                 std::uint8_t watchdog,
                                                 Client::PauseFunc pause = {});

}  // namespace pylar::carrier
