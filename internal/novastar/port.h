// The serial line to a sending card, and the serialline implementation
// that opens one by device name: 8 data bits, no parity, 1 stop bit, no flow
// control, raw mode, any line speed (the MCTRL600 runs at 1048576 baud,
// which has no classic termios constant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/novastar/reply_reader.h"
#include "internal/serialline/line.h"

namespace pylar::novastar {

inline constexpr base::Duration kPortReadTimeout = std::chrono::milliseconds(100);

// How many bytes a write moved, and why it stopped short, if it did. A
// short count without an error means the line took no more within one
// read time-out.
using WriteResult = serialline::WriteResult;

// An open port. Read (from ByteReader) waits up to the read time-out for
// the first byte and returns 0 bytes and no error when none came.
//
// Thread-safety: Read, Write and Close are called by one thread at a time.
// Shutdown may be called from any thread at any time except concurrently
// with Close, also while a Read or Write is waiting.
class Port : public ByteReader {
 public:
  virtual WriteResult Write(std::span<const std::uint8_t> data) = 0;
  // Wakes a Read or Write in progress and makes it, and every later one,
  // fail at once with ErrPortShutDown. The device stays open until Close.
  virtual void Shutdown() = 0;
  // Releases the device and returns the result of closing it.
  virtual base::Status Close() = 0;
};

// "serial port shut down": every Read and Write after Shutdown; the same
// sentinel as serialline::ErrShutDown().
const base::Error& ErrPortShutDown();

// Opens a port by device name at `baud`, with `read_timeout` for each
// read. The error is the bare cause ("no such file or directory"); the
// caller adds the device name.
using PortOpener = std::function<base::Result<std::unique_ptr<Port>>(
    const std::string& name, int baud, base::Duration read_timeout)>;

// The serialline implementation of PortOpener, for serial adapters and
// pseudo-terminals alike.
base::Result<std::unique_ptr<Port>> OpenPort(const std::string& name, int baud,
                                             base::Duration read_timeout);

}  // namespace pylar::novastar
