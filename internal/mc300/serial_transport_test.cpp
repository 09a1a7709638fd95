/*
 * Tests the serial transport against scripted fakes and tests the termios opener on
 * pseudo-terminals. Rig builds a SerialDeps whose enumerator, opener and two clocks the test
 * controls; it counts enumerations and records each attempted open's name and mode. Every FakePort
 * a Rig hands out shares one FakePort::Shared, so a test scripts reads, writes and time-out errors
 * there and reads back close counts across reopens. Tests create a transport with Rig::Make, drive
 * Read and Write, move the clocks, and check results, opener records and log lines. The last group
 * runs OpenSerialPort and NewSerialTransport end to end on a PtyPair.
 */
#include "internal/mc300/serial_transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/testutil/pty.h"
#include "internal/testutil/running.h"

namespace pylar::mc300 {
namespace {

using serialselect::PortDetails;
using testutil::PtyPair;

// A port whose results a test scripts.
class FakePort : public SerialPort {
 public:
  // One scripted read: n bytes filled with 0xAA and, when err is non-empty, an error with that
  // message returned alongside them.
  struct ReadResult {
    std::size_t n = 0;
    std::string err{};  // empty: none
  };
  // Shared between the test and every FakePort opened from the same Rig, so scripting and counters
  // survive a reconnect. Reads are consumed from the front.
  struct Shared {
    std::deque<ReadResult> reads;  // empty: a read time-out
    // When set, every Write returns this result as it is; when empty, a write reports all bytes
    // written.
    std::optional<IoResult> write;
    std::optional<base::Error> setTimeoutErr;
    base::Duration timeout{0};
    // Counts Close calls over all ports that share this state.
    int closes = 0;
  };
  explicit FakePort(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Status Close() override {
    ++s_->closes;
    return {};
  }
  IoResult Read(std::span<std::uint8_t> buf) override {
    // An empty queue stands for a read time-out: zero bytes and no error, which the transport must
    // answer by keeping the port.
    if (s_->reads.empty()) return {};
    const ReadResult next = s_->reads.front();
    s_->reads.pop_front();
    // The fill is bounded by both n and the buffer, but the scripted n is reported even if it
    // exceeds the buffer.
    for (std::size_t i = 0; i < next.n && i < buf.size(); ++i) buf[i] = 0xAA;
    IoResult r{.n = next.n};
    if (!next.err.empty()) r.err = base::Error::New(next.err);
    return r;
  }
  base::Status SetReadTimeout(base::Duration d) override {
    // The requested time-out is recorded before the scripted error is checked, so a failing call
    // still shows what was asked.
    s_->timeout = d;
    if (s_->setTimeoutErr) return base::Fail(*s_->setTimeoutErr);
    return {};
  }
  IoResult Write(std::span<const std::uint8_t> data) override {
    if (s_->write) return *s_->write;
    return {.n = data.size()};
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Test-controlled seams. The two clocks start at different offsets and move together only through
// Advance.
struct Rig {
  // The monotonic clock, and the wall clock that only shows the moments.
  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  base::Time wall = base::Time{} + std::chrono::hours(500000);
  std::vector<PortDetails> ports;
  int enumerations = 0;
  std::vector<std::string> opened;  // names, in order
  std::vector<SerialMode> modes;
  std::optional<base::Error> openErr;
  std::shared_ptr<FakePort::Shared> port = std::make_shared<FakePort::Shared>();
  std::shared_ptr<base::MemoryLogWriter> logs = std::make_shared<base::MemoryLogWriter>();

  // The lambdas capture this, so the Rig must outlive every transport made from it. Passing false
  // leaves enumerate empty, which models a platform without USB listing.
  SerialDeps Deps(bool withEnumeration = true) {
    SerialDeps d;
    if (withEnumeration) {
      d.enumerate = [this] {
        ++enumerations;
        return base::Result<std::vector<PortDetails>>(ports);
      };
    }
    d.open = [this](const std::string& name,
                    const SerialMode& mode) -> base::Result<std::unique_ptr<SerialPort>> {
      // Name and mode are recorded before openErr is checked, so opened.size() counts every
      // attempted open, failed ones included.
      opened.push_back(name);
      modes.push_back(mode);
      if (openErr) return base::Fail(*openErr);
      // Each open returns a new FakePort over the same Shared.
      return std::make_unique<FakePort>(port);
    };
    d.now = [this] { return now; };
    d.wallNow = [this] { return wall; };
    return d;
  }

  // Time passes on both clocks.
  void Advance(base::Duration d) {
    // Both clocks move together here; changing wall directly models a step of the wall clock
    // alone.
    now += d;
    wall += d;
  }

  SerialOptions Options() {
    // A valid baseline: a named port, a 100 ms read time-out and a 5 s reconnect delay. Logs go
    // into logs for CountLogs.
    return {.Port = "/dev/ttyUSB0",
            .BaudRate = 115200,
            .DataBits = 8,
            .Parity = "none",
            .StopBits = "1",
            .ReadTimeout = std::chrono::milliseconds(100),
            .ReconnectDelay = std::chrono::seconds(5),
            .Logger = base::Logger(logs, {})};
  }

  std::unique_ptr<SerialTransport> Make(SerialOptions o, bool withEnumeration = true) {
    auto t = NewSerialTransportWith(std::move(o), Deps(withEnumeration));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(t) << t.error().Message();
    return std::move(*t);
  }

  int CountLogs(std::string_view msg) const {
    int n = 0;
    // Matching is by substring. "mc300 serial connected" does not occur inside "mc300 serial
    // reconnected", so the two counts stay apart.
    for (const auto& line : logs->Lines()) n += line.find(msg) != std::string::npos;
    return n;
  }
};

// Shared scratch buffer; it converts to the span that Read takes.
std::uint8_t buf[512];

// Each case starts from valid options and breaks one field. The last case breaks two fields to pin
// down which check comes first.
TEST(NewSerialTransportTest, Validation) {
  struct Case {
    const char* name;
    std::function<void(SerialOptions&)> change;
    std::string want;
  } cases[] = {
      {"baud", [](SerialOptions& o) { o.BaudRate = 0; }, "serial baud rate must be positive"},
      {"data bits low", [](SerialOptions& o) { o.DataBits = 4; },
       "serial data bits must be between 5 and 8"},
      {"data bits high", [](SerialOptions& o) { o.DataBits = 9; },
       "serial data bits must be between 5 and 8"},
      {"read timeout", [](SerialOptions& o) { o.ReadTimeout = base::Duration{0}; },
       "serial read timeout must be positive"},
      {"parity case", [](SerialOptions& o) { o.Parity = "Odd"; },
       "unsupported serial parity \"Odd\""},
      {"parity empty", [](SerialOptions& o) { o.Parity = ""; }, "unsupported serial parity \"\""},
      {"stop bits", [](SerialOptions& o) { o.StopBits = "3"; },
       "unsupported serial stop bits \"3\""},
      {"first failure wins",
       [](SerialOptions& o) {
         o.DataBits = 0;
         o.Parity = "x";
       },
       "serial data bits must be between 5 and 8"},
  };
  // One Rig serves all cases because construction opens nothing.
  Rig rig;
  for (const auto& c : cases) {
    SerialOptions o = rig.Options();
    c.change(o);
    auto t = NewSerialTransportWith(o, rig.Deps());
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().Message(), c.want) << c.name;
  }
}

TEST(NewSerialTransportTest, AcceptedSettingsAndDefaults) {
  Rig rig;
  SerialOptions o = rig.Options();
  o.Parity = "even";
  o.StopBits = "1.5";
  o.DataBits = 7;
  o.ReconnectDelay = base::Duration{0};
  auto t = rig.Make(o);
  EXPECT_EQ(t->options().ReconnectDelay, std::chrono::seconds(1));
  // Mode and time-out reach the fakes only at the lazy open that this Read triggers.
  ASSERT_FALSE(t->Read(buf).err);
  ASSERT_EQ(rig.modes.size(), 1u);
  EXPECT_EQ(rig.modes[0], (SerialMode{.BaudRate = 115200,
                                      .DataBits = 7,
                                      .Parity = Parity::kEven,
                                      .StopBits = StopBits::kOnePointFive}));
  EXPECT_EQ(rig.port->timeout, std::chrono::milliseconds(100));

  // Second transport: a missing logger and a negative delay both take defaults.
  o = rig.Options();
  o.Logger.reset();
  o.ReconnectDelay = -std::chrono::seconds(3);
  auto t2 = rig.Make(o);
  EXPECT_TRUE(t2->options().Logger.has_value());
  EXPECT_EQ(t2->options().ReconnectDelay, std::chrono::seconds(1));
}

TEST(SerialTransportTest, OpensLazilyByNameWithoutEnumerating) {
  Rig rig;
  auto t = rig.Make(rig.Options());
  // Construction alone opens nothing.
  EXPECT_TRUE(rig.opened.empty());
  IoResult r = t->Write(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(rig.opened, std::vector<std::string>{"/dev/ttyUSB0"});
  EXPECT_EQ(rig.enumerations, 0);
  // The memory writer renders fields as key=value after a quoted msg.
  EXPECT_EQ(rig.CountLogs("msg=\"mc300 serial connected\" port=/dev/ttyUSB0"), 1);
  ASSERT_FALSE(t->Read(buf).err);
  EXPECT_EQ(rig.opened.size(), 1u) << "the open port is kept";
}

// Every case sets USBVID "0x1A86" and starts from a fresh Rig. The Read triggers one resolution,
// and exactly one enumeration is expected whether it succeeds or fails.
TEST(SerialTransportTest, ResolvesByUsbIdentity) {
  struct Case {
    const char* name;
    std::string port;
    std::vector<PortDetails> ports;
    std::string wantName;  // empty: wantErr
    std::string wantErr;
  } cases[] = {
      {"one match beats the configured name",
       "/dev/ttyACM9",
       {{.Name = "/dev/ttyUSB3", .IsUSB = true, .VID = "1a86", .PID = "7523"}},
       "/dev/ttyUSB3",
       ""},
      {"non-USB ports never match",
       "auto",
       {{.Name = "/dev/ttyS0", .IsUSB = false, .VID = "1a86"},
        {.Name = "/dev/ttyUSB0", .IsUSB = true, .VID = "1A86"}},
       "/dev/ttyUSB0",
       ""},
      {"ambiguous without a name",
       "AUTO",
       {{.Name = "/dev/ttyUSB1", .IsUSB = true, .VID = "1a86"},
        {.Name = "/dev/ttyUSB0", .IsUSB = true, .VID = "1a86"}},
       "",
       "USB serial selector is ambiguous; matching ports: /dev/ttyUSB1, /dev/ttyUSB0 (configure "
       "usb_serial)"},
      {"the name breaks the tie",
       "/DEV/TTYUSB0",
       {{.Name = "/dev/ttyUSB1", .IsUSB = true, .VID = "1a86"},
        {.Name = "/dev/ttyUSB0", .IsUSB = true, .VID = "1a86"}},
       "/dev/ttyUSB0",
       ""},
      {"a name matching neither",
       "/dev/ttyUSB7",
       {{.Name = "/dev/ttyUSB1", .IsUSB = true, .VID = "1a86"},
        {.Name = "/dev/ttyUSB0", .IsUSB = true, .VID = "1a86"}},
       "",
       "USB serial selector is ambiguous; matching ports: /dev/ttyUSB1, /dev/ttyUSB0 (configure "
       "usb_serial)"},
      {"no match",
       "",
       {{.Name = "/dev/ttyUSB0", .IsUSB = true, .VID = "0403"}},
       "",
       "no USB serial port matches VID=\"0x1A86\" PID=\"\" serial=\"\""},
      {"403 is not 0403",
       "",
       {{.Name = "/dev/ttyUSB0", .IsUSB = true, .VID = "1a860"}},
       "",
       "no USB serial port matches VID=\"0x1A86\" PID=\"\" serial=\"\""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.ports = c.ports;
    SerialOptions o = rig.Options();
    o.Port = c.port;
    o.USBVID = "0x1A86";
    auto t = rig.Make(o);
    IoResult r = t->Read(buf);
    if (c.wantName.empty()) {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err->Message(), c.wantErr) << c.name;
      // A resolution failure never reaches the opener.
      EXPECT_TRUE(rig.opened.empty()) << c.name;
    } else {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err->Message();
      EXPECT_EQ(rig.opened, std::vector<std::string>{c.wantName}) << c.name;
    }
    EXPECT_EQ(rig.enumerations, 1) << c.name;
  }
}

TEST(SerialTransportTest, SerialNumberIsComparedWithoutCase) {
  Rig rig;
  // Only the second port's serial number matches "B2" when case is ignored.
  rig.ports = {{.Name = "/dev/ttyUSB0", .IsUSB = true, .VID = "0403", .SerialNumber = "A1"},
               {.Name = "/dev/ttyUSB1", .IsUSB = true, .VID = "0403", .SerialNumber = "b2"}};
  SerialOptions o = rig.Options();
  o.Port = "auto";
  o.USBSerialNumber = "B2";
  auto t = rig.Make(o);
  ASSERT_FALSE(t->Read(buf).err);
  EXPECT_EQ(rig.opened, std::vector<std::string>{"/dev/ttyUSB1"});
}

TEST(SerialTransportTest, ResolutionFailures) {
  {
    Rig rig;
    SerialOptions o = rig.Options();
    // A mixed-case "Auto" with no USB fields leaves nothing to resolve.
    o.Port = "Auto";
    auto r = rig.Make(o)->Read(buf);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Message(), "serial port is not configured and no USB selector was provided");
  }
  {
    Rig rig;
    SerialOptions o = rig.Options();
    o.USBPID = "6001";
    // A USB selector without an enumerator fails at the first Write, not at construction.
    auto r = rig.Make(o, /*withEnumeration=*/false)->Write(std::vector<std::uint8_t>{1});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Message(), "USB serial enumeration is unavailable");
  }
  {
    Rig rig;
    SerialOptions o = rig.Options();
    o.USBPID = "6001";
    SerialDeps d = rig.Deps();
    // The enumerator's own error comes back prefixed with "enumerate serial ports".
    d.enumerate = [] {
      return base::Result<std::vector<PortDetails>>(base::Fail(base::Error::New("no sysfs")));
    };
    auto t = NewSerialTransportWith(o, d);
    ASSERT_TRUE(t);
    auto r = (*t)->Read(buf);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Message(), "enumerate serial ports: no sysfs");
  }
}

// Traces one drop and its deferral: the failure happens at time T with a 5 s delay; 4 s later, 1 s
// remains.
TEST(SerialTransportTest, ReadErrorDropsThePortAndDefersTheReconnect) {
  Rig rig;
  rig.ports = {{.Name = "/dev/ttyUSB1", .IsUSB = true, .VID = "1a86"}};
  SerialOptions o = rig.Options();
  o.Port = "auto";
  o.USBVID = "1a86";
  auto t = rig.Make(o);
  ASSERT_FALSE(t->Read(buf).err);

  // The only scripted read after the first (which timed out on an empty queue) carries an error,
  // which makes the transport drop the port.
  rig.port->reads.push_back({.n = 0, .err = "input/output error"});
  IoResult r = t->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "input/output error");  // returned as it is
  EXPECT_EQ(rig.port->closes, 1);
  EXPECT_EQ(rig.CountLogs("msg=\"mc300 serial disconnected\" port=/dev/ttyUSB1 operation=read "
                          "err=\"input/output error\""),
            1);

