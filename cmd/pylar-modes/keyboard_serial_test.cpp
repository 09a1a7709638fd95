#include "cmd/pylar-modes/keyboard_serial.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/pylar-modes/devices_test_util.h"
#include "internal/testutil/running.h"
#include "internal/testutil/self_child.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/thread_limit.h"

namespace pylar::modes {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;

TEST(KeyboardSerialTest, DigitAndEnterKeys) {
  struct Case {
    std::uint16_t code;
    std::optional<char> digit;
  };
  const Case cases[] = {
      {2, '1'},  {10, '9'}, {11, '0'}, {79, '1'}, {80, '2'},          {81, '3'},
      {75, '4'}, {76, '5'}, {77, '6'}, {71, '7'}, {72, '8'},          {73, '9'},
      {82, '0'}, {1, {}},   {12, {}},  {28, {}},  {30 /* A */, {}},   {74, {}},
      {78, {}},  {83, {}},  {96, {}},  {0, {}},   {65535, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(digitOfKey(c.code), c.digit) << c.code;
  EXPECT_TRUE(isEnterKey(28));
  EXPECT_TRUE(isEnterKey(96));
  EXPECT_FALSE(isEnterKey(57));
}

TEST(KeyboardSerialTest, BufferKeepsTheLastEightAndEnterEmptiesIt) {
  serialInput in;
  for (char c : std::string("123456789")) in.add(c);
  EXPECT_EQ(in.enter(), std::make_pair(std::string("23456789"), true));
  EXPECT_EQ(in.digits(), "");
  for (char c : std::string("1234567")) in.add(c);
  EXPECT_EQ(in.enter(), std::make_pair(std::string(), false));
  // The next digits start a new serial.
  for (char c : std::string("87654321")) in.add(c);
  EXPECT_EQ(in.enter(), std::make_pair(std::string("87654321"), true));
}

// FIFOs stand in for the event devices; the test holds the writing end.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    stop();
    for (int fd : fds_) ::close(fd);
  }

  std::string makeDevice(const std::string& name) {
    std::string path = dir_.Join(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  // Opens the writing end without waiting for a reader.
  int plug(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  void unplug(int fd) {
    std::erase(fds_, fd);
    ::close(fd);
  }
  static void write_event(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    struct input_event ev {};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    ASSERT_EQ(::write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  }
  static void press(int fd, std::uint16_t code) {
    write_event(fd, EV_KEY, code, 1);
    write_event(fd, EV_SYN, 0, 0);
    write_event(fd, EV_KEY, code, 0);
  }
  static void type(int fd, const std::vector<std::uint16_t>& codes) {
    for (auto c : codes) press(fd, c);
  }

  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    keyboardCaptureOptions opts{.glob = dir_.Join("event*"), .rescan = 50ms};
    thread_ = std::thread([this, ctx = ctx, opts] {
      runKeyboardSerialCapture(
          ctx,
          [this](const std::string& s) {
            std::lock_guard lock(mu_);
            serials_.push_back(s);
          },
          lines_.log(), opts);
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }
  std::vector<std::string> serials() {
    std::lock_guard lock(mu_);
    return serials_;
  }

  testutil::TempDir dir_;
  testing::loggedLines lines_;
  std::vector<int> fds_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> serials_;
};

TEST_F(CaptureTest, SerialsFromTopRowAndKeypadWithRepeatsIgnored) {
  std::string kbd = makeDevice("event0");
  std::string pad = makeDevice("event1");
  int k = plug(kbd);
  int p = plug(pad);
  start();
  // 1 2 3 4 5 6 7 8 Enter on the top row.
  type(k, {2, 3, 4, 5, 6, 7, 8, 9, 28});
  ASSERT_TRUE(Eventually([&] { return serials().size() == 1; }));
  EXPECT_EQ(serials()[0], "12345678");
  EXPECT_TRUE(lines_.has("8-digit serial received from " + kbd + "\n"));

  // Keypad and top row mixed, a letter between digits, a held key that
  // auto-repeats, keypad Enter on the other device: 87654321.
  type(p, {72, 8});
  write_event(p, EV_KEY, 77, 1);  // keypad 6, held
  write_event(p, EV_KEY, 77, 2);
  write_event(p, EV_KEY, 77, 2);
  write_event(p, EV_KEY, 77, 0);
  type(k, {30});  // A: neither adds nor clears
  type(p, {6, 75, 4, 80, 79, 96});
  ASSERT_TRUE(Eventually([&] { return serials().size() == 2; }));
  EXPECT_EQ(serials()[1], "87654321");
  EXPECT_TRUE(lines_.has("8-digit serial received from " + pad + "\n"));

  // Nine digits: the last eight count. Seven: nothing, and the buffer is empty.
  type(k, {2, 3, 4, 5, 6, 7, 8, 9, 10, 28});
  type(k, {2, 3, 4, 5, 6, 7, 8, 28});
  type(k, {11, 11, 11, 11, 11, 11, 11, 2, 28});
  ASSERT_TRUE(Eventually([&] { return serials().size() == 4; }));
  EXPECT_EQ(serials()[2], "23456789");
  EXPECT_EQ(serials()[3], "00000001");
  EXPECT_EQ(lines_.count("8-digit serial received"), 4);
}

TEST_F(CaptureTest, DevicesThatGoAwayAreReadAgainWhenBack) {
  std::string path = makeDevice("event3");
  int fd = plug(path);
  start();
  // A first serial shows that the device is being read.
  type(fd, {3, 3, 3, 3, 3, 3, 3, 3, 28});
  ASSERT_TRUE(Eventually([&] { return serials().size() == 1; }));
  // An event cut short is a disconnection with an error.
  type(fd, {2, 3, 4});
  struct input_event ev {};
  ev.type = EV_KEY;
  ev.code = 5;
  ev.value = 1;
  ASSERT_EQ(::write(fd, &ev, sizeof ev / 2), static_cast<ssize_t>(sizeof ev / 2));
  unplug(fd);
  ASSERT_TRUE(Eventually([&] { return lines_.has("input device " + path + " disconnected: unexpected EOF\n"); }));

  // Plugged in again: read at a later scan; the buffer kept 1 2 3.
  fd = plug(path);
  type(fd, {5, 6, 7, 8, 9, 28});
  ASSERT_TRUE(Eventually([&] { return serials().size() == 2; }));
  EXPECT_EQ(serials()[1], "12345678");

  // A clean end of the stream logs nothing.
  unplug(fd);
  fd = plug(path);
  type(fd, {2, 2, 2, 2, 2, 2, 2, 2, 96});
  ASSERT_TRUE(Eventually([&] { return serials().size() == 3; }));
  EXPECT_EQ(serials()[2], "11111111");
  EXPECT_EQ(lines_.count("disconnected"), 1);
}

TEST_F(CaptureTest, DevicesAddedLaterAreFoundBesideOddFiles) {
  // An empty regular file is no device: it is passed over at every scan.
  {
    int f = ::open(dir_.Join("event0").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(f);
  }
  start();
  std::string later = makeDevice("event7");
  int fd = plug(later);
  type(fd, {2, 2, 2, 2, 3, 3, 3, 3, 28});
  ASSERT_TRUE(Eventually([&] { return serials().size() == 1; }));
  EXPECT_EQ(serials()[0], "11112222");
}

// The descriptors of this process that lead to `target`.
int openDescriptorsTo(const std::string& target) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == target) ++n;
  }
  return n;
}

// The harness of the refused-reader test: a capture over the devices of the
// glob in PYLAR_KEYBOARD_REFUSED_READER with no thread to spare at first,
// and room for the readers 200 ms later. Its exit status says what went
// wrong; 0 when the first device's serial came through in the end and no
// descriptor of either device stayed open.
constexpr rlim_t kHarnessThreads = 16;
const bool kRefusedReaderHarness = [] {
  const char* glob = std::getenv("PYLAR_KEYBOARD_REFUSED_READER");
  if (glob == nullptr) return false;
  base::LineLogger log(2);
  if (!testutil::LimitThreads(kHarnessThreads)) std::_Exit(2);
  const rlimit none{static_cast<rlim_t>(testing::threadsNow()), kHarnessThreads};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
  struct sigaction room {};
  room.sa_handler = [](int) {
    const rlimit some{kHarnessThreads, kHarnessThreads};
    (void)::setrlimit(RLIMIT_NPROC, &some);
  };
  ::sigaction(SIGALRM, &room, nullptr);
  itimerval later{};
  later.it_value.tv_usec = 200000;
  ::setitimer(ITIMER_REAL, &later, nullptr);
  auto made = base::WithCancel(base::Context::Background());
  std::string serial;
  runKeyboardSerialCapture(
      made.ctx,
      [&](const std::string& s) {
        serial = s;
        made.cancel();
      },
      log, {.glob = glob, .rescan = 10ms});
  if (serial != "12345678") std::_Exit(4);
  const std::string prefix = std::string(glob).substr(0, std::string(glob).size() - 1);
  std::_Exit(openDescriptorsTo(prefix + "1") == 0 && openDescriptorsTo(prefix + "2") == 0 ? 0 : 5);
}();

// A device whose reader the system refuses is closed again, logged once
// and tried at the next scans until it is read; nothing aborts.
TEST_F(CaptureTest, ARefusedReaderLeavesItsDeviceForALaterScan) {
  if (!testutil::CanLimitThreads()) GTEST_SKIP() << "needs root to run as a limited user";
  // The harness runs as a user of its own, which must open these.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string first = makeDevice("event1");
  const std::string second = makeDevice("event2");
  for (const auto& path : {first, second}) ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  type(plug(first), {2, 3, 4, 5, 6, 7, 8, 9, 28});
  plug(second);
  const auto harness =
      testutil::RunSelfChild({"PYLAR_KEYBOARD_REFUSED_READER=" + dir_.Join("event*")}, 20s);
  ASSERT_TRUE(harness.started) << harness.err;
  ASSERT_TRUE(harness.finished) << "the harness did not end: " << harness.err;
  const int status = harness.status;
  const std::string& err = harness.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << ": " << err;
  // Each refusal is logged once, however many scans met it.
  for (const auto& path : {first, second}) {
    const std::string refused =
        "input device " + path + " not read: start thread: resource temporarily unavailable\n";
    EXPECT_NE(err.find(refused), std::string::npos) << err;
    EXPECT_EQ(err.find(refused), err.rfind(refused)) << err;
  }
}

TEST_F(CaptureTest, OnlyDevicesAreRead) {
  // A regular file holding a whole serial, a link to one, and a link to a
  // character device that is no input device and never ends.
  auto keys = [](const std::vector<std::uint16_t>& codes) {
    std::string out;
    for (auto c : codes) {
      struct input_event ev {};
      ev.type = EV_KEY;
      ev.code = c;
      ev.value = 1;
      out.append(reinterpret_cast<const char*>(&ev), sizeof ev);
    }
    return out;
  };
  const std::string typed = keys({2, 3, 4, 5, 6, 7, 8, 9, 28});
  {
    std::ofstream(dir_.Join("event0"), std::ios::binary) << typed;
    std::ofstream(dir_.Join("held"), std::ios::binary) << typed;
  }
  ASSERT_EQ(::symlink(dir_.Join("held").c_str(), dir_.Join("event1").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir_.Join("event2").c_str()), 0);
  ASSERT_EQ(openDescriptorsTo("/dev/zero"), 0);
  std::string dev = makeDevice("event9");
  int fd = plug(dev);
  start();
  // Scans go in name order: this serial comes after the odd files were seen.
  type(fd, {10, 10, 10, 10, 10, 10, 10, 10, 28});
  ASSERT_TRUE(Eventually([&] { return serials().size() == 1; }));
  // A device that appears later shows that later scans ran too.
  int later = plug(makeDevice("event5"));
  type(later, {11, 11, 11, 11, 11, 11, 11, 11, 28});
  ASSERT_TRUE(Eventually([&] { return serials().size() == 2; }));
  EXPECT_EQ(serials(), (std::vector<std::string>{"99999999", "00000000"}));
  EXPECT_EQ(lines_.count("8-digit serial received"), 2);
  EXPECT_EQ(openDescriptorsTo("/dev/zero"), 0);
}

}  // namespace
}  // namespace pylar::modes
