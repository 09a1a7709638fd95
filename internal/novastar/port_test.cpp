/*
 * Exercises OpenPort against a pseudo-terminal: the line settings it applies, bytes passing
 * unchanged both ways, the empty read after a time-out, and shutdown of a blocked read. The
 * fixture opens the pty pair. Each test opens the slave path through OpenPort and drives the
 * master file descriptor directly.
 */
#include "internal/novastar/port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/novastar/test_util.h"
#include "internal/testutil/pty.h"
#include "internal/testutil/running.h"
#include "internal/testutil/thread_state.h"

namespace pylar::novastar {
namespace {

using testing::Bytes;
using namespace std::chrono_literals;

// A bare pseudo-terminal pair; the port under test opens the slave.
class PortPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok()) << pty_.Error();
    master_ = pty_.Master();
    path_ = pty_.SlavePath();
  }

  // Polls the master for up to 2 seconds and may return fewer than n bytes, so a missing write
  // fails the comparison instead of hanging.
  Bytes readMaster(std::size_t n) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      std::uint8_t b[256];
      const ssize_t got = ::read(master_, b, std::min(sizeof b, n - out.size()));
      if (got > 0) out.insert(out.end(), b, b + got);
    }
    return out;
  }

  testutil::PtyPair pty_;
  int master_ = -1;
  std::string path_;
};

TEST_F(PortPty, SetsAnyLineSpeedAndRawEightBitMode) {
  for (int baud : {115200, 1048576}) {
    auto port = OpenPort(path_, baud, 10ms);
    ASSERT_TRUE(port) << port.error().Message();
    // A second descriptor on the same slave reads back the settings the port applied; TCGETS2
    // reports exact speeds, including 1048576.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios2 tio{};
    ASSERT_EQ(::ioctl(fd, TCGETS2, &tio), 0);
    ::close(fd);
    EXPECT_EQ(tio.c_ospeed, static_cast<speed_t>(baud));
    EXPECT_EQ(tio.c_ispeed, static_cast<speed_t>(baud));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_TRUE((*port)->Close());
  }
}

TEST_F(PortPty, BytesPassUnchangedBothWays) {
  auto port = OpenPort(path_, 115200, 10ms);
  ASSERT_TRUE(port) << port.error().Message();
  // Line endings, interrupt, XON/XOFF and the frame headers.
  const Bytes data = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x55, 0xAA, 0x00, 0xFF, 0x7F};
  WriteResult w = (*port)->Write(data);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, data.size());
  EXPECT_EQ(readMaster(data.size()), data);

  ASSERT_EQ(::write(master_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  Bytes got;
  // A read may return 0 after its 10 ms time-out, or only part of the data, so it is retried up to
  // 100 times until every byte has arrived.
  for (int i = 0; i < 100 && got.size() < data.size(); ++i) {
    std::uint8_t b[32];
    auto n = (*port)->Read(b);
    ASSERT_TRUE(n) << n.error().Message();
    got.insert(got.end(), b, b + *n);
  }
  EXPECT_EQ(got, data);
}

TEST_F(PortPty, ReadReturnsNothingAfterTheReadTimeout) {
  auto port = OpenPort(path_, 115200, 20ms);
  ASSERT_TRUE(port);
  std::uint8_t b[4];
  auto n = (*port)->Read(b);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);
}

TEST_F(PortPty, ShutdownWakesAWaitingReadAndStaysInForce) {
  // A 30 s time-out makes sure the read is still waiting when Shutdown comes, so an ordinary
  // time-out cannot end it.
  auto opened = OpenPort(path_, 115200, 30s);
  ASSERT_TRUE(opened);
  Port* port = opened->get();
  std::atomic<pid_t> reader{0};
  auto reading = std::async(std::launch::async, [port, &reader] {
    reader = testutil::ThisThread();
    std::uint8_t b[4];
    return port->Read(b);
  });
  // Shut down once the read waits for data.
  EXPECT_TRUE(testutil::Eventually([&] { return reader != 0 && testutil::ThreadSleeps(reader); }));
  port->Shutdown();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto n = reading.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrPortShutDown()));
  EXPECT_EQ(n.error().Message(), "serial port shut down");

  // After Shutdown, a Write fails at once with zero bytes moved, a later Read fails too, and Close
  // still succeeds.
  const Bytes one = {1};
  WriteResult w = port->Write(one);
  ASSERT_TRUE(w.err);
  EXPECT_TRUE(w.err->Is(ErrPortShutDown()));
  EXPECT_EQ(w.n, 0u);
  std::uint8_t b[1];
  EXPECT_FALSE(port->Read(b));
  EXPECT_TRUE(port->Close());
}

TEST(Port, OpenFailuresAreBareCauses) {
  auto missing = OpenPort("/nonexistent/ttyNOVA", 115200, 10ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no such file or directory");

  // /dev/null opens but rejects terminal ioctls, so this failure comes from configuring the line.
  auto not_a_tty = OpenPort("/dev/null", 115200, 10ms);
  ASSERT_FALSE(not_a_tty);
  EXPECT_EQ(not_a_tty.error().Message(), "inappropriate ioctl for device");
}

}  // namespace
}  // namespace pylar::novastar