  // Within the delay: fails at once, enumerates and opens nothing.
  rig.Advance(std::chrono::seconds(4));
  // With 1 s of the 5 s delay left, the deferral message shows the wall clock plus 1 s.
  const base::Time until = rig.wall + std::chrono::seconds(1);
  for (int i = 0; i < 3; ++i) {
    r = t->Read(buf);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Message(),
              "serial reconnect deferred until " + base::FormatRFC3339Nano(until));
  }
  // Still one enumeration, because the deferral returns before resolveLocked runs.
  EXPECT_EQ(rig.enumerations, 1);
  EXPECT_EQ(rig.opened.size(), 1u);
  EXPECT_EQ(rig.CountLogs("mc300 serial disconnected"), 1);

  // After the delay the adapter has a new name.
  rig.Advance(std::chrono::seconds(1));
  // The enumeration now reports a different name, which the next open picks up.
  rig.ports = {{.Name = "/dev/ttyUSB4", .IsUSB = true, .VID = "1a86"}};
  ASSERT_FALSE(t->Read(buf).err);
  EXPECT_EQ(rig.opened.back(), "/dev/ttyUSB4");
  EXPECT_EQ(rig.CountLogs("msg=\"mc300 serial reconnected\" port=/dev/ttyUSB4 "
                          "previous_port=/dev/ttyUSB1"),
            1);
  // The first-connect line stays at one; the reopen logs only the reconnected line.
  EXPECT_EQ(rig.CountLogs("mc300 serial connected"), 1);
}

