/*
 * Talks to the carrier board's EEPROM and watchdog through a Bus. Each public method holds the
 * client's mutex for its whole run and calls private helpers that assume the lock is held. Serial
 * reads go through readSerial, which trims and checks the nine EEPROM bytes and records the
 * outcome in state_ for SerialState. Serial writes go byte by byte through writeSerial and always
 * end in a readSerial, so the remembered state follows what the EEPROM holds after any write
 * attempt. New and NewWithBus check the addresses and the bus before building a client.
 */
#include "internal/carrier/client.h"

#include <array>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/carrier/linux_bus.h"

namespace pylar::carrier {
namespace {

constexpr std::uint8_t kWatchdogStatus = 0x04;
constexpr std::uint8_t kWatchdogRefresh = 0x05;
// Used both as the size of the read buffer and as the count of single-byte writes, so a read and a
// write cover the same nine cells.
constexpr std::size_t kSerialBytes = 9;  // eight digits and the terminator

// Built once on first use and returned by reference, so every configuration failure from New and
// NewWithBus is the same Error object.
const base::Error& invalidConfiguration() {
  static const base::Error e = base::Error::New("invalid carrier configuration");
  return e;
}

}  // namespace

std::string InvalidSerialError::Message() const {
  return "carrier EEPROM contains invalid serial " + base::Quote(serial_);
}

bool ValidSerial(std::string_view serial) {
  if (serial.size() != 8) return false;
  for (char c : serial) {
    // Compares raw chars against '0' to '9', so any non-ASCII byte, such as part of a fullwidth
    // UTF-8 digit, fails whether char is signed or not.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Client::Client(std::shared_ptr<Bus> bus, std::uint8_t eeprom, std::uint8_t watchdog,
               PauseFunc pause)
    : bus_(std::move(bus)),
      eeprom_(eeprom),
      watchdog_(watchdog),
      pause_(pause ? std::move(pause) : PauseFunc([](base::Duration d) {
        std::this_thread::sleep_for(d);
      })) {}

void Client::remember(std::string serial, std::string error) {
  // Serial and Error are replaced together and Known is set on every call, so a stale error never
  // stays next to a newer serial.
  state_ = {.Serial = std::move(serial), .Known = true, .Error = std::move(error)};
}

base::Result<std::string> Client::readSerial(const base::Context& ctx) {
  // Writing word address 0 sets the EEPROM's read position, and then all nine bytes are read in a
  // second transaction.
  const std::uint8_t word = 0x00;
  std::array<std::uint8_t, kSerialBytes> buf{};
  if (auto st = bus_->WriteRead(ctx, eeprom_, std::span(&word, 1), buf); !st) {
    base::Error err = st.error().Wrap("read carrier EEPROM");
    // A read its caller gave up on says nothing about the EEPROM: what was
    // known stays known.
    if (!base::EndedBy(ctx, st.error())) remember("", err.Message());
    return base::Fail(err);
  }
  std::size_t n = buf.size();
  while (n > 0 && (buf[n - 1] == 0x00 || buf[n - 1] == 0xFF)) --n;
  std::string text(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  // Every byte was 0x00 or 0xFF. This counts as a blank EEPROM: an empty serial with no error.
  if (text.empty()) {
    remember("", "");
    return text;
  }
  if (!ValidSerial(text)) {
    base::Error err = base::Error::Make<InvalidSerialError>(text);
    // The invalid text is remembered as Serial alongside the error, so SerialState shows what the
    // EEPROM holds.
    remember(text, err.Message());
    return base::Fail(err);
  }
  remember(text, "");
  return text;
}

base::Status Client::writeSerial(const base::Context& ctx, std::string_view serial) {
  // Not started yet: leave the EEPROM as it is.
  if (ctx.Done()) return base::Fail(*ctx.Err());

  // From the first byte on, the caller's context no longer cuts the write
  // short (see ReplaceSerial); the transfers run on a context of their own.
  const base::Context whole = base::Context::Background();
  // Zero-filled, so offset 8 stays 0x00 and becomes the terminator. Both callers pass only serials
  // that pass ValidSerial, so the copy fills at most offsets 0 to 7.
  std::array<std::uint8_t, kSerialBytes> bytes{};
  std::copy(serial.begin(), serial.end(), bytes.begin());
  std::optional<base::Error> write_err;
  for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
    // Each transfer is a one-byte word address followed by one data byte. For offset 4 of
    // "12345678" that is {0x04, 0x35}.
    const std::uint8_t transfer[] = {static_cast<std::uint8_t>(offset), bytes[offset]};
    auto st = bus_->Write(whole, eeprom_, transfer);
    // Pause after a failed byte too: it may have started a write cycle.
    pause_(kEepromWritePause);
    if (!st) {
      // Stops at the first failed byte: the bytes before it are already new and the ones after it
      // still old.
      write_err = base::Wrapf(st.error(), "write carrier EEPROM offset {}", offset);
      break;
    }
  }

  // Read back even after a failed byte, and on the background context, so the failure is always
  // remembered and state_ shows the EEPROM as it now is.
  auto back = readSerial(whole);
  if (write_err) {
    // Keeps the read-back's Serial but puts the write failure in Error, so a partly written EEPROM
    // whose mixed digits pass ValidSerial is not remembered as valid. The write error also wins
    // over any read-back failure and over the caller's context.
    state_.Error = write_err->Message();
    return base::Fail(*write_err);
  }
  if (!back) return base::Fail(back.error().Wrap("verify carrier serial"));
  if (*back != serial) {
    return base::Fail(base::Errorf("verify carrier serial: read {} after writing {}",
                                   base::Quote(*back), base::Quote(serial)));
  }
  // Reached only after a complete, verified write: a context that ended meanwhile is reported now,
  // with the EEPROM already holding the new serial.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  return {};
}

base::Result<std::string> Client::ReadSerial(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return readSerial(ctx);
}

RememberedSerial Client::SerialState() {
  std::lock_guard lock(mu_);
  return state_;
}

base::Status Client::ReplaceSerial(const base::Context& ctx, std::string_view serial) {
  // Checked before taking the lock, so a bad serial neither waits for other operations nor touches
  // the bus.
  if (!ValidSerial(serial)) {
    return base::Fail(base::Error::New("serial must be exactly eight numeric ASCII characters"));
  }
  std::lock_guard lock(mu_);
  return writeSerial(ctx, serial);
}

base::Status Client::EnsureSerial(const base::Context& ctx, std::string_view serial) {
  if (!ValidSerial(serial)) {
    return base::Fail(base::Error::New("serial must be exactly eight numeric ASCII characters"));
  }
  std::lock_guard lock(mu_);
  // This read still runs on the caller's context. The lock stays held from this read through the
  // write, so no other call on this client can write the EEPROM between the blank check and the
  // write.
  auto current = readSerial(ctx);
  if (!current) return base::Fail(current.error());
  if (*current == serial) return {};
  if (!current->empty()) {
    return base::Fail(base::Errorf("carrier serial mismatch: EEPROM={} requested={}",
                                   base::Quote(*current), base::Quote(serial)));
  }
  return writeSerial(ctx, serial);
}

base::Result<std::uint8_t> Client::ReadWatchdogStatus(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const std::uint8_t cmd = kWatchdogStatus;
  std::uint8_t status = 0;
  if (auto st = bus_->WriteRead(ctx, watchdog_, std::span(&cmd, 1), std::span(&status, 1)); !st) {
    return base::Fail(st.error().Wrap("read watchdog status"));
  }
  return status;
}

base::Status Client::RefreshWatchdog(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const std::uint8_t cmd = kWatchdogRefresh;
  if (auto st = bus_->Write(ctx, watchdog_, std::span(&cmd, 1)); !st) {
    return base::Fail(st.error().Wrap("refresh watchdog"));
  }
  return {};
}

base::Result<std::shared_ptr<Client>> New(const std::string& i2c_device, std::uint8_t eeprom,
                                          std::uint8_t watchdog) {
  // A zero address counts as unset; all three checks run before any device is opened.
  if (i2c_device.empty() || eeprom == 0 || watchdog == 0) return base::Fail(invalidConfiguration());
  auto bus = LinuxBus::Open(i2c_device);
  if (!bus) return base::Fail(base::Wrapf(bus.error(), "open I2C device {}", i2c_device));
  // The opened LinuxBus becomes a shared_ptr<Bus> and passes through NewWithBus, which checks it
  // again.
  return NewWithBus(std::shared_ptr<Bus>(std::move(*bus)), eeprom, watchdog);
}

base::Result<std::shared_ptr<Client>> NewWithBus(std::shared_ptr<Bus> bus, std::uint8_t eeprom,
                                                 std::uint8_t watchdog, Client::PauseFunc pause) {
  if (!bus || eeprom == 0 || watchdog == 0) return base::Fail(invalidConfiguration());
  return std::make_shared<Client>(std::move(bus), eeprom, watchdog, std::move(pause));
}

}  // namespace pylar::carrier
