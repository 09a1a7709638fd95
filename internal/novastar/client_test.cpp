/*
 * Tests Client against a pseudo-terminal peer that decodes each request and replies through a
 * callback given the request and its index. A PeerPacedClock drives the exchange deadlines, so
 * short limits run out only after the peer has said all it will. Fake ports and injected openers
 * and enumerators produce the failures a pseudo-terminal cannot. The tests check request encoding,
 * serial numbering and wrap-around, which failures drop the port and which keep it, the
 * seventeen-step flash presence read, how Close cuts a running operation short, and how selector
 * and model errors are reported.
 */
#include "internal/novastar/client.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/novastar/pty_peer.h"
#include "internal/novastar/registers.h"
#include "internal/novastar/test_util.h"
#include "internal/testutil/running.h"
#include "internal/testutil/thread_state.h"

namespace pylar::novastar {
namespace {

using testing::AnswerTo;
using testing::Bytes;
using testing::Concat;
using testing::Hex;
using testing::PeerPacedClock;
using testing::PtyPeer;
using testing::ReplyFrame;
using namespace std::chrono_literals;

// A generous limit costs nothing when the reply comes; a limit meant to
// run out is short. On a PeerPacedClock even a short one runs out only once
// the peer has said all it will.
constexpr base::Duration kTimeout = 2s;
// Used only for exchanges that are meant to fail, or where every healthy reply arrives before the
// paced clock moves.
constexpr base::Duration kShort = 30ms;

// ack defaults to 0, the only value the client accepts.
Bytes Answer(const Request& req, Bytes payload, std::uint8_t ack = 0) {
  return ReplyFrame(AnswerTo(req, std::move(payload), ack));
}

// The reply a healthy card gives to each register.
Bytes HealthyAnswer(const Request& req) {
  // Writes get an empty payload, since the client ignores it. Registers not named below get
  // req.Length bytes of 0x80, as many as the request asked for.
  if (req.Code == kCodeWrite) return Answer(req, {});
  switch (req.Register) {
    case kRegBrightness: return Answer(req, {1, 2, 3, 4, 5});
    case kRegAmbientLight: return Answer(req, {0x10, 0x85});
    // Four 4-byte words, which the flash presence test expects to read as present, absent, unknown
    // and present.
    case kRegModuleFlashStatus: return Answer(req, Hex("05000000 03000000 00000000 05000000"));
    default: return Answer(req, Bytes(req.Length, 0x80));
  }
}

// Port reads wait 5 ms instead of 100 ms so that exchanges meant to time
// out end quickly.
constexpr base::Duration kTestReadTimeout = 5ms;

// The seams of a client on `peer` whose deadlines run on `clock`.
ClientDeps PacedDeps(PeerPacedClock& clock, std::atomic<int>& opens) {
  // Counts each open and wraps the real port in clock.Watch so the paced clock follows the
  // traffic. The read timeout the client passes is replaced by kTestReadTimeout.
  return ClientDeps{.open = [&clock, &opens](const std::string& name, int baud,
                                             base::Duration) -> base::Result<std::unique_ptr<Port>> {
                      ++opens;
                      auto port = OpenPort(name, baud, kTestReadTimeout);
                      if (!port) return base::Fail(port.error());
                      return clock.Watch(std::move(*port));
                    },
                    .now = clock.Now()};
}

// A client on a pseudo-terminal peer, on the peer's paced clock.
class ClientPty : public ::testing::Test {
 protected:
  std::unique_ptr<Client> NewClient(std::string model = "mctrl300") {
    ClientDeps deps = PacedDeps(clock_, opens_);
    // Wraps PacedDeps' opener to check that the client asks for kPortReadTimeout and to record the
    // baud for the line-speed tests.
    deps.open = [this, open = std::move(deps.open)](const std::string& name, int baud,
                                                    base::Duration read_timeout) {
      EXPECT_EQ(read_timeout, kPortReadTimeout);
      baud_ = baud;
      return open(name, baud, read_timeout);
    };
    // Output 2 and board 5 are the configured pair that BrightnessRequest(2, 5) and
    // SetGlobalBrightnessRequest(2, 5, ...) must carry below.
    auto c = NewSelectedClient(peer_.Path(), "", "", "", 0, model, 2, 5, std::move(deps));
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  PtyPeer peer_;
  PeerPacedClock clock_{peer_, kTestReadTimeout};
  std::atomic<int> opens_{0};
  std::atomic<int> baud_{0};
};

TEST_F(ClientPty, ReadBrightnessSendsTheRequestAndDecodesTheReply) {
  peer_.Serve([](const Request& req, int) { return HealthyAnswer(req); });
  auto client = NewClient();
  const auto before = std::chrono::system_clock::now();
  auto b = client->ReadBrightness(kTimeout);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Global, 1);
  EXPECT_EQ(b->Red, 2);
  EXPECT_EQ(b->Green, 3);
  EXPECT_EQ(b->Blue, 4);
  EXPECT_EQ(b->VirtualRed, 5);
  EXPECT_GE(b->ReadAt, before);
  EXPECT_LE(b->ReadAt, after);

