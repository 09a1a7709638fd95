// The seam between the carrier-board client and the I2C hardware. The
// Linux implementation is in linux_bus.h, an in-memory board with fault
// injection in fake_bus.h.
#pragma once

#include <cstdint>
#include <span>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pylar::carrier {

class Bus {
 public:
  virtual ~Bus() = default;
  // One plain write of `data` to the device at `address`.
  virtual base::Status Write(const base::Context& ctx, std::uint8_t address,
                             std::span<const std::uint8_t> data) = 0;
  // A plain write of `data` (skipped when empty), then a separate plain
  // read that fills `buf`: two bus transactions, not one combined transfer.
  virtual base::Status WriteRead(const base::Context& ctx, std::uint8_t address,
                                 std::span<const std::uint8_t> data,
                                 std::span<std::uint8_t> buf) = 0;
};

}  // namespace pylar::carrier
