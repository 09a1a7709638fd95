#include "internal/serialline/line.h"

// termios2 (TCGETS2/TCSETS2 with BOTHER) sets any line speed; the classic
// <termios.h> interface cannot express 1048576 baud and must not be
// included alongside it.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pylar::serialline {
namespace {

struct SpeedCode {
  int baud;
  tcflag_t code;
};

constexpr SpeedCode kClassicSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// The CBAUD bits for `baud`: its classic constant where it has one (what
// cfsetspeed would set), otherwise BOTHER with the speed itself in
// c_ispeed and c_ospeed.
base::Result<tcflag_t> speedCode(int baud, bool any_speed) {
  for (const SpeedCode& s : kClassicSpeeds) {
    if (s.baud == baud) return s.code;
  }
  if (!any_speed) {
    return base::Fail(base::Errorf("baud rate {} is not supported by this serial line", baud));
  }
  if (baud <= 0) return base::Fail(base::Errorf("invalid baud rate {}", baud));
  return tcflag_t{BOTHER};
}

base::Result<tcflag_t> sizeCode(int data_bits) {
  switch (data_bits) {
    case 5:
      return tcflag_t{CS5};
    case 6:
      return tcflag_t{CS6};
    case 7:
      return tcflag_t{CS7};
    case 8:
      return tcflag_t{CS8};
    default:
      return base::Fail(base::Errorf("unsupported data bits {}", data_bits));
  }
}

base::Status configure(int fd, const Mode& mode, tcflag_t speed, tcflag_t size) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return base::Fail(base::FromErrno(errno));
  // Raw mode, as cfmakeraw would set it, plus no software flow control.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD |
                                        (CBAUD << IBSHIFT));
  tio.c_cflag |= size | CLOCAL | CREAD | speed;
  // BOTHER needs saying for the input side too; a classic code leaves the
  // input speed equal to the output speed.
  if (speed == BOTHER) tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_ispeed = static_cast<speed_t>(mode.BaudRate);
  tio.c_ospeed = static_cast<speed_t>(mode.BaudRate);
  if (mode.Parity != Parity::kNone) {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
  }
  if (mode.Parity == Parity::kOdd) tio.c_cflag |= PARODD;
  if (mode.StopBits == StopBits::kTwo) tio.c_cflag |= CSTOPB;
  // Reads never block in the kernel: poll decides how long to wait.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return base::Fail(base::FromErrno(errno));
  return {};
}

timespec toTimespec(base::Duration d) {
  if (d < base::Duration{0}) d = base::Duration{0};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {.tv_sec = static_cast<time_t>(secs.count()),
          .tv_nsec = static_cast<long>((d - secs).count())};
}

const base::Error& errReadTimeout() {
  static const base::Error e = base::Error::New("read timeout must be positive");
  return e;
}

}  // namespace

const base::Error& EndOfFile() {
  static const base::Error e = base::Error::New("EOF");
  return e;
}

const base::Error& ErrShutDown() {
  static const base::Error e = base::Error::New("serial port shut down");
  return e;
}

base::Result<std::unique_ptr<Line>> Line::Open(const std::string& name, const Mode& mode,
                                               const OpenOptions& opts) {
  auto speed = speedCode(mode.BaudRate, opts.AnySpeed);
  if (!speed) return base::Fail(speed.error());
  if (mode.StopBits == StopBits::kOnePointFive) {
    return base::Fail(base::Error::New("1.5 stop bits are not supported by this serial line"));
  }
  auto size = sizeCode(mode.DataBits);
  if (!size) return base::Fail(size.error());
  if (opts.ReadTimeout <= base::Duration{0}) return base::Fail(errReadTimeout());

  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return base::Fail(base::FromErrno(errno));
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    ::close(wake_fd);
    return base::Fail(base::FromErrno(err));
  }
  std::unique_ptr<Line> line(new Line(fd, wake_fd, opts.ReadTimeout));
  if (auto st = configure(fd, mode, *speed, *size); !st) return base::Fail(st.error());
  return line;
}

Line::~Line() {
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_fd_);
}

base::Status Line::SetReadTimeout(base::Duration d) {
  if (d <= base::Duration{0}) return base::Fail(errReadTimeout());
  timeout_ = d;
  return {};
}

base::Result<std::size_t> Line::Read(std::span<std::uint8_t> buf) {
  if (shut_.load()) return base::Fail(ErrShutDown());
  if (fd_ < 0) return base::Fail(base::FromErrno(EBADF));
  if (buf.empty()) return std::size_t{0};
  auto ready = waitFor(POLLIN);
  if (!ready) return base::Fail(ready.error());
  if (*ready == 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // Readable yet nothing to read: the other end hung up.
      if ((*ready & POLLHUP) != 0) return base::Fail(EndOfFile());
      return std::size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    // A line whose far end has just gone fails its reads with EIO until
    // the kernel finishes the hang-up, and then reads as empty: both are
    // the same hang-up.
    if (errno == EIO && (*ready & POLLHUP) != 0) return base::Fail(EndOfFile());
    return base::Fail(base::FromErrno(errno));
  }
}

WriteResult Line::Write(std::span<const std::uint8_t> data) {
  if (shut_.load()) return {.err = ErrShutDown()};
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
    // so that a stuck line shows as a short write instead of holding its
    // caller (and the caller's lock) for long.
    auto ready = waitFor(POLLOUT);
    if (!ready) return {.n = done, .err = ready.error()};
    if (*ready == 0) return {.n = done};
    if ((*ready & (POLLERR | POLLHUP)) != 0) return {.n = done, .err = base::FromErrno(EIO)};
  }
  return {.n = done};
}

base::Status Line::DiscardInput() {
  if (fd_ < 0) return base::Fail(base::FromErrno(EBADF));
  if (::ioctl(fd_, TCFLSH, TCIFLUSH) != 0) return base::Fail(base::FromErrno(errno));
  return {};
}

void Line::Shutdown() {
  shut_.store(true);
  const std::uint64_t one = 1;
  // The counter cannot overflow from one write per Shutdown; a failure
  // leaves the flag, which every later call looks at.
  (void)!::write(wake_fd_, &one, sizeof one);
}

base::Status Line::Close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::Fail(base::FromErrno(errno));
  return {};
}

base::Result<int> Line::waitFor(short events) {
  pollfd p[2] = {{.fd = fd_, .events = events, .revents = 0},
                 {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
  const timespec ts = toTimespec(timeout_);
  int rc = 0;
  do {
    rc = ::ppoll(p, 2, &ts, nullptr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return base::Fail(base::FromErrno(errno));
  if (shut_.load() || p[1].revents != 0) return base::Fail(ErrShutDown());
  if ((p[0].revents & POLLNVAL) != 0) return base::Fail(base::FromErrno(EBADF));
  return p[0].revents;
}

}  // namespace pylar::serialline