// A cabinet without a clock battery steps its wall clock at boot. The
// reconnect delay is measured on the monotonic clock, whichever way the
// wall clock jumps meanwhile; the deferral message shows the end in the
// wall clock's new time.
TEST(SerialTransportTest, AWallClockStepMovesNoReconnect) {
  // Both a backward step and a forward step are checked against the same schedule.
  for (const auto step : {-std::chrono::hours(2), std::chrono::hours(2)}) {
    SCOPED_TRACE(step.count());
    Rig rig;
    auto t = rig.Make(rig.Options());
    ASSERT_FALSE(t->Read(buf).err);
    rig.port->reads.push_back({.n = 0, .err = "input/output error"});
    ASSERT_TRUE(t->Read(buf).err);

    // Only the wall clock jumps, so the monotonic deadline stays 5 s after the drop while the
    // displayed end follows the stepped wall clock.
    rig.wall += step;
    rig.Advance(std::chrono::seconds(4));
    IoResult r = t->Read(buf);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Message(), "serial reconnect deferred until " +
                                    base::FormatRFC3339Nano(rig.wall + std::chrono::seconds(1)));
    EXPECT_EQ(rig.opened.size(), 1u);

    // Now exactly 5 s after the drop on the monotonic clock, so the strict comparison lets the
    // reopen happen.
    rig.Advance(std::chrono::seconds(1));
    r = t->Read(buf);
    EXPECT_FALSE(r.err) << r.err->Message();
    EXPECT_EQ(rig.opened.size(), 2u);
    EXPECT_EQ(rig.CountLogs("mc300 serial reconnected"), 1);
  }
}

