/*
 * Opens a POSIX serial device in raw mode (8 data bits, no parity, one stop bit, no flow control)
 * and bounds each read and write by the line's timeout_ through ppoll rather than blocking in the
 * kernel. Open checks the baud rate before touching the device, then configures termios. Read
 * waits once and returns what one read yields, which is zero bytes on a time-out. Write keeps
 * going until every byte is out or a wait for room fails or times out, and returns the count
 * together with any error. A hang-up with no data reads as EndOfFile.
 */
#include "internal/relayboard/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace pylar::relayboard {
namespace {

// Only these eight rates map to termios speeds. Any other rate fails before the device is opened.
base::Result<speed_t> speedFor(int baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default:
      return base::Fail(base::Errorf("baud rate {} is not supported by this serial line", baud));
  }
}

// Waits until `fd` is ready for `events` or `timeout` passes: the ready
// events, 0 on time-out, or -1 with errno set.
int waitFor(int fd, short events, base::Duration timeout) {
  // A negative timeout becomes zero, so ppoll only checks readiness without waiting.
  if (timeout < base::Duration{0}) timeout = base::Duration{0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec ts{.tv_sec = static_cast<time_t>(secs.count()),
                    .tv_nsec = static_cast<long>((timeout - secs).count())};
  pollfd p{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    // After a signal the wait restarts with the same full timeout.
    if (rc < 0 && errno == EINTR) continue;
    // Returns 0 on a time-out and -1 on an error, with errno still set by ppoll.
    if (rc <= 0) return rc;
    return p.revents;
  }
}

}  // namespace

const base::Error& EndOfFile() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

base::Result<std::unique_ptr<SerialLine>> SerialLine::Open(const std::string& name, int baud) {
  auto speed = speedFor(baud);
  if (!speed) return base::Fail(speed.error());
  // O_NONBLOCK lets read and write return at once, leaving the waiting to ppoll. O_NOCTTY keeps
  // the device from becoming the controlling terminal.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno));
  // From here the object owns fd, so each failure return below closes it through the destructor.
  std::unique_ptr<SerialLine> line(new SerialLine(fd));

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return base::Fail(base::FromErrno(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  // CLOCAL ignores modem control lines, and CREAD enables the receiver.
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block in the kernel; poll decides how long to wait.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return base::Fail(base::FromErrno(errno));
  }
  return line;
}

SerialLine::~SerialLine() { ::close(fd_); }

base::Status SerialLine::DiscardInput() {
  if (::tcflush(fd_, TCIFLUSH) != 0) return base::Fail(base::FromErrno(errno));
  return {};
}

base::Result<std::size_t> SerialLine::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return std::size_t{0};
  const int ready = waitFor(fd_, POLLIN, timeout_);
  if (ready < 0) return base::Fail(base::FromErrno(errno));
  // A time-out yields zero bytes, not an error.
  if (ready == 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // A zero-byte read counts as end of file only when poll reported a hang-up.
      if (ready & POLLHUP) return base::Fail(EndOfFile());
      return std::size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return base::Fail(base::FromErrno(errno));
  }
}

WriteResult SerialLine::Write(std::span<const std::uint8_t> data) {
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
    // The output buffer is full, so wait up to the timeout for room. A time-out returns the
    // partial count with no error, leaving the short write for the caller to judge.
    const int ready = waitFor(fd_, POLLOUT, timeout_);
    if (ready < 0) return {.n = done, .err = base::FromErrno(errno)};
    if (ready == 0) return {.n = done};
    // An error or hang-up on the descriptor is reported as EIO.
    if (ready & (POLLERR | POLLHUP)) return {.n = done, .err = base::FromErrno(EIO)};
  }
  return {.n = done};
}

}  // namespace pylar::relayboard
