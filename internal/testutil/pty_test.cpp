/*
 * Checks that a pty pair whose slave is held raw carries bytes both ways without change or echo,
 * and that closing the master shows on another slave descriptor as a hang-up.
 */
#include "internal/testutil/pty.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "internal/testutil/bytes.h"

namespace pylar::testutil {
namespace {

// Reads from `fd` until `n` bytes came or `ms` milliseconds passed in quiet.
Bytes drain(int fd, std::size_t n, int ms) {
  Bytes out;
  while (out.size() < n) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A time-out, a poll error or a wake-up without readable data ends the read with what came so
    // far, so a short result means the line stayed quiet for ms.
    if (::poll(&p, 1, ms) <= 0 || (p.revents & POLLIN) == 0) return out;
    std::uint8_t b[64];
    const ssize_t got = ::read(fd, b, sizeof b);
    if (got <= 0) return out;
    out.insert(out.end(), b, b + got);
  }
  return out;
}

TEST(PtyPairTest, HeldRawSlavePassesBytesUnchanged) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok()) << pty.Error();
  ASSERT_FALSE(pty.SlavePath().empty());
  ASSERT_TRUE(pty.HoldSlaveRaw()) << pty.Error();

  const int slave = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  const Bytes data = Hex("0d 0a 03 11 13 7f");
  ASSERT_EQ(::write(pty.Master(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(drain(slave, data.size(), 500), data);  // no CR translation, no signals
  // Any echo would come back on the master, so nothing arriving within 20 ms counts as no echo.
  EXPECT_EQ(drain(pty.Master(), 1, 20), Bytes{});   // no echo

  ASSERT_EQ(::write(slave, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(drain(pty.Master(), data.size(), 500), data);  // no CR LF added

  pty.Close();
  EXPECT_FALSE(pty.Ok());
  pollfd p{.fd = slave, .events = POLLIN, .revents = 0};
  // This slave descriptor is still open after Close; poll must wake with POLLHUP rather than time
  // out.
  ASSERT_EQ(::poll(&p, 1, 500), 1);
  EXPECT_NE(p.revents & POLLHUP, 0) << "the slave sees the far end go";
  ::close(slave);
}

}  // namespace
}  // namespace pylar::testutil
