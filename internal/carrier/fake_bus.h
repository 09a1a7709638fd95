// An in-memory carrier board for tests: an EEPROM with a one-byte word
// pointer (as 24Cxx parts have) and a watchdog that answers the status and
// refresh commands, with switches for failures. It checks the context the
// way the Linux bus does, so an ended context fails every transfer.
//
// Thread-safe. The transfer hook runs after each transfer, outside the
// bus's lock, so it may call back into the bus.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/carrier/bus.h"

namespace pylar::carrier {

class FakeBus final : public Bus {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Transfer {
    enum Kind { kWrite, kRead };
    Kind kind;
    std::uint8_t address;
    Bytes bytes;  // written, or read (also for a failed transfer: empty)
    bool ok;

    friend bool operator==(const Transfer&, const Transfer&) = default;
  };

  // A blank EEPROM (all 0xFF) and a watchdog whose status byte is 0.
  explicit FakeBus(std::uint8_t eeprom_address = 0x50, std::uint8_t watchdog_address = 0x55);

  base::Status Write(const base::Context& ctx, std::uint8_t address,
                     std::span<const std::uint8_t> data) override;
  base::Status WriteRead(const base::Context& ctx, std::uint8_t address,
                         std::span<const std::uint8_t> data,
                         std::span<std::uint8_t> buf) override;

  // The board.
  void SetEeprom(std::size_t offset, std::span<const std::uint8_t> bytes);
  Bytes Eeprom(std::size_t offset, std::size_t n) const;
  void SetWatchdogStatus(std::uint8_t status);
  int Refreshes() const;

  // Faults. A failed transfer changes nothing on the board.
  // The write of the data byte at EEPROM word `offset` fails (a bare
  // word-address write still works).
  void FailEepromWriteAt(std::uint8_t offset, base::Error err);
  // The next `count` EEPROM reads fail; -1 for all of them.
  void FailEepromReads(int count, base::Error err);
  // Every watchdog transfer fails; nullopt heals it.
  void FailWatchdog(std::optional<base::Error> err);
  void ClearFaults();

  void OnTransfer(std::function<void(const Transfer&)> hook);
  std::vector<Transfer> Transfers() const;
  void ClearTransfers();

 private:
  base::Status write(std::uint8_t address, std::span<const std::uint8_t> data);
  base::Status read(std::uint8_t address, std::span<std::uint8_t> buf);
  void notify(std::size_t from);

  const std::uint8_t eeprom_address_;
  const std::uint8_t watchdog_address_;
  mutable std::mutex mu_;
  std::array<std::uint8_t, 256> eeprom_{};
  std::uint8_t pointer_ = 0;
  std::uint8_t watchdog_status_ = 0;
  int refreshes_ = 0;
  std::optional<std::pair<std::uint8_t, base::Error>> write_fault_;
  int read_faults_ = 0;
  std::optional<base::Error> read_fault_;
  std::optional<base::Error> watchdog_fault_;
  std::function<void(const Transfer&)> hook_;
  std::vector<Transfer> transfers_;
};

}  // namespace pylar::carrier