TEST(SerialTransportTest, ReadTimeoutKeepsThePort) {
  Rig rig;
  auto t = rig.Make(rig.Options());
  // The empty queue makes this first read a time-out.
  IoResult r = t->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  // A later read with data uses the same port; no close and no reopen.
  rig.port->reads.push_back({.n = 7});
  r = t->Read(buf);
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(rig.port->closes, 0);
  EXPECT_EQ(rig.opened.size(), 1u);
}

TEST(SerialTransportTest, PartialWriteIsAShortWriteAndDropsThePort) {
  Rig rig;
  auto t = rig.Make(rig.Options());
  // The port reports 2 of 4 bytes written and no error.
  rig.port->write = IoResult{.n = 2, .err = {}};
  IoResult r = t->Write(std::vector<std::uint8_t>{1, 2, 3, 4});
  EXPECT_EQ(r.n, 2u);
  ASSERT_TRUE(r.err);
  // The transport turns the bare short count into ShortWrite while keeping n at 2.
  EXPECT_TRUE(r.err->Is(ShortWrite()));
  EXPECT_EQ(r.err->Message(), "short write");
  EXPECT_EQ(rig.port->closes, 1);
  EXPECT_EQ(rig.CountLogs("operation=write err=\"short write\""), 1);
}

// However often the poller knocks during a deferral, the port is tried again
// as soon as the delay after the failure has passed.
TEST(SerialTransportTest, FailedOpensDoNotPushTheNextAttemptOut) {
  Rig rig;
  rig.openErr = base::Error::New("no such file or directory");
  auto t = rig.Make(rig.Options());
  const auto start = rig.now;

  IoResult r = t->Write(std::vector<std::uint8_t>{1});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "open serial port /dev/ttyUSB0: no such file or directory");
  // Polling every 100 ms up to 4.9 s; none of these calls reaches the opener or moves the
  // deadline.
  for (int ms = 100; ms < 5000; ms += 100) {
    rig.now = start + std::chrono::milliseconds(ms);
    EXPECT_TRUE(t->Write(std::vector<std::uint8_t>{1}).err);
    EXPECT_TRUE(t->Read(buf).err);
  }
  EXPECT_EQ(rig.opened.size(), 1u);

  rig.openErr.reset();
  // Exactly 5 s after the first failure, the deadline set by that failure has passed.
  rig.now = start + std::chrono::seconds(5);
  r = t->Write(std::vector<std::uint8_t>{1});
  ASSERT_FALSE(r.err) << r.err->Message();
  EXPECT_EQ(rig.opened.size(), 2u);
  // Open failures set the deferral without calling dropLocked, so no disconnect line is logged.
  EXPECT_EQ(rig.CountLogs("mc300 serial disconnected"), 0) << "nothing was connected";
  EXPECT_EQ(rig.CountLogs("mc300 serial connected"), 1);
}

