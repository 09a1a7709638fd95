/*
 * Tests the carrier Client against an in-memory FakeBus, checking results, error messages, the
 * remembered SerialState and the exact order of bus transfers and pauses. Each test builds a fresh
 * Rig, whose transfer hook and pause function append to one shared event list. Tests set on_pause
 * or extra transfer hooks to cancel contexts, inject faults or hold a write midway. The last group
 * opens real paths through New in a temporary directory made for each test.
 */
#include "internal/carrier/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "internal/carrier/fake_bus.h"
#include "internal/testutil/running.h"
#include "internal/testutil/thread_state.h"

namespace pylar::carrier {
namespace {

using Bytes = FakeBus::Bytes;

// The string's bytes without any terminator; concat appends b to a copy of a.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One errno-based fault shared by every injection, so Is checks compare against the same Error.
const base::Error& busFault() {
  static const base::Error e = base::FromErrno(EREMOTEIO);
  return e;
}

// A client on an in-memory board. Every transfer and pause is written to
// one event list, so a test can check their order.
struct Rig {
  // EEPROM at 0x50 and watchdog at 0x55, the same addresses given to NewWithBus below.
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>(0x50, 0x55);
  std::mutex mu;
  std::vector<std::string> events;
  std::function<void()> on_pause;
  std::shared_ptr<Client> client;