  Request want = BrightnessRequest(2, 5);
  // serial_ starts at 0x20 and is advanced before use, so the first request of a new client
  // carries 0x21.
  want.Serial = 0x21;
  auto seen = peer_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw, *EncodeRequest(want));
  EXPECT_EQ(baud_, kBaudMCTRL300);
}

// Five operations share one open port (opens_ stays 1) and take consecutive serials 0x21 to 0x25
// in call order.
TEST_F(ClientPty, EveryOperationAddressesItsRegister) {
  peer_.Serve([](const Request& req, int) { return HealthyAnswer(req); });
  auto client = NewClient();

  auto ambient = client->ReadAmbientLight(kTimeout);
  ASSERT_TRUE(ambient) << ambient.error().Message();
  EXPECT_EQ(ambient->Lux, 2592);
  EXPECT_TRUE(ambient->Valid);
  EXPECT_NE(ambient->ReadAt, TimePoint{});

  auto telemetry = client->ReadReceivingTelemetry(1, 3, kTimeout);
  ASSERT_TRUE(telemetry) << telemetry.error().Message();
  EXPECT_EQ(telemetry->Output, 1);
  EXPECT_EQ(telemetry->Board, 3);
  EXPECT_TRUE(telemetry->TemperatureValid);

  auto monitoring = client->ReadModuleMonitoring(1, 4, kTimeout);
  ASSERT_TRUE(monitoring) << monitoring.error().Message();
  EXPECT_EQ(monitoring->Board, 4);
  EXPECT_EQ(monitoring->Modules.size(), 4u);

  EXPECT_TRUE(client->TriggerModuleFlashPresence(1, 6, kTimeout));
  EXPECT_TRUE(client->SetGlobalBrightness(0x40, kTimeout));

  const Request want[] = {AmbientLightRequest(), ReceivingTelemetryRequest(1, 3),
                          ModuleMonitoringRequest(1, 4), ModuleFlashTriggerRequest(1, 6),
                          SetGlobalBrightnessRequest(2, 5, 0x40)};
  auto seen = peer_.Seen();
  ASSERT_EQ(seen.size(), std::size(want));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    Request w = want[i];
    w.Serial = static_cast<std::uint8_t>(0x21 + i);
    EXPECT_EQ(seen[i].req, w) << i;
    EXPECT_EQ(seen[i].raw[4], kSourceAddress);
  }
  EXPECT_EQ(opens_, 1);
}

// A 9-byte payload on a write reply is not checked, so both writes succeed.
TEST_F(ClientPty, WritesIgnoreTheReplyPayload) {
  peer_.Serve([](const Request& req, int) { return Answer(req, Bytes(9, 0xEE)); });
  auto client = NewClient();
  EXPECT_TRUE(client->SetGlobalBrightness(0xFF, kTimeout));
  EXPECT_TRUE(client->TriggerModuleFlashPresence(0, 0, kTimeout));
}

