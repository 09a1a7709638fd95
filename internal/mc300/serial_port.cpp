#include "internal/mc300/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace pylar::mc300 {
namespace {

base::Result<speed_t> speedFor(int baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return base::Fail(base::Errorf("baud rate {} is not supported by this serial line", baud));
  }
}

timespec toTimespec(base::Duration d) {
  if (d < base::Duration{0}) d = base::Duration{0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {.tv_sec = static_cast<time_t>(secs.count()),
          .tv_nsec = static_cast<long>((d - secs).count())};
}

// Waits until `fd` is ready for `events` or `timeout` passes. Returns the
// ready events (0 on time-out) or -1 with errno set.
int waitFor(int fd, short events, base::Duration timeout) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  const timespec ts = toTimespec(timeout);
  for (;;) {
    const int rc = ppoll(&p, 1, &ts, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    return p.revents;
  }
}

class TermiosPort final : public SerialPort {
 public:
  explicit TermiosPort(int fd) : fd_(fd) {}
  ~TermiosPort() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Close() override {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Fail(base::FromErrno(errno));
    return {};
  }

  IoResult Read(std::span<std::uint8_t> buf) override {
    if (fd_ < 0) return {.err = base::FromErrno(EBADF)};
    const int ready = waitFor(fd_, POLLIN, timeout_);
    if (ready < 0) return {.err = base::FromErrno(errno)};
    if (ready == 0) return {};
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {.n = static_cast<std::size_t>(n)};
      if (n == 0) {
        // Readable yet nothing to read: the other end hung up.
        if (ready & POLLHUP) return {.err = EndOfStream()};
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return {.err = base::FromErrno(errno)};
    }
  }

  base::Status SetReadTimeout(base::Duration d) override {
    if (d <= base::Duration{0})
      return base::Fail(base::Error::New("read timeout must be positive"));
    timeout_ = d;
    return {};
  }

  IoResult Write(std::span<const std::uint8_t> data) override {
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
      // The output queue is full. Wait for room at most one read time-out,
      // so that a stuck line cannot hold the transport's lock for long;
      // what is left unwritten then shows as a short write.
      const int ready = waitFor(fd_, POLLOUT, timeout_);
      if (ready < 0) return {.n = done, .err = base::FromErrno(errno)};
      if (ready == 0) return {.n = done};
      if (ready & (POLLERR | POLLHUP)) return {.n = done, .err = base::FromErrno(EIO)};
    }
    return {.n = done};
  }

 private:
  int fd_;
  base::Duration timeout_ = std::chrono::milliseconds(100);
};

}  // namespace

base::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& name,
                                                         const SerialMode& mode) {
  auto speed = speedFor(mode.BaudRate);
  if (!speed) return base::Fail(speed.error());
  if (mode.StopBits == StopBits::kOnePointFive) {
    return base::Fail(base::Error::New("1.5 stop bits are not supported by this serial line"));
  }
  tcflag_t size = 0;
  switch (mode.DataBits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return base::Fail(base::Errorf("unsupported data bits {}", mode.DataBits));
  }

  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno));
  auto port = std::make_unique<TermiosPort>(fd);

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return base::Fail(base::FromErrno(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= size | CLOCAL | CREAD;
  if (mode.Parity != Parity::kNone) {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
  }
  if (mode.Parity == Parity::kOdd) tio.c_cflag |= PARODD;
  if (mode.StopBits == StopBits::kTwo) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block in the kernel: poll decides how long to wait.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return base::Fail(base::FromErrno(errno));
  }
  return std::unique_ptr<SerialPort>(std::move(port));
}

}  // namespace pylar::mc300