  Rig() {
    bus->OnTransfer([this](const FakeBus::Transfer& t) {
      // Writes list every byte in hex, successful reads only their length, and a failed transfer
      // gets " failed" appended, e.g. "W 50 00 31 failed" or "R 50 failed".
      std::string e = fmt::format("{} {:02x}", t.kind == FakeBus::Transfer::kWrite ? "W" : "R",
                                  t.address);
      if (t.kind == FakeBus::Transfer::kWrite) {
        for (std::uint8_t b : t.bytes) e += fmt::format(" {:02x}", b);
      } else if (t.ok) {
        e += fmt::format(" n={}", t.bytes.size());
      }
      if (!t.ok) e += " failed";
      // Guarded because in the concurrency test a writer thread appends while the test thread
      // reads Events.
      std::lock_guard lock(mu);
      events.push_back(e);
    });
    auto c = NewWithBus(bus, 0x50, 0x55, [this](base::Duration d) {
      {
        std::lock_guard lock(mu);
        // Dividing the count by a million turns kEepromWritePause into "pause 10ms".
        events.push_back(fmt::format("pause {}ms", d.count() / 1'000'000));
      }
      // Runs after the pause is logged, so a hook that cancels or blocks acts between one byte
      // write and the next.
      if (on_pause) on_pause();
    });
    EXPECT_TRUE(c);
    client = *c;
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  void ClearEvents() {
    std::lock_guard lock(mu);
    events.clear();
  }
  // The nine writes and pauses of `serial` from `offset` on.
  static std::vector<std::string> WriteEvents(std::string_view serial, std::size_t upto = 9) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < upto; ++i) {
      // Offsets 0 to 7 carry the digits and offset 8 the zero terminator. For "12345678" the first
      // entry is "W 50 00 31". Entries start at offset 0 and stop before `upto`.
      const int b = i < 8 ? static_cast<unsigned char>(serial[i]) : 0;
      out.push_back(fmt::format("W 50 {:02x} {:02x}", i, b));
      out.push_back("pause 10ms");
    }
    return out;
  }
};

// What every serial read puts on the bus: word address 0 written, then nine bytes read.
const std::vector<std::string> kReadEvents = {"W 50 00", "R 50 n=9"};

TEST(CarrierSerialTest, ReadsWhatTheEepromHolds) {
  struct Case {
    const char* name;
    Bytes eeprom;
    std::string serial;  // the text read (also with an error)
    std::string err;
  };
  // The trailing-byte trim decides each case. "nine digits" has nothing to trim and stays nine
  // long, while "blank byte inside" keeps its inner 0xFF because only trailing bytes go.
  const Case cases[] = {
      {"digits and terminator", concat(text("12345678"), {0x00}), "12345678", ""},
      {"terminator never written", concat(text("12345678"), {0xFF}), "12345678", ""},
      {"zeros are digits", concat(text("00000000"), {0x00}), "00000000", ""},
      {"blank", Bytes(9, 0xFF), "", ""},
      {"all zero", Bytes(9, 0x00), "", ""},
      {"seven digits", concat(text("1234567"), {0x00, 0x00}), "1234567",
       R"(carrier EEPROM contains invalid serial "1234567")"},
      {"nine digits", text("123456789"), "123456789",
       R"(carrier EEPROM contains invalid serial "123456789")"},
      {"blank byte inside", concat(text("1234"), concat({0xFF}, text("5678"))),
       "1234\xFF" "5678", R"(carrier EEPROM contains invalid serial "1234\xff5678")"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.bus->SetEeprom(0, c.eeprom);
    // Before any read the state is the default one, with Known false.
    EXPECT_EQ(rig.client->SerialState(), RememberedSerial{}) << c.name;
    auto serial = rig.client->ReadSerial(base::Context::Background());
    if (c.err.empty()) {
      ASSERT_TRUE(serial) << c.name << ": " << serial.error().Message();
      EXPECT_EQ(*serial, c.serial) << c.name;
    } else {
      ASSERT_FALSE(serial) << c.name;
      EXPECT_EQ(serial.error().Message(), c.err) << c.name;
      // An invalid serial is reachable both through the error's detail and, below, through
      // SerialState.
      const auto* invalid = serial.error().As<InvalidSerialError>();
      ASSERT_NE(invalid, nullptr) << c.name;
      EXPECT_EQ(invalid->Serial(), c.serial) << c.name;
    }
    EXPECT_EQ(rig.client->SerialState(),
              (RememberedSerial{.Serial = c.serial, .Known = true, .Error = c.err}))
        << c.name;
    EXPECT_EQ(rig.Events(), kReadEvents) << c.name;
  }
}

TEST(CarrierSerialTest, AFailedReadIsRememberedUntilTheNextRead) {
  Rig rig;
  rig.bus->SetEeprom(0, text("24681357"));
  // The injected fault hits the first read. The second read below succeeds and replaces the
  // remembered error.
  rig.bus->FailEepromReads(1, busFault());
  auto serial = rig.client->ReadSerial(base::Context::Background());
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().Message(), "read carrier EEPROM: remote I/O error");
  // Wrapping keeps the bus fault reachable through Is.
  EXPECT_TRUE(serial.error().Is(busFault()));
  EXPECT_EQ(rig.client->SerialState(),
            (RememberedSerial{.Serial = "", .Known = true,
                              .Error = "read carrier EEPROM: remote I/O error"}));

  ASSERT_TRUE(rig.client->ReadSerial(base::Context::Background()));
  EXPECT_EQ(rig.client->SerialState(),
            (RememberedSerial{.Serial = "24681357", .Known = true, .Error = ""}));
}

// A transfer its caller gave up on is not a failure of the board: the
// remembered serial stays as the last completed read left it.
TEST(CarrierSerialTest, AnEndedContextFailsEveryTransferBeforeTheBus) {
  Rig rig;
  rig.bus->SetEeprom(0, text("24681357"));
  ASSERT_TRUE(rig.client->ReadSerial(base::Context::Background()));
  const RememberedSerial known{.Serial = "24681357", .Known = true, .Error = ""};
  rig.ClearEvents();
  // Canceled before any call, so each operation below must fail without reaching the bus.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto serial = rig.client->ReadSerial(ctx);
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().Message(), "read carrier EEPROM: context canceled");
  EXPECT_TRUE(serial.error().Is(base::Canceled()));
  EXPECT_EQ(rig.client->SerialState(), known);
  // A zero timeout has already expired. EnsureSerial's check read fails with the deadline error
  // and nothing is written.
  auto past = base::WithTimeout(base::Context::Background(), base::Duration{0});
  EXPECT_EQ(rig.client->EnsureSerial(past.ctx, "24681357").error().Message(),
            "read carrier EEPROM: context deadline exceeded");
  EXPECT_EQ(rig.client->SerialState(), known);

  auto st = rig.client->ReplaceSerial(ctx, "12345678");
  ASSERT_FALSE(st);
  // Not wrapped: writeSerial returns the context's own error before sending the first byte.
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(rig.client->ReadWatchdogStatus(ctx).error().Message(),
            "read watchdog status: context canceled");
  EXPECT_EQ(rig.client->RefreshWatchdog(ctx).error().Message(), "refresh watchdog: context canceled");
  EXPECT_TRUE(rig.Events().empty());
  // No transfer was logged, and the EEPROM still holds the old digits followed by the ninth byte
  // as it was.
  EXPECT_EQ(rig.bus->Eeprom(0, 9), concat(text("24681357"), {0xFF}));
  EXPECT_EQ(rig.client->SerialState(), known);
}