// The reply reader skips bytes until the frame header, so leading noise costs nothing.
TEST_F(ClientPty, NoiseBeforeTheHeaderIsDropped) {
  peer_.Serve([](const Request& req, int) {
    return Concat({Hex("00 FF AA 00 55 55 AA"), HealthyAnswer(req)});
  });
  auto client = NewClient();
  auto b = client->ReadBrightness(kTimeout);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Global, 1);
}

TEST_F(ClientPty, FailedExchangesCloseThePortAndTheNextOperationReopens) {
  struct Case {
    const char* name;
    std::function<Bytes(const Request&)> reply;
    std::string message;
  };
  const Case cases[] = {
      {"refused", [](const Request& r) { return Answer(r, {1, 2, 3, 4, 5}, 0x03); },
       "NovaStar ACK 0x03"},
      {"other register",
       [](const Request& r) {
         Request other = r;
         other.Register = kRegAmbientLight;
         return Answer(other, {1, 2, 3, 4, 5});
       },
       "NovaStar response does not match request"},
      {"silent", [](const Request&) { return Bytes{}; },
       "timed out awaiting NovaStar response header"},
      {"half a header",
       [](const Request& r) {
         Bytes f = Answer(r, {1, 2, 3, 4, 5});
         // Only the frame's first 8 bytes are sent, so the reader times out partway through the
         // header.
         return Bytes(f.begin(), f.begin() + 8);
       },
       "timed out after 6 of 16 bytes"},
      {"cut payload",
       [](const Request& r) {
         Bytes f = Answer(r, {1, 2, 3, 4, 5});
         // The header arrives whole but the payload is cut short, so the timeout comes while the
         // payload is still being read.
         return Bytes(f.begin(), f.begin() + 20);
       },
       "timed out after 2 of 7 bytes"},
      {"bad checksum",
       [](const Request& r) {
         Bytes f = Answer(r, {1, 2, 3, 4, 5});
         // Flipping the top bit of the last byte breaks the checksum and leaves the length intact.
         f.back() ^= 0x80;
         return f;
       },
       "invalid NovaStar frame checksum"},
      {"too large", [](const Request&) { return Hex("AA 55 00 21 00 FE 01 00 00 00 00 00 01 00 00 02 01 10"); },
       "NovaStar response payload too large: 4097"},
  };
  // Requests alternate: case k's bad read is request 2k, and request 2k+1
  // is the healthy read that shows the reopen works.
  peer_.Serve([&](const Request& req, int index) {
    // For example, case 2 ("silent") fails request 4, and request 5 is its healthy follow-up.
    if (index % 2 == 1) return HealthyAnswer(req);
    return cases[index / 2].reply(req);
  });
  auto client = NewClient();
  // Each bad read runs on the port the previous good read opened, so opens_ stays put through the
  // failure and rises by one on the good read after it.
  int opened = 1;  // the first bad read opens the port
  for (const auto& c : cases) {
    auto bad = client->ReadBrightness(kShort);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().Message().substr(0, c.message.size()), c.message) << c.name;
    EXPECT_EQ(opens_, opened) << c.name;
    auto good = client->ReadBrightness(kTimeout);
    ASSERT_TRUE(good) << c.name << ": " << good.error().Message();
    EXPECT_EQ(opens_, ++opened) << c.name << ": the failure dropped the port";
  }
}

