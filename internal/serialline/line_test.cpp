/*
 * Exercises Line against a pseudo-terminal pair: each test opens the slave side through Line::Open
 * and plays the far end on the master. The kernel's view of the settings is read back through a
 * second descriptor on the slave. The master-side helpers wait a bounded time. readLine repeats
 * Line::Read, because each call returns only what has arrived within one read time-out. The cases
 * cover the mode as applied, open failures and the order they are checked in, byte transparency,
 * time-out, hang-up and close, input discard, short writes, and Shutdown waking a blocked write.
 */
#include "internal/serialline/line.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/testutil/bytes.h"
#include "internal/testutil/pty.h"
#include "internal/testutil/running.h"
#include "internal/testutil/thread_state.h"

namespace pylar::serialline {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;
using testutil::Hex;

class LineTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops each test before its body when no pty pair could be made, so no body
  // runs against an empty slave path.
  void SetUp() override { ASSERT_TRUE(pty_.Ok()) << pty_.Error(); }

  // The 20ms read time-out keeps every empty Read and the timed-out Write short. On a failed Open
  // the failure is recorded and a null pointer returned, which is why callers ASSERT on the
  // result.
  std::unique_ptr<Line> open(const Mode& mode = {.BaudRate = 115200},
                             const OpenOptions& opts = {.ReadTimeout = 20ms}) {
    auto line = Line::Open(pty_.SlavePath(), mode, opts);
    EXPECT_TRUE(line) << line.error().Message();
    return line ? std::move(*line) : nullptr;
  }

  // The line's settings as the kernel holds them.
  termios2 settings() {
    // A separate descriptor on the slave reads what the kernel holds for the terminal rather than
    // what Line asked for; closing it leaves the line's own descriptor open.
    termios2 tio{};
    const int fd = ::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, TCGETS2, &tio), 0);
    ::close(fd);
    return tio;
  }

  void sendFromPeer(const Bytes& b) {
    ASSERT_EQ(::write(pty_.Master(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }

  // Reads at most the bytes still missing, so it never takes more than n. It polls in 10ms steps
  // for up to two seconds and returns fewer bytes on timeout, which the caller's comparison then
  // exposes.
  Bytes readPeer(std::size_t n) {
    Bytes out;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      pollfd p{.fd = pty_.Master(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::uint8_t b[256];
      const ssize_t got = ::read(pty_.Master(), b, std::min(sizeof b, n - out.size()));
      if (got > 0) out.insert(out.end(), b, b + got);
    }
    return out;
  }

  // A Read that times out returns 0 and the loop tries again. Up to 100 reads of at most 64 bytes
  // with the 20ms time-out bound the wait to about two seconds.
  Bytes readLine(Line& line, std::size_t n) {
    Bytes got;
    for (int i = 0; i < 100 && got.size() < n; ++i) {
      std::uint8_t b[64];
      auto r = line.Read(b);
      EXPECT_TRUE(r) << r.error().Message();
      if (!r) break;
      got.insert(got.end(), b, b + *r);
    }
    return got;
  }

  testutil::PtyPair pty_;
};

TEST_F(LineTest, AppliesTheModeInRawModeWithoutFlowControl) {
  struct Case {
    Mode mode;
    bool any_speed;
    bool parity_check;  // INPCK
    bool odd;
    bool two_stop;
  };
  // A pseudo-terminal always reports CS8 without PARENB, whatever was
  // set, so the character size and the parity bit itself cannot be seen
  // here; their neighbours can.
  const Case cases[] = {
      {{.BaudRate = 115200}, false, false, false, false},
      {{.BaudRate = 1048576}, true, false, false, false},
      {{.BaudRate = 9600, .DataBits = 7, .Parity = Parity::kEven, .StopBits = StopBits::kTwo},
       false,
       true,
       false,
       true},
      {{.BaudRate = 4000000, .DataBits = 5, .Parity = Parity::kOdd}, false, true, true, false},
  };
  for (const Case& c : cases) {
    // Only AnySpeed is passed, so these lines run with the default read time-out. 1048576 needs
    // AnySpeed because it has no classic constant; 4000000 is the highest classic one.
    auto line = open(c.mode, {.AnySpeed = c.any_speed});
    ASSERT_TRUE(line);
    const termios2 tio = settings();
    const std::string what = std::to_string(c.mode.BaudRate);
    // Both speeds equal the requested rate whether Open chose a classic constant or BOTHER, since
    // configure writes c_ispeed and c_ospeed either way.
    EXPECT_EQ(tio.c_ospeed, static_cast<speed_t>(c.mode.BaudRate)) << what;
    EXPECT_EQ(tio.c_ispeed, static_cast<speed_t>(c.mode.BaudRate)) << what;
    // INPCK is set exactly when parity is not kNone, so it stands in for the PARENB bit the
    // pseudo-terminal hides.
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity_check) << what;
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.odd) << what;
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop) << what;
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u) << what;
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << what;
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u) << what;
    EXPECT_EQ(tio.c_oflag & OPOST, 0u) << what;
    EXPECT_TRUE(line->Close());
  }
}

