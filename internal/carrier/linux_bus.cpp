/*
 * Drives an I2C bus through a Linux character device. Each transfer holds one mutex while it
 * checks the context, selects the slave address through the injected select function, and then
 * runs write(2), read(2) or both on the descriptor. Each step's failure becomes an error that
 * names the step, and a partial transfer is reported as short.
 */
#include "internal/carrier/linux_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace pylar::carrier {

int SelectI2cSlave(int fd, std::uint8_t address) {
  // Returns the errno rather than an error, so the caller decides how to word the message.
  if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) return errno;
  return 0;
}

base::Result<std::unique_ptr<LinuxBus>> LinuxBus::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathErrorFromErrno("open", path, errno));
  return std::make_unique<LinuxBus>(fd, path, SelectI2cSlave);
}

LinuxBus::LinuxBus(int fd, std::string path, SelectFunc select)
    : fd_(fd), path_(std::move(path)), select_(std::move(select)) {}

LinuxBus::~LinuxBus() { ::close(fd_); }

base::Status LinuxBus::begin(const base::Context& ctx, std::uint8_t address) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  // The wrapped error shows the address as two lowercase hex digits, e.g. 0x0a.
  if (const int code = select_(fd_, address); code != 0) {
    return base::Fail(base::Wrapf(base::FromErrno(code), "select I2C address 0x{:02x}", address));
  }
  return {};
}

namespace {

// One write(2) or read(2), retried only when a signal interrupted it.
template <class F>
ssize_t once(F f) {
  for (;;) {
    const ssize_t n = f();
    // Only EINTR loops; a partial count is returned as it is, and the caller reports it as a short
    // transfer.
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

base::Status LinuxBus::Write(const base::Context& ctx, std::uint8_t address,
                             std::span<const std::uint8_t> data) {
  // Held across address selection and the write, so another thread cannot select a different
  // address in between.
  std::lock_guard lock(mu_);
  if (auto st = begin(ctx, address); !st) return st;
  const ssize_t n = once([&] { return ::write(fd_, data.data(), data.size()); });
  if (n < 0) return base::Fail(base::PathErrorFromErrno("write", path_, errno));
  if (static_cast<std::size_t>(n) != data.size()) {
    return base::Fail(base::Errorf("short I2C write: {}/{}", n, data.size()));
  }
  return {};
}

base::Status LinuxBus::WriteRead(const base::Context& ctx, std::uint8_t address,
                                 std::span<const std::uint8_t> data,
                                 std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (auto st = begin(ctx, address); !st) return st;
  // With no prefix the transfer is a read alone, and no empty write is sent.
  if (!data.empty()) {
    const ssize_t n = once([&] { return ::write(fd_, data.data(), data.size()); });
    if (n < 0) return base::Fail(base::PathErrorFromErrno("write", path_, errno));
    if (static_cast<std::size_t>(n) != data.size()) {
      return base::Fail(base::Errorf("short I2C prefix write: {}/{}", n, data.size()));
    }
  }
  // A single read: getting fewer bytes than buf holds, e.g. 3 of 9, is an error and does not lead
  // to another read.
  const ssize_t n = once([&] { return ::read(fd_, buf.data(), buf.size()); });
  if (n < 0) return base::Fail(base::PathErrorFromErrno("read", path_, errno));
  if (static_cast<std::size_t>(n) != buf.size()) {
    return base::Fail(base::Errorf("short I2C read: {}/{}", n, buf.size()));
  }
  return {};
}

}  // namespace pylar::carrier