// Request 0 times out and drops the port. Request 1 (serial 0x22) gets the reply meant for request
// 0 (serial 0x21), fails the match and drops the port again. Request 2 succeeds, which makes three
// opens.
TEST_F(ClientPty, LateReplyToAnEarlierRequestFailsTheMatch) {
  std::mutex mu;
  std::optional<Request> unanswered;
  peer_.Serve([&](const Request& req, int index) -> Bytes {
    std::lock_guard lock(mu);
    if (index == 0) {  // too slow: the client gives up first
      unanswered = req;
      return {};
    }
    if (index == 1) return HealthyAnswer(*unanswered);  // the first reply, late
    return HealthyAnswer(req);
  });
  auto client = NewClient();
  auto first = client->ReadBrightness(kShort);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "timed out awaiting NovaStar response header");

  auto second = client->ReadBrightness(kTimeout);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "NovaStar response does not match request");

  auto third = client->ReadBrightness(kTimeout);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_EQ(peer_.Serials(), (std::vector<std::uint8_t>{0x21, 0x22, 0x23}));
  EXPECT_EQ(opens_, 3);
}

// The payload's size is checked after the exchange, so this failure leaves the port open: one open
// in all.
TEST_F(ClientPty, WrongPayloadSizeKeepsThePortOpen) {
  peer_.Serve([](const Request& req, int index) {
    return index == 0 ? Answer(req, {1, 2, 3, 4}) : HealthyAnswer(req);
  });
  auto client = NewClient();
  auto bad = client->ReadBrightness(kTimeout);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "brightness response has 4 bytes, want 5");
  EXPECT_TRUE(client->ReadBrightness(kTimeout));
  EXPECT_EQ(opens_, 1);
}

TEST_F(ClientPty, SerialNumbersRunFrom0x21To255ThenWrapTo1) {
  peer_.Serve([](const Request& req, int) { return HealthyAnswer(req); });
  auto client = NewClient();
  // 0xFF - 0x21 + 1 = 223 requests run from 0x21 to 0xFF; two more carry 0x01 and 0x02, 225 in
  // all.
  constexpr int kRequests = 0xFF - 0x21 + 3;  // up to 0xFF, then 1 and 2
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(client->SetGlobalBrightness(1, kTimeout)) << i;
  }
  auto serials = peer_.Serials();
  ASSERT_EQ(serials.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(serials.front(), 0x21);
  EXPECT_EQ(serials[kRequests - 3], 0xFF);
  EXPECT_EQ(serials[kRequests - 2], 0x01);
  EXPECT_EQ(serials[kRequests - 1], 0x02);
}

// Pages 0 to 15 carry serials 0x21 to 0x30, and the status request carries 0x31.
TEST_F(ClientPty, ModuleFlashPresenceReadsSixteenPagesThenTheStatus) {
  peer_.Serve([](const Request& req, int) { return HealthyAnswer(req); });
  auto client = NewClient();
  auto got = client->ReadModuleFlashPresence(3, 7, kTimeout);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Output, 3);
  EXPECT_EQ(got->Board, 7);
  EXPECT_NE(got->ReadAt, TimePoint{});
  ASSERT_EQ(got->Modules.size(), 4u);
  EXPECT_EQ(got->Modules[0].State, ModulePresenceState::kPresent);
  EXPECT_EQ(got->Modules[1].State, ModulePresenceState::kAbsent);
  EXPECT_EQ(got->Modules[2].State, ModulePresenceState::kUnknown);
  EXPECT_EQ(got->Modules[3].State, ModulePresenceState::kPresent);
  EXPECT_EQ(got->Modules[3].RawHex(), "05000000");

  auto seen = peer_.Seen();
  ASSERT_EQ(seen.size(), 17u);
  for (int p = 0; p < 16; ++p) {
    Request want = ModuleFlashPageRequest(3, 7, p);
    want.Serial = static_cast<std::uint8_t>(0x21 + p);
    EXPECT_EQ(seen[p].req, want) << p;
  }
  Request status = ModuleFlashStatusRequest(3, 7);
  status.Serial = 0x31;
  EXPECT_EQ(seen[16].req, status);
}

