/*
 * Builds a serial-line Transport that opens its port only when Read or Write needs it and reopens
 * it after failures. NewSerialTransportWith validates the options into a SerialMode, fills the
 * defaults and constructs the transport without touching any device. Each Read or Write takes mu_
 * and calls openLocked. openLocked applies the reconnect deferral, resolves the device name
 * through resolveLocked, then opens and configures the port. An I/O error goes through dropLocked,
 * which closes the port and sets nextAttempt_. Once Close sets closed_, openLocked refuses every
 * later call.
 */
#include "internal/mc300/serial_transport.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "internal/base/quote.h"
#include "internal/mc300/default_logger.h"

namespace pylar::mc300 {
namespace {

// Case is folded, so "AUTO", "Auto" and "" all count as no configured name; the port must then
// come from the USB selector, or resolution fails.
bool isAutoOrEmpty(std::string_view port) { return port.empty() || base::ToLower(port) == "auto"; }

// Checks run in a fixed order and the first failure is returned, so options with both bad data
// bits and bad parity report the data bits. Parity and stop bits are matched exactly, without case
// folding, so "Odd" is refused.
base::Result<SerialMode> validate(const SerialOptions& o) {
  if (o.BaudRate <= 0) return base::Fail(base::Error::New("serial baud rate must be positive"));
  if (o.DataBits < 5 || o.DataBits > 8) {
    return base::Fail(base::Error::New("serial data bits must be between 5 and 8"));
  }
  if (o.ReadTimeout <= base::Duration{0}) {
    return base::Fail(base::Error::New("serial read timeout must be positive"));
  }
  // Parity and StopBits are filled in below, and every branch that leaves one of them unset
  // returns an error instead.
  SerialMode mode{.BaudRate = o.BaudRate, .DataBits = o.DataBits};
  if (o.Parity == "none") {
    mode.Parity = Parity::kNone;
  } else if (o.Parity == "odd") {
    mode.Parity = Parity::kOdd;
  } else if (o.Parity == "even") {
    mode.Parity = Parity::kEven;
  } else {
    return base::Fail(base::Errorf("unsupported serial parity {}", base::Quote(o.Parity)));
  }
  if (o.StopBits == "1") {
    mode.StopBits = StopBits::kOne;
  } else if (o.StopBits == "1.5") {
    mode.StopBits = StopBits::kOnePointFive;
  } else if (o.StopBits == "2") {
    mode.StopBits = StopBits::kTwo;
  } else {
    return base::Fail(base::Errorf("unsupported serial stop bits {}", base::Quote(o.StopBits)));
  }
  return mode;
}

}  // namespace

// log_ is built from *opts_.Logger, which relies on opts_ being declared before log_ and on Logger
// holding a value, as the factory ensures.
SerialTransport::SerialTransport(SerialOptions opts, SerialMode mode, SerialDeps deps)
    : opts_(std::move(opts)), mode_(mode), deps_(std::move(deps)), log_(*opts_.Logger) {}

SerialTransport::~SerialTransport() {
  if (port_) (void)port_->Close();
}

// Runs at every open, so a device that comes back under a new name is found. Any non-empty USB
// field makes enumeration decide, and Port then only breaks ties. Example: Port "/dev/ttyACM9"
// with the single match "/dev/ttyUSB3" yields "/dev/ttyUSB3".
base::Result<std::string> SerialTransport::resolveLocked() const {
  const SerialOptions& o = opts_;
  if (!o.USBVID.empty() || !o.USBPID.empty() || !o.USBSerialNumber.empty()) {
    if (!deps_.enumerate) {
      return base::Fail(base::Error::New("USB serial enumeration is unavailable"));
    }
    auto ports = deps_.enumerate();
    if (!ports) return base::Fail(ports.error().Wrap("enumerate serial ports"));
    std::vector<std::string> matches;
    for (const auto& p : *ports) {
      if (p.IsUSB && serialselect::USBIDMatches(o.USBVID, p.VID) &&
          serialselect::USBIDMatches(o.USBPID, p.PID) &&
          serialselect::SerialMatches(o.USBSerialNumber, p.SerialNumber)) {
        matches.push_back(p.Name);
      }
    }
    if (matches.empty()) {
      return base::Fail(base::Errorf("no USB serial port matches VID={} PID={} serial={}",
                                     base::Quote(o.USBVID), base::Quote(o.USBPID),
                                     base::Quote(o.USBSerialNumber)));
    }
    // A single match wins even when Port names some other device.
    if (matches.size() == 1) return matches.front();
    if (!isAutoOrEmpty(o.Port)) {
      // The tie-break ignores case but returns the enumerated spelling: "/DEV/TTYUSB0" picks
      // "/dev/ttyUSB0".
      const std::string want = base::ToLower(o.Port);
      for (const auto& name : matches) {
        if (base::ToLower(name) == want) return name;
      }
    }
    // A configured name that matches none of several candidates is reported as ambiguous too; the
    // candidates are listed in enumeration order.
    return base::Fail(
        base::Errorf("USB serial selector is ambiguous; matching ports: {} (configure usb_serial)",
                     fmt::join(matches, ", ")));
  }
  if (!isAutoOrEmpty(o.Port)) return o.Port;
  return base::Fail(
      base::Error::New("serial port is not configured and no USB selector was provided"));
}

// The caller must hold mu_. Returns the cached port if there is one. A failure in resolution, open
// or SetReadTimeout sets nextAttempt_ to now plus ReconnectDelay.
base::Result<SerialPort*> SerialTransport::openLocked() {
  if (closed_) return base::Fail(TransportClosed());
  if (port_) return port_.get();
  // A failed open defers the next one; a deferred attempt itself changes
  // nothing, so however often callers knock, the port is tried again as
  // soon as the delay has passed.
  const auto now = deps_.now();
  // Only a strict "now < nextAttempt_" defers, so a call made exactly at the deadline goes ahead.
  // Deferred calls leave nextAttempt_ unchanged.
  if (nextAttempt_ && now < *nextAttempt_) {
    // The wait is measured on the monotonic clock; the moment shown is
    // only derived from it.
    const base::Time until =
        deps_.wallNow() + std::chrono::duration_cast<base::Time::duration>(*nextAttempt_ - now);
    return base::Fail(
        base::Errorf("serial reconnect deferred until {}", base::FormatRFC3339Nano(until)));
  }
  auto name = resolveLocked();
  if (!name) {
    nextAttempt_ = now + opts_.ReconnectDelay;
    return base::Fail(name.error());
  }
  auto port = deps_.open(*name, mode_);
  if (!port) {
    nextAttempt_ = now + opts_.ReconnectDelay;
    return base::Fail(base::Wrapf(port.error(), "open serial port {}", *name));
  }
  // The new port is not in port_ yet, so it must be closed here or it would leak when it goes out
  // of scope.
  if (auto st = (*port)->SetReadTimeout(opts_.ReadTimeout); !st) {
    (void)(*port)->Close();
    nextAttempt_ = now + opts_.ReconnectDelay;
    return base::Fail(base::Wrapf(st.error(), "set serial read timeout on {}", *name));
  }
  // Logged before port_ and lastPortName_ change, so the reconnect line still carries the previous
  // port's name.
  if (everOpened_) {
    log_.Info("mc300 serial reconnected", {{"port", *name}, {"previous_port", lastPortName_}});
  } else {
    log_.Info("mc300 serial connected", {{"port", *name}});
  }
  port_ = std::move(*port);
  everOpened_ = true;
  lastPortName_ = *name;
  // Clearing the deferral lets the next drop start a fresh delay.
  nextAttempt_.reset();
  return port_.get();
}

void SerialTransport::dropLocked(std::string_view operation, const base::Error& cause) {
  if (port_) {
    (void)port_->Close();
    port_.reset();
  }
  // The delay counts from the drop, not from the original open.
  nextAttempt_ = deps_.now() + opts_.ReconnectDelay;
  log_.Warn("mc300 serial disconnected",
            {{"port", lastPortName_}, {"operation", operation}, {"err", cause}});
}

IoResult SerialTransport::Read(std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  auto port = openLocked();
  if (!port) return {.err = port.error()};
  // A read that returns 0 bytes without an error is a time-out and keeps the port open.
  IoResult r = (*port)->Read(buf);
  if (r.err) dropLocked("read", *r.err);
  return r;
}

IoResult SerialTransport::Write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  auto port = openLocked();
  if (!port) return {.err = port.error()};
  IoResult r = (*port)->Write(data);
  // r.n keeps the count actually written; only the error is added.
  if (!r.err && r.n < data.size()) r.err = ShortWrite();
  if (r.err) dropLocked("write", *r.err);
  return r;
}