TEST(SerialTransportTest, ReadTimeoutThatCannotBeSetClosesThePort) {
  Rig rig;
  rig.port->setTimeoutErr = base::Error::New("bad ioctl");
  auto t = rig.Make(rig.Options());
  IoResult r = t->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "set serial read timeout on /dev/ttyUSB0: bad ioctl");
  // The port whose time-out could not be set is closed once, since the transport never kept it.
  EXPECT_EQ(rig.port->closes, 1);
  r = t->Read(buf);
  ASSERT_TRUE(r.err);
  // That failure also started a deferral, so the immediate retry is refused.
  EXPECT_TRUE(r.err->Message().starts_with("serial reconnect deferred until ")) << r.err->Message();
}

TEST(SerialTransportTest, Close) {
  Rig rig;
  auto t = rig.Make(rig.Options());
  ASSERT_FALSE(t->Read(buf).err);
  ASSERT_TRUE(t->Close());
  EXPECT_EQ(rig.port->closes, 1);
  // A second Close succeeds and does not close the port again.
  EXPECT_TRUE(t->Close());
  EXPECT_EQ(rig.port->closes, 1);
  // After Close, both Read and Write fail with TransportClosed without reopening.
  for (IoResult r : {t->Read(buf), t->Write(std::vector<std::uint8_t>{1})}) {
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->Message(), "mc300 serial transport closed");
  }
  EXPECT_EQ(rig.opened.size(), 1u);

  Rig fresh;
  // Closing a transport that never opened still makes every later call fail.
  auto never = fresh.Make(fresh.Options());
  ASSERT_TRUE(never->Close());
  EXPECT_TRUE(never->Read(buf).err->Is(TransportClosed()));
  EXPECT_TRUE(fresh.opened.empty());
}