TEST_F(ClientPty, ModuleFlashPresenceFailures) {
  struct Case {
    const char* name;
    std::function<Bytes(const Request&, int)> reply;
    std::string message;
    // For a page failure, the page's index plus one; for a status failure, all seventeen.
    std::size_t requests;  // the peer sees no request after the failure
    // 2 when the failure dropped the port (a timeout or a refusal), and 1 when it was a payload
    // check that keeps the port open.
    int opens_after;       // opens after one further healthy read
  };
  const Case cases[] = {
      {"page 7 silent",
       [](const Request& r, int i) { return i == 7 ? Bytes{} : HealthyAnswer(r); },
       "read module flash page 7: timed out awaiting NovaStar response header", 8, 2},
      {"page 3 short",
       [](const Request& r, int i) { return i == 3 ? Answer(r, Bytes(255, 0)) : HealthyAnswer(r); },
       "module flash page 3 returned 255 bytes, want 256", 4, 1},
      {"status refused",
       [](const Request& r, int i) { return i == 16 ? Answer(r, Bytes(16, 5), 1) : HealthyAnswer(r); },
       "read module flash status: NovaStar ACK 0x01", 17, 2},
      {"status short",
       [](const Request& r, int i) { return i == 16 ? Answer(r, Bytes(12, 5)) : HealthyAnswer(r); },
       "module flash status returned 12 bytes, want 16", 17, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for each case, so request indexes start at 0 again.
    PtyPeer peer;
    PeerPacedClock clock(peer, kTestReadTimeout);
    std::atomic<int> opens{0};
    // Requests after the failing one belong to the brightness read below.
    peer.Serve([&](const Request& r, int i) {
      return static_cast<std::size_t>(i) >= c.requests ? HealthyAnswer(r) : c.reply(r, i);
    });
    auto client =
        *NewSelectedClient(peer.Path(), "", "", "", 0, "mctrl500", 0, 0, PacedDeps(clock, opens));
    // Short for the silent page; the healthy ones are answered before the
    // paced clock moves.
    auto got = client->ReadModuleFlashPresence(1, 1, kShort);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    // Shows that the client is usable again and tells a dropped port from a kept one through the
    // open count.
    ASSERT_TRUE(client->ReadBrightness(kTimeout));
    EXPECT_EQ(peer.Seen().size(), c.requests + 1);
    EXPECT_EQ(opens, c.opens_after);
  }
}

// Close on a client that was never opened succeeds without opening. Closing twice also succeeds.
// The serial number survives Close, so the read after reopening carries 0x22, not 0x21.
TEST_F(ClientPty, CloseIsNoOpWhenNeverOpenedAndTheClientStaysUsable) {
  peer_.Serve([](const Request& req, int) { return HealthyAnswer(req); });
  auto client = NewClient();
  EXPECT_TRUE(client->Close());
  EXPECT_EQ(opens_, 0);
  ASSERT_TRUE(client->ReadBrightness(kTimeout));
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->Close());
  auto again = client->ReadBrightness(kTimeout);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(opens_, 2);
  EXPECT_EQ(peer_.Serials(), (std::vector<std::uint8_t>{0x21, 0x22}));
}

// Shutdown must not wait behind a module-presence read: Close interrupts the
// exchange under way instead of queueing behind seventeen time limits.
TEST_F(ClientPty, CloseEndsAFlashPresenceReadUnderWay) {
  // Page 3 never gets an answer; later requests do.
  peer_.Serve([](const Request& req, int index) {
    // The 60 s limit below means only Close can end the read in time.
    return index == 3 ? Bytes{} : HealthyAnswer(req);
  });
  auto client = NewClient();
  auto reading = std::async(std::launch::async,
                            [&] { return client->ReadModuleFlashPresence(0, 1, 60s); });
  // Four requests means pages 0 to 3 have been sent, and page 3 is waiting for its answer.
  ASSERT_TRUE(peer_.WaitForRequests(4));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close());
  // Close returns long before the 60 s read limit, because it shuts the port down before taking
  // mu_.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto got = reading.get();
  ASSERT_FALSE(got);
  // The shutdown shows as page 3's failure, wrapped with the page number.
  EXPECT_EQ(got.error().Message(), "read module flash page 3: serial port shut down");

  auto after = client->ReadBrightness(kTimeout);
  ASSERT_TRUE(after) << after.error().Message();
  // The read's failure dropped the port, so ReadBrightness opens a second time.
  EXPECT_EQ(opens_, 2);
}

