// The MC300 byte stream over a serial line.
//
// The port is opened lazily, on the first Read or Write, and again after any
// failure; the device name is looked up afresh at every open (by name, or
// by USB vendor id, product id and serial number, the name breaking ties).
// After a failure no open is attempted until ReconnectDelay has passed;
// until then Read and Write fail at once with "serial reconnect deferred
// until <time>". The transport never retries by itself: the caller's next
// exchange is the retry.
//
// Thread-safety: Read, Write and Close each hold one lock for their whole
// run, the port I/O included, so a Close waits at most one ReadTimeout for
// a Read in progress.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/mc300/serial_port.h"
#include "internal/mc300/transport.h"
#include "internal/serialselect/serialselect.h"

namespace pylar::mc300 {

struct SerialOptions {
  // Device name; empty or "auto" (any case) means none.
  std::string Port{};
  std::string USBVID{};           // hexadecimal, optional "0x"; empty = any
  std::string USBPID{};           // same form; empty = any
  std::string USBSerialNumber{};  // compared without regard to case; empty = any
  int BaudRate = 0;
  int DataBits = 0;        // 5 to 8
  std::string Parity{};    // "none", "odd" or "even", exactly
  std::string StopBits{};  // "1", "1.5" or "2"
  // How long one port read waits for the first byte.
  base::Duration ReadTimeout{0};
  // Minimum time between a failure and the next open; <= 0 means 1 s.
  base::Duration ReconnectDelay{0};
  // Connect and disconnect lines; none means DefaultLogger().
  std::optional<base::Logger> Logger{};
};

using PortOpener = std::function<base::Result<std::unique_ptr<SerialPort>>(const std::string& name,
                                                                           const SerialMode& mode)>;

// The transport's seams to the platform.
struct SerialDeps {
  // The port list; empty means USB enumeration is unavailable.
  serialselect::Enumerator enumerate{};
  PortOpener open{};
  // The monotonic clock that measures the reconnect delay, so that a step
  // of the wall clock neither stretches nor skips it.
  std::function<std::chrono::steady_clock::time_point()> now{};
  // The wall clock, only to show when a deferral ends.
  std::function<base::Time()> wallNow{};
};

inline constexpr base::Duration kDefaultReconnectDelay = std::chrono::seconds(1);

class SerialTransport final : public Transport {
 public:
  // Use NewSerialTransport.
  SerialTransport(SerialOptions opts, SerialMode mode, SerialDeps deps);
  ~SerialTransport() override;

  // At most one read of the port. A port error drops the port and starts a
  // deferral; a read that saw nothing within ReadTimeout returns 0 bytes.
  IoResult Read(std::span<std::uint8_t> buf) override;
  // One write of all bytes; a partial write becomes ShortWrite. Any error
  // drops the port and starts a deferral.
  IoResult Write(std::span<const std::uint8_t> data) override;
  // Permanent. Closes the open port, if any, and returns its result; a
  // second Close returns no error.
  base::Status Close() override;

  const SerialOptions& options() const { return opts_; }

 private:
  base::Result<SerialPort*> openLocked();
  base::Result<std::string> resolveLocked() const;
  void dropLocked(std::string_view operation, const base::Error& cause);

  std::mutex mu_;
  SerialOptions opts_;
  SerialMode mode_;
  SerialDeps deps_;
  base::Logger log_;
  // Guarded by mu_.
  std::unique_ptr<SerialPort> port_;
  bool closed_ = false;
  bool everOpened_ = false;
  // No open before this moment of deps_.now; none when nothing is deferred.
  std::optional<std::chrono::steady_clock::time_point> nextAttempt_;
  std::string lastPortName_;
};

// Validates the options (first failure wins: baud rate, data bits, read
// timeout, parity, stop bits), fills the defaults and opens nothing. The
// seams are libserialport's USB-aware port list, the termios open, the
// monotonic clock and the wall clock.
base::Result<std::unique_ptr<SerialTransport>> NewSerialTransport(SerialOptions opts);
// The same with explicit seams, for tests. Empty `open`, `now` or `wallNow`
// take the production ones; an empty `enumerate` stays empty (no USB enumeration).
base::Result<std::unique_ptr<SerialTransport>> NewSerialTransportWith(SerialOptions opts,
                                                                      SerialDeps deps);

}  // namespace pylar::mc300