// ---- the termios port on a pseudo-terminal ----

TEST(OpenSerialPortTest, PseudoTerminalRoundTrip) {
  PtyPair pty;
  ASSERT_FALSE(pty.SlavePath().empty());
  auto port = OpenSerialPort(pty.SlavePath(), {.BaudRate = 115200, .DataBits = 8});
  ASSERT_TRUE(port) << port.error().Message();
  ASSERT_TRUE((*port)->SetReadTimeout(std::chrono::milliseconds(10)));

  // With a 10 ms time-out and nothing sent, the read returns 0 bytes and no error.
  IoResult r = (*port)->Read(buf);  // nothing sent yet
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);

  const std::uint8_t raw[] = {0xD5, 0x03, 0x0A, 0x0D, 0x00, 0x11, 0x13};  // no line processing
  ASSERT_EQ(::write(pty.Master(), raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
  // The bytes are on their way: a read that waits for them gets them
  // however long the kernel takes to pass them on.
  ASSERT_TRUE((*port)->SetReadTimeout(std::chrono::seconds(10)));
  r = (*port)->Read(buf);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.n, sizeof raw);
  EXPECT_TRUE(std::equal(raw, raw + sizeof raw, buf));

  // Written back through the port and read raw from the master side, to check the bytes pass
  // unchanged in this direction too.
  r = (*port)->Write(std::span<const std::uint8_t>(raw));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, sizeof raw);
  std::uint8_t back[16] = {};
  EXPECT_EQ(::read(pty.Master(), back, sizeof back), static_cast<ssize_t>(sizeof raw));
  EXPECT_TRUE(std::equal(raw, raw + sizeof raw, back));

  // Closing the master side makes the next read on the slave report an error.
  pty.Close();  // the controller goes away
  r = (*port)->Read(buf);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE((*port)->Close());
}

