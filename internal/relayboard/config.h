// Settings of the relay-board client, filled by start-up from the
// relay_board section of the agent configuration.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/duration.h"

namespace pylar::relayboard {

struct Config {
  std::string Port{};  // device name, or "auto" to select by USB identity
  int Baud = 0;
  std::uint8_t Address = 0;  // configured Modbus address, 1 to 255
  base::Duration Timeout{};  // time allowed for a reply, per attempt
  std::string USBVID{};
  std::string USBPID{};
  std::string USBSerial{};
};

}  // namespace pylar::relayboard