// A Close that waits for the lock while another operation opens a port
// still ends that operation at once.
TEST(ClientClose, OperationsStartingWhileCloseWaitsFailFast) {
  // The opener blocks, so the reader holds mu_ inside openLocked while Close counts itself in
  // closing_ and then waits for mu_, with no port yet to shut down.
  PtyPeer peer;
  peer.Serve([](const Request&, int) { return Bytes{}; });  // never answers
  std::promise<void> in_open;
  std::promise<void> release;
  auto released = release.get_future().share();
  ClientDeps deps{.open = [&](const std::string& name, int baud, base::Duration) {
    in_open.set_value();
    released.wait();
    return OpenPort(name, baud, 5ms);
  }};
  auto client = *NewSelectedClient(peer.Path(), "", "", "", 0, "mctrl300", 0, 0, deps);
  auto reading = std::async(std::launch::async, [&] { return client->ReadBrightness(60s); });
  in_open.get_future().wait();
  std::atomic<pid_t> closer{0};
  auto closing = std::async(std::launch::async, [&] {
    closer = testutil::ThisThread();
    return client->Close();
  });
  // The port appears only once Close has announced itself: Close first
  // blocks on the operation's lock, the reader holding it.
  EXPECT_TRUE(testutil::Eventually([&] { return closer != 0 && testutil::ThreadSleeps(closer); }));
  // Released only once the closer thread sleeps on mu_, by which time closing_ is set. openLocked
  // then shuts down the new port, and the first write fails.
  release.set_value();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto got = reading.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "serial write: wrote 0 of 20: serial port shut down");
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
}

// Port failures that a pseudo-terminal cannot produce.
class FakePort final : public Port {
 public:
  // Reads always return 0 bytes, writes return the canned result, Shutdown does nothing, and each
  // Close is counted.
  explicit FakePort(WriteResult w, std::atomic<int>* closes) : w_(std::move(w)), closes_(closes) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override { return 0; }
  WriteResult Write(std::span<const std::uint8_t>) override { return w_; }
  void Shutdown() override {}
  base::Status Close() override {
    ++*closes_;
    return {};
  }

 private:
  WriteResult w_;
  std::atomic<int>* closes_;
};

// A failed or short write drops the port, so the later Close finds no port and does not close
// again.
TEST(ClientWrite, FailedAndShortWritesCloseThePort) {
  struct Case {
    std::size_t n;
    int err;  // 0: none
    std::string message;
  };
  const Case cases[] = {
      {3, 0, "serial write: wrote 3 of 20: short write"},
      {0, EIO, "serial write: wrote 0 of 20: input/output error"},
      {7, EAGAIN, "serial write: wrote 7 of 20: resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    WriteResult w{.n = c.n};
    // base::FromErrno supplies the lowercase system text that the expected messages end with.
    if (c.err != 0) w.err = base::FromErrno(c.err);
    std::atomic<int> closes{0};
    ClientDeps deps{.open = [&](const std::string&, int, base::Duration) {
      return base::Result<std::unique_ptr<Port>>(std::make_unique<FakePort>(w, &closes));
    }};
    auto client = *NewSelectedClient("/dev/ttyFAKE", "", "", "", 0, "mctrl300", 0, 0, deps);
    auto got = client->ReadAmbientLight(kTimeout);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(client->Close());
    EXPECT_EQ(closes, 1) << "the failed exchange already dropped the port";
  }
}

// A failed open sends nothing and takes no serial number: the first request that does get sent
// carries 0x21. The selector's VID "0x10C4" must match the enumerated "10c4" for the open to be
// tried.
TEST(ClientOpen, FailedOpenSendsNothingAndUsesNoSerialNumber) {
  PtyPeer peer;
  peer.Serve([](const Request& req, int) { return HealthyAnswer(req); });
  std::atomic<bool> fail{true};
  std::atomic<int> enumerations{0};
  ClientDeps deps{
      .enumerate =
          [&]() -> base::Result<std::vector<serialselect::PortDetails>> {
            ++enumerations;
            return std::vector<serialselect::PortDetails>{
                {.Name = peer.Path(), .IsUSB = true, .VID = "10c4", .PID = "ea60"}};
          },
      .open = [&](const std::string& name, int baud,
                  base::Duration) -> base::Result<std::unique_ptr<Port>> {
        if (fail) return base::Fail(base::FromErrno(ENOENT));
        return OpenPort(name, baud, 5ms);
      }};
  auto client = *NewSelectedClient("auto", "0x10C4", "", "", 0, "mctrl300", 0, 0, deps);
  auto got = client->ReadBrightness(kTimeout);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("open {}: no such file or directory", peer.Path()));
  // The open error keeps its cause, so the errno survives the "open ..." wrapping.
  EXPECT_EQ(base::ErrnoOf(got.error()), ENOENT);

  fail = false;
  ASSERT_TRUE(client->ReadBrightness(kTimeout));
  EXPECT_EQ(peer.Serials(), (std::vector<std::uint8_t>{0x21}));
  EXPECT_EQ(enumerations, 2) << "every open resolves the selector afresh";
}

