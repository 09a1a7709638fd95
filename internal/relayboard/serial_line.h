// A serial line opened with termios: raw mode, 8 data bits, no parity,
// 1 stop bit, no flow control. The relay board's exchanges need to discard
// waiting input before each request, which is why this line has its own
// small implementation with DiscardInput.
//
// Not safe for concurrent use; the relay-board client's lock serialises
// every exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::relayboard {

// A read that found the other end gone ("EOF").
const base::Error& EndOfFile();

struct WriteResult {
  std::size_t n = 0;                 // bytes that went out
  std::optional<base::Error> err{};  // why not all of them, when known
};

class SerialLine {
 public:
  // Opens `name` (a serial adapter or a pseudo-terminal) at `baud`. Fails
  // with the errno text ("no such file or directory"), or with "baud rate
  // %d is not supported by this serial line".
  static base::Result<std::unique_ptr<SerialLine>> Open(const std::string& name, int baud);

  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // How long Read waits for the first byte.
  void SetReadTimeout(base::Duration d) { timeout_ = d; }
  // Drops whatever input has arrived and not been read.
  base::Status DiscardInput();
  // The bytes that have arrived, waiting up to the read time-out for the
  // first: 0 when none came, EndOfFile() when the peer hung up.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Writes all of `data`, or reports how much went out. When the output
  // stays blocked for a whole read time-out the rest is left unwritten.
  WriteResult Write(std::span<const std::uint8_t> data);

 private:
  explicit SerialLine(int fd) : fd_(fd) {}
  int fd_;
  base::Duration timeout_ = std::chrono::milliseconds(50);
};

}  // namespace pylar::relayboard