TEST(CarrierSerialTest, ReplaceWritesNineBytesWithPausesAndReadsBack) {
  Rig rig;
  ASSERT_TRUE(rig.client->ReplaceSerial(base::Context::Background(), "12345678"));
  auto want = Rig::WriteEvents("12345678");
  want.insert(want.end(), kReadEvents.begin(), kReadEvents.end());
  EXPECT_EQ(rig.Events(), want);
  EXPECT_EQ(want.front(), "W 50 00 31");
  // Index 16 is the ninth write, since each write is followed by its pause entry.
  EXPECT_EQ(want[16], "W 50 08 00");
  EXPECT_EQ(rig.bus->Eeprom(0, 9), concat(text("12345678"), {0x00}));
  EXPECT_EQ(rig.client->SerialState(),
            (RememberedSerial{.Serial = "12345678", .Known = true, .Error = ""}));
}

TEST(CarrierSerialTest, SerialsThatBreakTheRuleCauseNoTransfer) {
  Rig rig;
  for (std::string_view bad : {"1234567A", "1234567", "123456789", "", " 1234567", "１２"}) {
    for (auto st : {rig.client->ReplaceSerial(base::Context::Background(), bad),
                    rig.client->EnsureSerial(base::Context::Background(), bad)}) {
      ASSERT_FALSE(st) << bad;
      EXPECT_EQ(st.error().Message(), "serial must be exactly eight numeric ASCII characters");
    }
  }
  EXPECT_TRUE(rig.Events().empty());
}

TEST(CarrierSerialTest, VerifyFailures) {
  {  // the EEPROM keeps another digit than the one written
    Rig rig;
    rig.bus->OnTransfer([&](const FakeBus::Transfer& t) {
      // Fires on the terminator write, the last one, so only the read-back sees the changed digit.
      if (t.kind == FakeBus::Transfer::kWrite && t.bytes.size() == 2 && t.bytes[0] == 8) {
        rig.bus->SetEeprom(7, text("0"));
      }
    });
    auto st = rig.client->ReplaceSerial(base::Context::Background(), "12345678");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              R"(verify carrier serial: read "12345670" after writing "12345678")");
    // The read-back text is remembered even though verification fails.
    EXPECT_EQ(rig.client->SerialState().Serial, "12345670");
  }
  {  // the read-back fails
    Rig rig;
    rig.bus->OnTransfer([&](const FakeBus::Transfer& t) {
      if (t.kind == FakeBus::Transfer::kWrite && t.bytes.size() == 2 && t.bytes[0] == 8) {
        // Armed at the last write so the fault hits the read-back, not an earlier transfer.
        rig.bus->FailEepromReads(1, busFault());
      }
    });
    auto st = rig.client->ReplaceSerial(base::Context::Background(), "12345678");
    ASSERT_FALSE(st);
    // The read-back's own wrapping sits under the verify prefix.
    EXPECT_EQ(st.error().Message(), "verify carrier serial: read carrier EEPROM: remote I/O error");
    EXPECT_TRUE(st.error().Is(busFault()));
  }
}

