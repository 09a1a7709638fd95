// A serial line opened by device name (a serial adapter or a
// pseudo-terminal): raw mode, no flow control, reads that wait a bounded
// time, and a wake-up that ends a wait from another thread. The MC300
// transport, the NovaStar client and the relay-board exchanger all run on
// it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::serialline {

enum class Parity { kNone, kOdd, kEven };
enum class StopBits { kOne, kOnePointFive, kTwo };

// How the line is framed and how fast it runs.
struct Mode {
  int BaudRate = 0;
  int DataBits = 8;  // 5 to 8
  serialline::Parity Parity = Parity::kNone;
  serialline::StopBits StopBits = StopBits::kOne;

  friend bool operator==(const Mode&, const Mode&) = default;
};

inline constexpr base::Duration kDefaultReadTimeout = std::chrono::milliseconds(100);

struct OpenOptions {
  // false: only the speeds termios has a classic constant for (50 to
  // 4000000), anything else fails with "baud rate %d is not supported by
  // this serial line" rather than running at whatever the driver makes of
  // it. true: any positive speed (the NovaStar MCTRL600 runs at 1048576),
  // a speed of 0 or less failing with "invalid baud rate %d".
  bool AnySpeed = false;
  // How long a Read waits for the first byte, and a Write for room; must
  // be positive.
  base::Duration ReadTimeout = kDefaultReadTimeout;
};

// How many bytes a write moved, and why it stopped short, if it did. A
// short count without an error means the line took no more within one
// read time-out.
struct WriteResult {
  std::size_t n = 0;
  std::optional<base::Error> err{};
};

// "EOF": a read found the other end gone.
const base::Error& EndOfFile();
// "serial port shut down": every Read and Write after Shutdown.
const base::Error& ErrShutDown();

// An open line.
//
// Thread-safety: Read, Write, DiscardInput, SetReadTimeout and Close are
// called by one thread at a time. Shutdown may be called from any thread
// at any time except concurrently with Close, also while a Read or Write
// is waiting.
class Line {
 public:
  // Opens `name` with `mode`. Settings the line cannot take fail before
  // anything is opened, checked in this order: the speed (see
  // OpenOptions), 1.5 stop bits ("1.5 stop bits are not supported by this
  // serial line"), the data bits ("unsupported data bits %d"), the read
  // time-out ("read timeout must be positive"). Failures of the system
  // are the bare errno text ("no such file or directory", "inappropriate
  // ioctl for device" for a file that is not a terminal); the caller adds
  // the device name.
  static base::Result<std::unique_ptr<Line>> Open(const std::string& name, const Mode& mode,
                                                  const OpenOptions& opts = {});

  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Non-positive durations fail with "read timeout must be positive" and
  // leave the time-out as it was.
  base::Status SetReadTimeout(base::Duration d);
  // The bytes that have arrived, waiting up to the read time-out for the
  // first: 0 and no error when none came (or `buf` is empty), EndOfFile()
  // when the peer hung up.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);
  // Writes all of `data`, or reports how much went out. When the output
  // stays blocked for a whole read time-out the rest is left unwritten.
  WriteResult Write(std::span<const std::uint8_t> data);
  // Drops whatever input has arrived and not been read.
  base::Status DiscardInput();
  // Wakes a Read or Write in progress and makes it, and every later one,
  // fail at once with ErrShutDown(). The device stays open until Close.
  void Shutdown();
  // Releases the device and returns the result of closing it; a second
  // Close does nothing. Later calls fail with "bad file descriptor".
  base::Status Close();

 private:
  Line(int fd, int wake_fd, base::Duration read_timeout)
      : fd_(fd), wake_fd_(wake_fd), timeout_(read_timeout) {}
  // The line's ready events, 0 after the read time-out, or ErrShutDown()
  // when Shutdown woke the wait.
  base::Result<int> waitFor(short events);

  int fd_;
  const int wake_fd_;  // an eventfd that Shutdown makes readable
  base::Duration timeout_;
  std::atomic<bool> shut_{false};
};

}  // namespace pylar::serialline