TEST(OpenSerialPortTest, SettingsTheLineCannotTakeAreRefused) {
  PtyPair pty;
  ASSERT_FALSE(pty.SlavePath().empty());
  // StopBits is set to kOnePointFive, which OpenSerialPort refuses on this line.
  auto port = OpenSerialPort(
      pty.SlavePath(), {.BaudRate = 115200, .DataBits = 8, .StopBits = StopBits::kOnePointFive});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message(), "1.5 stop bits are not supported by this serial line");
}

// The configuration takes any positive speed, and the line runs at it,
// whether termios has a constant for it or not.
TEST(SerialTransportTest, OpensAtTheConfiguredSpeed) {
  // The speed list covers non-standard rates as well as a common one.
  for (const int baud : {250000, 12345, 115200}) {
    SCOPED_TRACE(baud);
    PtyPair pty;
    ASSERT_FALSE(pty.SlavePath().empty());
    auto t = NewSerialTransport({.Port = pty.SlavePath(),
                                 .BaudRate = baud,
                                 .DataBits = 8,
                                 .Parity = "none",
                                 .StopBits = "1",
                                 .ReadTimeout = std::chrono::milliseconds(10),
                                 .Logger = base::Logger()});
    ASSERT_TRUE(t) << t.error().Message();
    IoResult r = (*t)->Read(buf);
    ASSERT_FALSE(r.err) << r.err->Message();

    // TCGETS2 on a second descriptor reads the speeds actually set on the slave, so both
    // directions are compared with the configured rate.
    termios2 tio{};
    const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ioctl(fd, TCGETS2, &tio), 0);
    EXPECT_EQ(tio.c_ospeed, static_cast<speed_t>(baud));
    EXPECT_EQ(tio.c_ispeed, static_cast<speed_t>(baud));

    // The line carries bytes at that speed. They are read once they wait on
    // the line: the transport's short read time-out is not theirs to meet.
    const std::uint8_t raw[] = {0xD5, 0x03, 0x00};
    ASSERT_EQ(::write(pty.Master(), raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
    // Waits until FIONREAD shows all three bytes queued on the slave, so the transport's 10 ms
    // read does not race the kernel.
    EXPECT_TRUE(testutil::Eventually([fd] {
      int queued = 0;
      return ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= 3;
    }));
    ::close(fd);
    r = (*t)->Read(buf);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.n, sizeof raw);
    EXPECT_TRUE((*t)->Close());
  }
}

TEST(OpenSerialPortTest, MissingDeviceAndNonTerminal) {
  auto port = OpenSerialPort("/dev/pylar-no-such-tty", {.BaudRate = 9600, .DataBits = 8});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message(), "no such file or directory");
  port = OpenSerialPort("/dev/null", {.BaudRate = 9600, .DataBits = 8});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message(), "inappropriate ioctl for device");
}

// "1.5" passes validation; the refusal comes at the first open, wrapped with the port name.
TEST(SerialTransportTest, OneAndAHalfStopBitsFailAtOpenWithAClearError) {
  PtyPair pty;
  ASSERT_FALSE(pty.SlavePath().empty());
  auto logs = std::make_shared<base::MemoryLogWriter>();
  auto t = NewSerialTransport({.Port = pty.SlavePath(),
                               .BaudRate = 115200,
                               .DataBits = 8,
                               .Parity = "none",
                               .StopBits = "1.5",
                               .ReadTimeout = std::chrono::milliseconds(10),
                               .Logger = base::Logger(logs, {})});
  ASSERT_TRUE(t) << t.error().Message();
  IoResult r = (*t)->Read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "open serial port " + pty.SlavePath() +
                                  ": 1.5 stop bits are not supported by this serial line");
}

}  // namespace
}  // namespace pylar::mc300