// Selector errors come back word for word, and the opener is never called.
TEST(ClientOpen, SelectorErrorsPassUnchanged) {
  struct Case {
    std::string port, vid;
    int ordinal;
    std::string message;
  };
  const Case cases[] = {
      {" ", "", 0, "serial port is not configured"},
      {"auto", "", 0, "automatic serial port requires a USB selector"},
      {"AUTO", "10c4", 1,
       "USB serial selector VID=\"10c4\" PID=\"\" serial=\"\" ordinal=1 matched 0 ports"},
  };
  for (const auto& c : cases) {
    std::atomic<int> opens{0};
    ClientDeps deps{
        .enumerate = [] { return base::Result<std::vector<serialselect::PortDetails>>(); },
        .open = [&](const std::string&, int, base::Duration)
            -> base::Result<std::unique_ptr<Port>> {
          ++opens;
          return base::Fail(base::FromErrno(ENOENT));
        }};
    auto client = *NewSelectedClient(c.port, c.vid, "", "", c.ordinal, "mctrl300", 0, 0, deps);
    auto got = client->ReadModuleMonitoring(0, 0, kTimeout);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_EQ(opens, 0);
  }
}

TEST(NewSelectedClient, ModelDecidesTheLineSpeed) {
  struct Case {
    std::string model;
    int baud;  // 0: refused
  };
  const Case cases[] = {
      {"mctrl300", 115200}, {"mctrl500", 115200}, {"mctrl600", 1048576},
      {"MCTRL300", 0},      {"mctrl600 ", 0},     {"", 0},
  };
  for (const auto& c : cases) {
    // No deps and no operation, so nothing is opened and /dev/ttyUSB0 need not exist.
    auto client = NewSelectedClient("/dev/ttyUSB0", "", "", "", 0, c.model, 0, 0);
    if (c.baud == 0) {
      ASSERT_FALSE(client) << c.model;
      EXPECT_EQ(client.error().Message(), fmt::format("unsupported NovaStar model \"{}\"", c.model));
      continue;
    }
    ASSERT_TRUE(client) << c.model;
    EXPECT_EQ((*client)->baud(), c.baud) << c.model;
  }
}

// The fixture's opener records the baud the client opened with.
TEST_F(ClientPty, Mctrl600OpensTheLineAt1048576Baud) {
  peer_.Serve([](const Request& req, int) { return HealthyAnswer(req); });
  auto client = NewClient("mctrl600");
  auto got = client->ReadAmbientLight(kTimeout);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(baud_, 1048576);
}

}  // namespace
}  // namespace pylar::novastar
