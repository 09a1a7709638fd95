#include "internal/novastar/port.h"

// termios2 (TCGETS2/TCSETS2 with BOTHER) sets any line speed; the classic
// <termios.h> interface cannot express 1048576 baud and must not be
// included alongside it.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

namespace pylar::novastar {
namespace {

timespec toTimespec(base::Duration d) {
  if (d < base::Duration{0}) d = base::Duration{0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {.tv_sec = static_cast<time_t>(secs.count()),
          .tv_nsec = static_cast<long>((d - secs).count())};
}

base::Status configureLine(int fd, int baud) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return base::Fail(base::FromErrno(errno));
  // Raw mode, as cfmakeraw would set it, plus no software flow control.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD |
                                        (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  // Reads never block in the kernel: poll decides how long to wait.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return base::Fail(base::FromErrno(errno));
  return {};
}

const base::Error& endOfStream() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

class TermiosPort final : public Port {
 public:
  TermiosPort(int fd, int wake_fd, base::Duration read_timeout)
      : fd_(fd), wake_fd_(wake_fd), timeout_(read_timeout) {}
  ~TermiosPort() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(wake_fd_);
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (shut_.load()) return base::Fail(ErrPortShutDown());
    if (fd_ < 0) return base::Fail(base::FromErrno(EBADF));
    auto ready = waitFor(POLLIN);
    if (!ready) return base::Fail(ready.error());
    if (*ready == 0) return 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        // Readable yet nothing to read: the other end hung up.
        if ((*ready & POLLHUP) != 0) return base::Fail(endOfStream());
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return base::Fail(base::FromErrno(errno));
    }
  }

  WriteResult Write(std::span<const std::uint8_t> data) override {
    if (shut_.load()) return {.err = ErrPortShutDown()};
    if (fd_ < 0) return {.err = base::FromErrno(EBADF)};
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return {.n = done, .err = base::FromErrno(errno)};
      }
      // The output queue is full: wait for room at most one read time-out,
      // so a stuck line shows as a short write instead of hanging.
      auto ready = waitFor(POLLOUT);
      if (!ready) return {.n = done, .err = ready.error()};
      if (*ready == 0) return {.n = done};
      if ((*ready & (POLLERR | POLLHUP)) != 0) return {.n = done, .err = base::FromErrno(EIO)};
    }
    return {.n = done};
  }

  void Shutdown() override {
    shut_.store(true);
    const std::uint64_t one = 1;
    // The counter cannot overflow from one write per Shutdown; a failure
    // leaves the flag, which every later call looks at.
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  base::Status Close() override {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Fail(base::FromErrno(errno));
    return {};
  }

 private:
  // The port's ready events, 0 after the read time-out, or ErrPortShutDown
  // when Shutdown woke the wait.
  base::Result<int> waitFor(short events) {
    pollfd p[2] = {{.fd = fd_, .events = events, .revents = 0},
                   {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    const timespec ts = toTimespec(timeout_);
    int rc = 0;
    do {
      rc = ::ppoll(p, 2, &ts, nullptr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return base::Fail(base::FromErrno(errno));
    if (shut_.load() || p[1].revents != 0) return base::Fail(ErrPortShutDown());
    if ((p[0].revents & POLLNVAL) != 0) return base::Fail(base::FromErrno(EBADF));
    return p[0].revents;
  }

  int fd_;
  const int wake_fd_;
  const base::Duration timeout_;
  std::atomic<bool> shut_{false};
};

}  // namespace

const base::Error& ErrPortShutDown() {
  static const base::Error e = base::Error::New("serial port shut down");
  return e;
}

base::Result<std::unique_ptr<Port>> OpenPort(const std::string& name, int baud,
                                             base::Duration read_timeout) {
  if (baud <= 0) return base::Fail(base::Errorf("invalid baud rate {}", baud));
  if (read_timeout <= base::Duration{0}) {
    return base::Fail(base::Error::New("read timeout must be positive"));
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return base::Fail(base::FromErrno(errno));
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    ::close(wake_fd);
    return base::Fail(base::FromErrno(err));
  }
  auto port = std::make_unique<TermiosPort>(fd, wake_fd, read_timeout);
  if (auto st = configureLine(fd, baud); !st) return base::Fail(st.error());
  return std::unique_ptr<Port>(std::move(port));
}

}  // namespace pylar::novastar