TEST_F(LineTest, SettingsTheLineCannotTakeAndOpenFailures) {
  struct Case {
    std::string name;
    Mode mode;
    OpenOptions opts;
    std::string err;
  };
  const std::string pty = pty_.SlavePath();
  // Baud 0 without AnySpeed fails the classic-table lookup before the positive check, so it gets
  // the unsupported wording; with AnySpeed it reaches the invalid-rate check. /dev/null opens but
  // refuses TCGETS2, hence ENOTTY's text.
  const Case cases[] = {
      {pty, {.BaudRate = 12345}, {}, "baud rate 12345 is not supported by this serial line"},
      {pty, {.BaudRate = 1048576}, {}, "baud rate 1048576 is not supported by this serial line"},
      {pty, {.BaudRate = 0}, {}, "baud rate 0 is not supported by this serial line"},
      {pty, {.BaudRate = 0}, {.AnySpeed = true}, "invalid baud rate 0"},
      {pty, {.BaudRate = -9600}, {.AnySpeed = true}, "invalid baud rate -9600"},
      {pty,
       {.BaudRate = 115200, .StopBits = StopBits::kOnePointFive},
       {},
       "1.5 stop bits are not supported by this serial line"},
      {pty, {.BaudRate = 115200, .DataBits = 9}, {}, "unsupported data bits 9"},
      {pty, {.BaudRate = 115200}, {.ReadTimeout = 0ms}, "read timeout must be positive"},
      // The speed is looked at first.
      {pty,
       {.BaudRate = 1, .DataBits = 4, .StopBits = StopBits::kOnePointFive},
       {},
       "baud rate 1 is not supported by this serial line"},
      {"/dev/pylar-no-such-tty", {.BaudRate = 9600}, {}, "no such file or directory"},
      {"/dev/null", {.BaudRate = 9600}, {}, "inappropriate ioctl for device"},
  };
  for (const Case& c : cases) {
    auto line = Line::Open(c.name, c.mode, c.opts);
    ASSERT_FALSE(line) << c.err;
    EXPECT_EQ(line.error().Message(), c.err);
  }
}

TEST_F(LineTest, BytesPassUnchangedBothWays) {
  auto line = open();
  ASSERT_TRUE(line);
  // Line endings, interrupt, XON/XOFF, NUL and the high bit.
  const Bytes data = Hex("0d 0a 03 11 13 55 aa 00 ff 7f d5");
  // Raw mode is what lets these through: ICRNL would turn 0d into 0a, ISIG would take 03 as an
  // interrupt, and IXON would consume 11 and 13 as flow control.
  WriteResult w = line->Write(data);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, data.size());
  EXPECT_EQ(readPeer(data.size()), data);

  sendFromPeer(data);
  EXPECT_EQ(readLine(*line, data.size()), data);
}

