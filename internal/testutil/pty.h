// A pseudo-terminal pair for tests that drive a real serial line: the code
// under test opens SlavePath() as its device, the test plays the far end
// on Master().
//
// The line settings are read and written with the kernel's termios2
// interface (<asm/termbits.h>), as the serial line itself does, so a file
// that includes this header must not include <termios.h>.
#pragma once

#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pylar::testutil {

class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) {
      fail("posix_openpt");
      return;
    }
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      fail("grantpt");
      return;
    }
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) {
      fail("ptsname_r");
      return;
    }
    slave_path_ = name;
  }
  ~PtyPair() { Close(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // False when the pair could not be set up (Error() says why) or after
  // the master was closed.
  bool Ok() const { return master_ >= 0; }
  const std::string& Error() const { return error_; }
  int Master() const { return master_; }
  const std::string& SlavePath() const { return slave_path_; }

  // Keeps a descriptor of the slave open, in raw mode, until the master is
  // closed. Without it the kernel resets the line's settings, and drops
  // its buffered input, whenever the code under test closes its last
  // descriptor; raw from the start, nothing the far end writes is echoed
  // or translated before the code under test has configured the line.
  bool HoldSlaveRaw() {
    if (!Ok()) return false;
    held_slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (held_slave_ < 0) return fail("open slave");
    termios2 tio{};
    if (::ioctl(held_slave_, TCGETS2, &tio) != 0) return fail("TCGETS2");
    tio.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    if (::ioctl(held_slave_, TCSETS2, &tio) != 0) return fail("TCSETS2");
    return true;
  }

  // Bytes the far end wrote that wait in the slave's input queue, read
  // through the held slave; -1 without one. A write to the master reaches
  // that queue through a kernel worker, so a test that needs the bytes on
  // the line before it goes on waits for this count.
  int SlaveInputQueued() const {
    int n = 0;
    if (held_slave_ < 0 || ::ioctl(held_slave_, FIONREAD, &n) != 0) return -1;
    return n;
  }

  // The far end goes away: closes the master (the slave then reads as
  // hung up) and the held slave.
  void Close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    if (held_slave_ >= 0) ::close(held_slave_);
    held_slave_ = -1;
  }

 private:
  bool fail(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    Close();
    return false;
  }

  int master_ = -1;
  int held_slave_ = -1;
  std::string slave_path_;
  std::string error_;
};

}  // namespace pylar::testutil
