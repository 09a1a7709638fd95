// The carrier board's I2C bus on the Linux I2C character device
// (/dev/i2c-N). The slave address is selected (I2C_SLAVE) before every
// transfer, since another process may have selected another one.
//
// Thread-safe: one lock is held for a whole transfer, address selection
// included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/carrier/bus.h"

namespace pylar::carrier {

class LinuxBus final : public Bus {
 public:
  // Selects the slave address on `fd`; 0 or an errno.
  using SelectFunc = std::function<int(int fd, std::uint8_t address)>;

  // Opens `path` for reading and writing; the device stays open for the
  // life of the bus. Fails with "open <path>: <errno text>".
  static base::Result<std::unique_ptr<LinuxBus>> Open(const std::string& path);

  // Takes ownership of `fd`. `select` stands in for the I2C_SLAVE request,
  // for tests on descriptors that are not I2C devices.
  LinuxBus(int fd, std::string path, SelectFunc select);
  ~LinuxBus() override;
  LinuxBus(const LinuxBus&) = delete;
  LinuxBus& operator=(const LinuxBus&) = delete;

  // Errors: the context's error (before anything is selected), "select I2C
  // address 0x%02x: %w", the write's or read's own error unchanged, "short
  // I2C write: %d/%d", "short I2C prefix write: %d/%d", "short I2C read:
  // %d/%d".
  base::Status Write(const base::Context& ctx, std::uint8_t address,
                     std::span<const std::uint8_t> data) override;
  base::Status WriteRead(const base::Context& ctx, std::uint8_t address,
                         std::span<const std::uint8_t> data,
                         std::span<std::uint8_t> buf) override;

 private:
  // REQUIRES: mu_ held.
  base::Status begin(const base::Context& ctx, std::uint8_t address);

  std::mutex mu_;
  const int fd_;
  const std::string path_;
  const SelectFunc select_;
};

// The I2C_SLAVE request (0x0703).
int SelectI2cSlave(int fd, std::uint8_t address);

}  // namespace pylar::carrier