TEST_F(LineTest, ReadTimeOutHangUpAndClose) {
  auto line = open();
  ASSERT_TRUE(line);
  std::uint8_t b[8];
  // With nothing sent, Read waits out the 20ms and returns 0 with no error; an empty span returns
  // 0 before any wait.
  auto n = line->Read(b);  // nothing sent
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);
  n = line->Read(std::span<std::uint8_t>());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // The two failed calls leave the 20ms in place; the 10ms then only shortens the hang-up read.
  EXPECT_FALSE(line->SetReadTimeout(0ms));
  EXPECT_EQ(line->SetReadTimeout(-1ms).error().Message(), "read timeout must be positive");
  EXPECT_TRUE(line->SetReadTimeout(10ms));

  // Once the master is gone the slave polls with POLLHUP. Read maps both an empty read and EIO
  // under POLLHUP to EndOfFile.
  pty_.Close();  // the far end goes away
  n = line->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(EndOfFile())) << n.error().Message();

  // The second Close succeeds because fd_ is already -1. Later calls fail with EBADF's text before
  // any wait.
  EXPECT_TRUE(line->Close());
  EXPECT_TRUE(line->Close());
  n = line->Read(b);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "bad file descriptor");
  const WriteResult w = line->Write(Hex("01"));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err->Message(), "bad file descriptor");
  EXPECT_FALSE(line->DiscardInput());
}

TEST_F(LineTest, DiscardInputDropsWhatHasArrived) {
  auto line = open();
  ASSERT_TRUE(line);
  sendFromPeer(Hex("01 02 03"));
  // Wait until the stale bytes are in the line's input queue.
  const int probe = ::open(pty_.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  pollfd p{.fd = probe, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 2000), 1);
  ::close(probe);

  ASSERT_TRUE(line->DiscardInput());
  sendFromPeer(Hex("04"));
  EXPECT_EQ(readLine(*line, 1), Hex("04"));
}

TEST_F(LineTest, AWriteTheLineDoesNotTakeEndsShortAfterOneReadTimeout) {
  auto line = open();
  ASSERT_TRUE(line);
  // Nobody reads the master: the queues fill up and stay full.
  const Bytes big(1 << 20, 0x55);
  // With the master unread, a mebibyte outgrows the pty buffers. Write fills them, waits one 20ms
  // time-out, sees no room, and returns the short count without an error.
  const WriteResult w = line->Write(big);
  EXPECT_FALSE(w.err) << w.err->Message();
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, big.size());
}

// The NovaStar port's tests wake a waiting read; here a write waits for
// room that never comes.
TEST_F(LineTest, ShutdownWakesAWaitingWriteAndStaysInForce) {
  // A 30s time-out means the write can only end within the 5s wait below through Shutdown, not
  // through the time-out.
  auto line = open({.BaudRate = 115200}, {.ReadTimeout = 30s});
  ASSERT_TRUE(line);
  Line* l = line.get();
  std::atomic<pid_t> writer{0};
  auto writing = std::async(std::launch::async, [l, &writer] {
    writer = testutil::ThisThread();
    return l->Write(Bytes(1 << 20, 0x55));
  });
  // Shut down only once the write is under way: the first bytes reach the
  // peer, and the writer waits for room that the rest cannot find in the
  // terminal's buffers.
  pollfd p{.fd = pty_.Master(), .events = POLLIN, .revents = 0};
  // The master turning readable shows the first bytes went out, which later makes w.n greater than
  // zero.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  // Waiting until the writer sleeps makes Shutdown land during the wait for room. If it landed
  // before Write began, Write would fail at once with nothing counted.
  EXPECT_TRUE(testutil::Eventually([&] { return testutil::ThreadSleeps(writer); }));
  // Shutdown sets the flag and makes the eventfd readable, which ends the ppoll in waitFor; Write
  // then reports ErrShutDown together with the bytes already written.
  line->Shutdown();
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  const WriteResult w = writing.get();
  ASSERT_TRUE(w.err);
  EXPECT_TRUE(w.err->Is(ErrShutDown())) << w.err->Message();
  EXPECT_EQ(w.err->Message(), "serial port shut down");
  EXPECT_GT(w.n, 0u) << "what went out before the wait is counted";

  std::uint8_t b[1];
  // The flag stays set, so a later Read fails before it touches the descriptor.
  auto n = line->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrShutDown()));
  EXPECT_TRUE(line->Close());
}

}  // namespace
}  // namespace pylar::serialline
