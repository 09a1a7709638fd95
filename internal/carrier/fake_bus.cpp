/*
 * Simulates an I2C carrier board in memory with an EEPROM at one address and a watchdog at
 * another; any other address fails with ENXIO. Write and WriteRead check the context, then run the
 * private write and read under the mutex. These change the board and append one record per
 * transfer to the log. Once the lock is released, notify hands the new records to the hook. The
 * setters, fault switches and getters use the same mutex, so a test can arrange a scenario and
 * then inspect the EEPROM, the refresh count and the log.
 */
#include "internal/carrier/fake_bus.h"

#include <cerrno>

namespace pylar::carrier {
namespace {

// What the Linux driver reports when nothing acknowledges the address.
base::Error noDevice() { return base::FromErrno(ENXIO); }

}  // namespace

FakeBus::FakeBus(std::uint8_t eeprom_address, std::uint8_t watchdog_address)
    : eeprom_address_(eeprom_address), watchdog_address_(watchdog_address) {
  // Every word starts at 0xFF, so a word that a test never sets reads back as 0xFF.
  eeprom_.fill(0xFF);
}

base::Status FakeBus::Write(const base::Context& ctx, std::uint8_t address,
                            std::span<const std::uint8_t> data) {
  // An ended context fails before the lock is taken, so the transfer is neither applied nor
  // recorded and the hook is not called.
  if (ctx.Done()) return base::Fail(*ctx.Err());
  std::size_t from;
  base::Status st;
  {
    std::lock_guard lock(mu_);
    // Taken under the same lock as the appends, so notify passes on exactly the records this call
    // added.
    from = transfers_.size();
    st = write(address, data);
  }
  // Called after the lock is released, so the hook may call back into the bus.
  notify(from);
  return st;
}

base::Status FakeBus::WriteRead(const base::Context& ctx, std::uint8_t address,
                                std::span<const std::uint8_t> data,
                                std::span<std::uint8_t> buf) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  std::size_t from;
  base::Status st;
  {
    std::lock_guard lock(mu_);
    from = transfers_.size();
    // An empty prefix records only the read; a failed prefix write skips the read, so only that
    // write is recorded.
    if (!data.empty()) st = write(address, data);
    if (st) st = read(address, buf);
  }
  notify(from);
  return st;
}

base::Status FakeBus::write(std::uint8_t address, std::span<const std::uint8_t> data) {
  Transfer t{.kind = Transfer::kWrite, .address = address,
             .bytes = Bytes(data.begin(), data.end()), .ok = false};
  base::Status st;
  if (address == eeprom_address_) {
    // The fault matches the word address in data[0] and needs at least one data byte, so a bare
    // pointer write to that word still succeeds; on a match nothing is stored and the pointer is
    // not moved.
    if (write_fault_ && data.size() >= 2 && data[0] == write_fault_->first) {
      st = base::Fail(write_fault_->second);
    } else if (!data.empty()) {
      pointer_ = data[0];
      // The pointer is a uint8_t and the array holds 256 words, so a write past word 255 wraps:
      // {0xFF, 1, 2} stores 1 at word 255 and 2 at word 0.
      for (std::uint8_t b : data.subspan(1)) eeprom_[pointer_++] = b;
    }
  } else if (address == watchdog_address_) {
    if (watchdog_fault_) {
      st = base::Fail(*watchdog_fault_);
    } else if (data.size() == 1 && data[0] == 0x05) {
      ++refreshes_;
    }
  } else {
    st = base::Fail(noDevice());
  }
  t.ok = st.has_value();
  // Failed transfers are recorded too, with ok false and the bytes that were sent.
  transfers_.push_back(std::move(t));
  return st;
}

base::Status FakeBus::read(std::uint8_t address, std::span<std::uint8_t> buf) {
  Transfer t{.kind = Transfer::kRead, .address = address, .bytes = {}, .ok = false};
  base::Status st;
  if (address == eeprom_address_) {
    // A negative count is never decremented, so every EEPROM read fails; a positive count drops by
    // one per failed read until reads succeed again.
    if (read_fault_ && read_faults_ != 0) {
      if (read_faults_ > 0) --read_faults_;
      st = base::Fail(*read_fault_);
    } else {
      // Reads go on from wherever the last write or read left the pointer, and they wrap at 256
      // the same way writes do.
      for (std::uint8_t& b : buf) b = eeprom_[pointer_++];
    }
  } else if (address == watchdog_address_) {
    if (watchdog_fault_) {
      st = base::Fail(*watchdog_fault_);
    } else {
      for (std::uint8_t& b : buf) b = watchdog_status_;
    }
  } else {
    st = base::Fail(noDevice());
  }
  t.ok = st.has_value();
  if (t.ok) t.bytes.assign(buf.begin(), buf.end());
  transfers_.push_back(std::move(t));
  return st;
}

void FakeBus::notify(std::size_t from) {
  std::function<void(const Transfer&)> hook;
  std::vector<Transfer> done;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
    // The hook and the new records are copied under the lock, so the hook runs on a snapshot while
    // other threads go on using the bus.
    done.assign(transfers_.begin() + static_cast<std::ptrdiff_t>(from), transfers_.end());
  }
  if (!hook) return;
  for (const Transfer& t : done) hook(t);
}

void FakeBus::SetEeprom(std::size_t offset, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Offsets wrap modulo 256, so SetEeprom(255, {1, 2}) sets word 255 and then word 0.
  for (std::uint8_t b : bytes) eeprom_[offset++ % eeprom_.size()] = b;
}

FakeBus::Bytes FakeBus::Eeprom(std::size_t offset, std::size_t n) const {
  std::lock_guard lock(mu_);
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(eeprom_[(offset + i) % eeprom_.size()]);
  return out;
}

void FakeBus::SetWatchdogStatus(std::uint8_t status) {
  std::lock_guard lock(mu_);
  watchdog_status_ = status;
}

int FakeBus::Refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

void FakeBus::FailEepromWriteAt(std::uint8_t offset, base::Error err) {
  std::lock_guard lock(mu_);
  write_fault_.emplace(offset, std::move(err));
}

void FakeBus::FailEepromReads(int count, base::Error err) {
  std::lock_guard lock(mu_);
  read_faults_ = count;
  read_fault_ = std::move(err);
}

void FakeBus::FailWatchdog(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  watchdog_fault_ = std::move(err);
}

void FakeBus::ClearFaults() {
  std::lock_guard lock(mu_);
  write_fault_.reset();
  read_faults_ = 0;
  read_fault_.reset();
  watchdog_fault_.reset();
}

void FakeBus::OnTransfer(std::function<void(const Transfer&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<FakeBus::Transfer> FakeBus::Transfers() const {
  std::lock_guard lock(mu_);
  return transfers_;
}

void FakeBus::ClearTransfers() {
  std::lock_guard lock(mu_);
  transfers_.clear();
}

}  // namespace pylar::carrier