// Once started, a write is never cut short by the caller's context: the
// digits would be left half old, half new.
TEST(CarrierSerialTest, ACancelledWriteFinishesAndIsReadBackBeforeReportingIt) {
  Rig rig;
  rig.bus->SetEeprom(0, concat(text("87654321"), {0x00}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int writes = 0;
  // Cancels during the third pause, after bytes 0 to 2. The remaining six bytes and the read-back
  // still run.
  rig.on_pause = [&, cancel = cancel] {
    if (++writes == 3) cancel();
  };
  auto st = rig.client->ReplaceSerial(ctx, "12345678");
  ASSERT_FALSE(st);
  // The context's error comes only after the verified write, with no wrapping.
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_TRUE(st.error().Is(base::Canceled()));

  auto events = rig.Events();
  auto want = Rig::WriteEvents("12345678");
  want.insert(want.end(), kReadEvents.begin(), kReadEvents.end());
  EXPECT_EQ(events, want);
  EXPECT_EQ(rig.bus->Eeprom(0, 9), concat(text("12345678"), {0x00}));
  EXPECT_EQ(rig.client->SerialState(),
            (RememberedSerial{.Serial = "12345678", .Known = true, .Error = ""}));
}

TEST(CarrierSerialTest, AFailedByteWriteStillReadsBackAndIsRemembered) {
  Rig rig;
  rig.bus->SetEeprom(0, concat(text("87654321"), {0x00}));
  // The write at offset 4 fails after four new digits have gone out.
  rig.bus->FailEepromWriteAt(4, busFault());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels at the first pause. The write error still wins because writeSerial checks it before
  // the context.
  rig.on_pause = cancel;  // a cancellation as well does not hide the write's failure
  auto st = rig.client->ReplaceSerial(ctx, "12345678");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write carrier EEPROM offset 4: remote I/O error");
  EXPECT_TRUE(st.error().Is(busFault()));

  auto want = Rig::WriteEvents("12345678", 5);
  // Entry 8 is the write at offset 4, logged as failed; its pause still follows.
  want[8] += " failed";
  want.insert(want.end(), kReadEvents.begin(), kReadEvents.end());
  EXPECT_EQ(rig.Events(), want);
  // The EEPROM now mixes old and new digits; the state says so.
  EXPECT_EQ(rig.bus->Eeprom(0, 8), text("12344321"));
  // Serial holds the mixed digits read back, but Error carries the write failure, so this
  // all-digit text is not passed off as valid.
  EXPECT_EQ(rig.client->SerialState(),
            (RememberedSerial{.Serial = "12344321", .Known = true,
                              .Error = "write carrier EEPROM offset 4: remote I/O error"}));

  // The next read shows the EEPROM as it is.
  rig.bus->ClearFaults();
  // With the faults cleared, the same eight digits pass ValidSerial and the read clears the error.
  ASSERT_TRUE(rig.client->ReadSerial(base::Context::Background()));
  EXPECT_EQ(rig.client->SerialState().Error, "");
}

TEST(CarrierSerialTest, AFailedFirstByteWithAFailedReadBack) {
  Rig rig;
  rig.bus->FailEepromWriteAt(0, busFault());
  rig.bus->FailEepromReads(-1, busFault());
  auto st = rig.client->ReplaceSerial(base::Context::Background(), "12345678");
  ASSERT_FALSE(st);
  // The write error is reported over the read-back's failure.
  EXPECT_EQ(st.error().Message(), "write carrier EEPROM offset 0: remote I/O error");
  // Serial is empty because the read-back failed; Error then takes the write's message.
  EXPECT_EQ(rig.client->SerialState(),
            (RememberedSerial{.Serial = "", .Known = true,
                              .Error = "write carrier EEPROM offset 0: remote I/O error"}));
  // The read-back's address write succeeds; only its read fails.
  EXPECT_EQ(rig.Events(), (std::vector<std::string>{"W 50 00 31 failed", "pause 10ms",
                                                    "W 50 00", "R 50 failed"}));
}

TEST(CarrierSerialTest, EnsureWritesOnlyIntoABlankEeprom) {
  {  // already there
    Rig rig;
    rig.bus->SetEeprom(0, concat(text("12345678"), {0x00}));
    ASSERT_TRUE(rig.client->EnsureSerial(base::Context::Background(), "12345678"));
    // A match costs only the check read; nothing is written.
    EXPECT_EQ(rig.Events(), kReadEvents);
  }
  {  // another serial
    Rig rig;
    rig.bus->SetEeprom(0, concat(text("11112222"), {0x00}));
    auto st = rig.client->EnsureSerial(base::Context::Background(), "12345678");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), R"(carrier serial mismatch: EEPROM="11112222" requested="12345678")");
    EXPECT_EQ(rig.Events(), kReadEvents);
  }
  {  // blank
    Rig rig;
    ASSERT_TRUE(rig.client->EnsureSerial(base::Context::Background(), "12345678"));
    // Blank: the check read, nine writes with pauses, then the verifying read.
    auto want = kReadEvents;
    auto writes = Rig::WriteEvents("12345678");
    want.insert(want.end(), writes.begin(), writes.end());
    want.insert(want.end(), kReadEvents.begin(), kReadEvents.end());
    EXPECT_EQ(rig.Events(), want);
    EXPECT_EQ(rig.bus->Eeprom(0, 9), concat(text("12345678"), {0x00}));
  }
  {  // unreadable or invalid: returned unchanged, nothing written
    Rig rig;
    rig.bus->FailEepromReads(1, busFault());
    auto st = rig.client->EnsureSerial(base::Context::Background(), "12345678");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "read carrier EEPROM: remote I/O error");
    rig.bus->SetEeprom(0, text("12AB"));
    // The text read is not a valid serial, so EnsureSerial returns the InvalidSerialError and
    // writes nothing.
    st = rig.client->EnsureSerial(base::Context::Background(), "12345678");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().As<InvalidSerialError>(), nullptr);
    EXPECT_EQ(rig.Events(), (std::vector<std::string>{"W 50 00", "R 50 failed", "W 50 00",
                                                      "R 50 n=9"}));
  }
}

