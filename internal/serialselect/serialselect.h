// Serial-port selection: turns a configured port (a device name, or "auto"
// with a USB vendor id, product id, serial number and ordinal) into a device
// name. Callers resolve afresh every time they open their port, so an
// adapter that moved to another device name is still found.
//
// Everything here is a plain function without shared state, safe from any
// thread. The port list is reached through an Enumerator so tests can pass
// a fixed list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace pylar::serialselect {

// One serial port as the platform reports it. The USB fields are texts as
// the platform gives them (ids as four lower-case hexadecimal digits) and
// empty for ports that are not USB ports.
struct PortDetails {
  std::string Name{};
  bool IsUSB = false;
  std::string VID{};
  std::string PID{};
  std::string SerialNumber{};

  friend bool operator==(const PortDetails&, const PortDetails&) = default;
};

// Lists the serial ports with their details, in the platform's order.
using Enumerator = std::function<base::Result<std::vector<PortDetails>>()>;

// The platform's list, through libserialport.
base::Result<std::vector<PortDetails>> ListPorts();

struct Selector {
  // A device name, or "auto" (any letter case, surrounding blanks ignored)
  // to select by USB identity.
  std::string Port{};
  std::string VID{};     // hexadecimal, optional "0x", any case; empty = any
  std::string PID{};     // same form; empty = any
  std::string Serial{};  // compared without regard to case; empty = any
  // Position, from 0, among the matching ports: ports without a serial
  // number first (by device name), then by serial number.
  int Ordinal = 0;
};

// True when the selector's USB id `want` is empty or names the same id as
// `got`: both lower-cased and stripped of one leading "0x", then compared
// byte for byte (0x10C4 and 10c4 match; 10C4 and 010C4 do not).
bool USBIDMatches(std::string_view want, std::string_view got);

// True when `want` is empty or equals `got` without regard to letter case.
bool SerialMatches(std::string_view want, std::string_view got);

// The device name for `sel`. A Port other than "auto" is returned as it
// stands (blanks kept) without enumerating; "auto" enumerates through
// `enumerate`. Errors: "serial port is not configured", "automatic serial
// port requires a USB selector", "enumerate serial ports: %w", and
// "USB serial selector VID=%q PID=%q serial=%q ordinal=%d matched %d ports".
base::Result<std::string> Resolve(const Selector& sel, const Enumerator& enumerate);
// The same with the platform's port list.
base::Result<std::string> Resolve(const Selector& sel);

}  // namespace pylar::serialselect
