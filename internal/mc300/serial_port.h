// An open serial line, and the implementation on serialline that opens
// one by device name. Raw mode, no flow control.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/mc300/transport.h"
#include "internal/serialline/line.h"

namespace pylar::mc300 {

using Parity = serialline::Parity;
using StopBits = serialline::StopBits;
// Line settings, checked by NewSerialTransport.
using SerialMode = serialline::Mode;

// An open port. Not safe for concurrent use: the serial transport's lock
// serialises every call.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  virtual base::Status Close() = 0;
  // Waits up to the read time-out for the first byte; 0 bytes and no error
  // when none came.
  virtual IoResult Read(std::span<std::uint8_t> buf) = 0;
  virtual base::Status SetReadTimeout(base::Duration d) = 0;
  // Writes all bytes, or returns how many went out and why not.
  virtual IoResult Write(std::span<const std::uint8_t> data) = 0;
};

// Opens `name` (a terminal device: a serial adapter or a pseudo-terminal)
// in raw mode with `mode` and no flow control, at any positive speed.
// Settings the line cannot take (1.5 stop bits) fail here with a message
// that says so, rather than being replaced by something else.
base::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name,
                                                         const SerialMode& mode);

}  // namespace pylar::mc300