// Returns only the port's own close status. Calls after the first do nothing and succeed.
base::Status SerialTransport::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (!port_) return {};
  auto st = port_->Close();
  port_.reset();
  return st;
}

base::Result<std::unique_ptr<SerialTransport>> NewSerialTransportWith(SerialOptions opts,
                                                                      SerialDeps deps) {
  auto mode = validate(opts);
  if (!mode) return base::Fail(mode.error());
  if (!opts.Logger) opts.Logger = DefaultLogger();
  // A zero or negative delay becomes kDefaultReconnectDelay.
  if (opts.ReconnectDelay <= base::Duration{0}) opts.ReconnectDelay = kDefaultReconnectDelay;
  if (!deps.open) deps.open = OpenSerialPort;
  // The reconnect delay is measured on steady_clock, so a step of the wall clock cannot move it.
  if (!deps.now) deps.now = [] { return std::chrono::steady_clock::now(); };
  if (!deps.wallNow) deps.wallNow = [] { return std::chrono::system_clock::now(); };
  return std::make_unique<SerialTransport>(std::move(opts), *mode, std::move(deps));
}

base::Result<std::unique_ptr<SerialTransport>> NewSerialTransport(SerialOptions opts) {
  // Only the enumerator is supplied here; NewSerialTransportWith fills in the production open, now
  // and wallNow.
  return NewSerialTransportWith(std::move(opts), SerialDeps{.enumerate = serialselect::ListPorts});
}

}  // namespace pylar::mc300