TEST(CarrierWatchdogTest, StatusAndRefreshCommands) {
  Rig rig;
  rig.bus->SetWatchdogStatus(0x5A);
  auto status = rig.client->ReadWatchdogStatus(base::Context::Background());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 0x5A);
  ASSERT_TRUE(rig.client->RefreshWatchdog(base::Context::Background()));
  EXPECT_EQ(rig.bus->Refreshes(), 1);
  // The status query is a command write plus a one-byte read; the refresh is a single command
  // write.
  EXPECT_EQ(rig.Events(), (std::vector<std::string>{"W 55 04", "R 55 n=1", "W 55 05"}));

  rig.bus->FailWatchdog(base::FromErrno(ENXIO));
  EXPECT_EQ(rig.client->ReadWatchdogStatus(base::Context::Background()).error().Message(),
            "read watchdog status: no such device or address");
  EXPECT_EQ(rig.client->RefreshWatchdog(base::Context::Background()).error().Message(),
            "refresh watchdog: no such device or address");
  // The failed refresh is not counted.
  EXPECT_EQ(rig.bus->Refreshes(), 1);
}

// SerialState takes the client's lock, so it waits for a write in progress
// and then sees the write's read-back.
TEST(CarrierSerialTest, SerialStateWaitsForAWriteInProgress) {
  Rig rig;
  std::promise<void> paused, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  // Holds only the first pause. At that point the writer has sent one byte and still holds the
  // client's lock.
  rig.on_pause = [&] {
    if (!std::exchange(first, false)) return;
    paused.set_value();
    released.wait();
  };
  std::thread writer(
      [&] { EXPECT_TRUE(rig.client->ReplaceSerial(base::Context::Background(), "13572468")); });
  paused.get_future().wait();
  std::promise<RememberedSerial> seen;
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    // Records the reader's thread id so the test can see it asleep on the lock.
    reader_tid = testutil::ThisThread();
    seen.set_value(rig.client->SerialState());
  });
  auto result = seen.get_future();
  // The reader waits behind the write, seen asleep before the write goes on.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return reader_tid != 0 && testutil::ThreadSleeps(reader_tid); }));
  // The reader must not have finished while the writer is still held.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  // After release, the writer finishes all nine bytes and the read-back before the reader gets the
  // lock, so the reader sees the verified serial.
  EXPECT_EQ(result.get(), (RememberedSerial{.Serial = "13572468", .Known = true, .Error = ""}));
  writer.join();
  reader.join();
}

class CarrierNewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pylar-carrier-XXXXXX";
    // mkdtemp fills in the X's in place, giving each test its own directory, removed in TearDown.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CarrierNewTest, ChecksTheConfigurationAndOpensTheDevice) {
  // Each bad value is rejected before anything is opened, even with a device-like path.
  for (auto c : {New("", 0x50, 0x55), New("/dev/i2c-1", 0, 0x55), New("/dev/i2c-1", 0x50, 0)}) {
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "invalid carrier configuration");
  }
  EXPECT_FALSE(NewWithBus(nullptr, 0x50, 0x55));

  const std::string missing = dir_ + "/i2c-9";
  auto c = New(missing, 0x50, 0x55);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "open I2C device " + missing + ": open " + missing + ": no such file or directory");
  // The not-exist condition survives both layers of wrapping.
  EXPECT_TRUE(base::IsNotExist(c.error()));

  // A file that is not an I2C device opens, and refuses the address.
  const std::string plain = dir_ + "/not-i2c";
  // The temporary stream closes at the end of this statement, before New opens the file.
  std::ofstream(plain) << "x";
  c = New(plain, 0x50, 0x55);
  // Opening does not check the device type; the failure shows on the first transfer, when the
  // EEPROM address is selected.
  ASSERT_TRUE(c) << c.error().Message();
  auto serial = (*c)->ReadSerial(base::Context::Background());
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().Message(),
            "read carrier EEPROM: select I2C address 0x50: inappropriate ioctl for device");
}

}  // namespace
}  // namespace pylar::carrier
