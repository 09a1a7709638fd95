/*
 * Tests the relay-board client against a FakeExchanger. The fake logs every request frame, answers
 * through a handler (a simulated Board or one the test swaps in) and flags overlapping exchanges.
 * Rig builds a client on that fake, so each test checks both the results and the exact frames and
 * addresses sent. The cases cover configuration checks, the address walk and its wrap-around,
 * context endings, Set's write-echo-read-back sequence and the lock that spans it.
 */
#include "internal/relayboard/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "internal/relayboard/test_board.h"
#include "internal/testutil/running.h"
#include "internal/testutil/thread_state.h"

namespace pylar::relayboard {
namespace {

using testing::Board;
using testing::Hex;
using testing::WithCrc;

using Handler = std::function<base::Result<Bytes>(const Bytes& request)>;

// Records every request and answers through `handler`. Fails the test when
// two exchanges overlap: the client's lock must prevent that.
class FakeExchanger final : public Exchanger {
 public:
  // Holds the state the test keeps after the client owns the fake: the request log and handler
  // under mu, plus atomics that detect concurrent Exchange calls.
  struct Shared {
    std::mutex mu;
    std::vector<Bytes> requests;
    Handler handler;
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlapped{false};

    std::vector<Bytes> Requests() {
      std::lock_guard lock(mu);
      return requests;
    }
    // Each request frame starts with the slave address, so this lists the addresses in the order
    // they were tried.
    std::vector<std::uint8_t> Addresses() {
      std::vector<std::uint8_t> out;
      for (const Bytes& r : Requests()) out.push_back(r[0]);
      return out;
    }
  };

  explicit FakeExchanger(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  base::Result<Bytes> Exchange(const base::Context&, std::span<const std::uint8_t> req) override {
    // A non-zero count before the increment means another exchange is still running, and the flag
    // then stays set.
    if (s_->in_flight.fetch_add(1) != 0) s_->overlapped = true;
    Bytes request(req.begin(), req.end());
    Handler handler;
    {
      std::lock_guard lock(s_->mu);
      s_->requests.push_back(request);
      // The handler is copied under the lock but called after the lock is released. A blocking
      // handler therefore does not stop Requests from reading the log or the test from swapping
      // the handler.
      handler = s_->handler;
    }
    auto reply = handler(request);
    s_->in_flight.fetch_sub(1);
    return reply;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Returns one shared instance, so a test can check with Is that a wrapped failure carries it.
const base::Error& noReply() {
  static const base::Error e = base::Error::New("no reply");
  return e;
}

// Answers as `board` does, and fails the exchange where the board is silent.
Handler boardHandler(Board* board) {
  return [board](const Bytes& req) -> base::Result<Bytes> {
    Bytes reply = board->Handle(req);
    // The board returns no bytes when it stays silent, for example when a request is for another
    // address.
    if (reply.empty()) return base::Fail(noReply());
    return reply;
  };
}

struct Rig {
  std::shared_ptr<FakeExchanger::Shared> x = std::make_shared<FakeExchanger::Shared>();
  Board board;
  std::shared_ptr<Client> client;

  // By default the client and the board are both on address 1. The port name is never opened,
  // because the fake replaces the serial exchanger.
  explicit Rig(std::uint8_t configured = 1, std::uint8_t board_address = 1) {
    board.address = board_address;
    x->handler = boardHandler(&board);
    auto c = New({.Port = "/dev/ttyUSB9",
                  .Baud = 9600,
                  .Address = configured,
                  .Timeout = std::chrono::milliseconds(20)},
                 std::make_unique<FakeExchanger>(x));
    EXPECT_TRUE(c) << c.error().Message();
    if (c) client = *c;
  }
};

TEST(RelayClientTest, NewChecksOnlyThePortAddressAndTimeout) {
  const Config good{.Port = "auto", .Baud = 9600, .Address = 1,
                    .Timeout = std::chrono::milliseconds(1)};
  EXPECT_TRUE(New(good));  // opens nothing: "auto" without selectors is fine here
  // Each copy breaks one field: an empty port, address 0, a zero timeout or a negative timeout.
  Config bad[] = {good, good, good, good};
  bad[0].Port = "";
  bad[1].Address = 0;
  bad[2].Timeout = base::Duration{0};
  bad[3].Timeout = -std::chrono::milliseconds(1);
  for (const Config& c : bad) {
    auto client = New(c);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), "invalid relay-board configuration");
  }
}

TEST(RelayClientTest, StatusSendsReadCoilsAndDecodesTheBits) {
  Rig rig;
  // Bit k of the coils is relay k+1, so 0b1001 reads as relays 1 and 4 on.
  rig.board.coils = 0b1001;
  auto relays = rig.client->Status(base::Context::Background());
  ASSERT_TRUE(relays) << relays.error().Message();
  EXPECT_EQ(*relays, (std::array<bool, 4>{true, false, false, true}));
  EXPECT_EQ(rig.x->Requests(), std::vector<Bytes>{Hex("01 01 00 00 00 04 3D C9")});

  // The poller's roles.
  core::RelayBoardStatusClient* role = rig.client.get();
  // The client must also act as the address reporter when reached through the status role alone.
  auto* reporter = dynamic_cast<core::RelayBoardAddressReporter*>(role);
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(reporter->Address(), 1);
}

TEST(RelayClientTest, ABoardOnlyOn0xFFIsFoundAndKept) {
  Rig rig(1, 0xFF);
  rig.board.coils = 0b0010;
  auto relays = rig.client->Status(base::Context::Background());
  ASSERT_TRUE(relays) << relays.error().Message();
  EXPECT_EQ(*relays, (std::array<bool, 4>{false, true, false, false}));
  // Configured address 1 gives candidates 1, 0x55 and 0xFF, tried in order until 0xFF answers.
  EXPECT_EQ(rig.x->Addresses(), (std::vector<std::uint8_t>{1, 0x55, 0xFF}));
  EXPECT_EQ(rig.client->Address(), 255);

  ASSERT_TRUE(rig.client->Status(base::Context::Background()));
  EXPECT_EQ(rig.x->Addresses(), (std::vector<std::uint8_t>{1, 0x55, 0xFF, 0xFF}));
}

TEST(RelayClientTest, NoAnswerAnywhereNamesEveryAddressAndComesBackToTheStart) {
  // Configured 0x55 gives only {0x55, 0xFF}. The board at 7 answers neither, and after two
  // failures the address is back at 0x55.
  Rig rig(0x55, 7);
  auto relays = rig.client->Status(base::Context::Background());
  ASSERT_FALSE(relays);
  EXPECT_EQ(relays.error().Message(),
            "relay board did not respond (address 85: no reply; address 255: no reply)");
  EXPECT_EQ(rig.x->Addresses(), (std::vector<std::uint8_t>{0x55, 0xFF}));
  EXPECT_EQ(rig.client->Address(), 0x55);
}

TEST(RelayClientTest, AMalformedStatusReplyCountsAsAFailureOfThatAddress) {
  Rig rig(1, 0x55);
  // This read coils reply has a byte count of 2 and is seven bytes long, and ParseCoilsReply wants
  // exactly six bytes with a count of 1.
  const Bytes two_bytes = WithCrc(Hex("01 01 02 05 00"));
  Handler board = boardHandler(&rig.board);
  rig.x->handler = [&](const Bytes& req) -> base::Result<Bytes> {
    if (req[0] == 1) return two_bytes;
    return board(req);
  };
  ASSERT_TRUE(rig.client->Status(base::Context::Background()));
  EXPECT_EQ(rig.client->Address(), 0x55);

  // The walk now starts from the kept 0x55 and wraps: 85, then 255, then 1, which still returns
  // the malformed frame.
  rig.board.address = 9;  // now nobody answers
  auto relays = rig.client->Status(base::Context::Background());
  ASSERT_FALSE(relays);
  EXPECT_EQ(relays.error().Message(),
            "relay board did not respond (address 85: no reply; address 255: no reply; "
            "address 1: unexpected status response " + HexLower(two_bytes) + ")");
}

// A failure that comes with the caller's context ended is the caller's:
// the walk stops, and the address in use stays for the next exchange.
TEST(RelayClientTest, AnEndedContextStopsTheWalkAndKeepsTheAddress) {
  struct Case {
    const char* name;
    bool cancel;  // else the deadline passes
    std::string err;
  };
  const Case cases[] = {
      {"cancelled", true, "context canceled"},
      {"past its deadline", false, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    for (bool set : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (set ? " Set" : " Status"));
      Rig rig;
      auto [ctx, cancel] = c.cancel ? base::WithCancel(base::Context::Background())
                                    : base::WithTimeout(base::Context::Background(),
                                                        std::chrono::milliseconds(1));
      Handler board = boardHandler(&rig.board);
      // The handler ends the context during the exchange, by cancelling it or by waiting past the
      // 1 ms deadline, and then fails with the context's own error.
      rig.x->handler = [&, ctx = ctx, cancel = cancel](const Bytes& req) -> base::Result<Bytes> {
        if (c.cancel) {
          cancel();
        } else {
          ctx.Wait();
        }
        (void)board(req);  // the board did act on it; the answer came too late
        return base::Fail(*ctx.Err());
      };
      base::Status st;
      if (set) {
        st = rig.client->Set(ctx, 2, true);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), "write relay 2: " + c.err);
      } else {
        auto relays = rig.client->Status(ctx);
        ASSERT_FALSE(relays);
        EXPECT_EQ(relays.error().Message(), "relay board did not respond (address 1: " + c.err + ")");
      }
      // Only one frame is sent: Status stops its walk, and Set returns after the failed write
      // without a read-back.
      EXPECT_EQ(rig.x->Requests().size(), 1u);
      EXPECT_EQ(rig.client->Address(), 1);

      rig.x->handler = boardHandler(&rig.board);
      ASSERT_TRUE(rig.client->Set(base::Context::Background(), 3, true));
      // The failed frame, then the write and its read-back are all at address 1, so the ended
      // context did not move the address.
      EXPECT_EQ(rig.x->Addresses(), (std::vector<std::uint8_t>{1, 1, 1}));
    }
  }
}

TEST(RelayClientTest, SetWritesChecksTheEchoAndReadsBack) {
  Rig rig;
  ASSERT_TRUE(rig.client->Set(base::Context::Background(), 3, true));
  // Relay 3 is coil index 2, and on is written as 0xFF00. The read-back follows the echoed write.
  EXPECT_EQ(rig.x->Requests(),
            (std::vector<Bytes>{Hex("01 05 00 02 FF 00 2D FA"), ReadCoilsRequest(1)}));
  EXPECT_EQ(rig.board.coils, 0b0100);
  ASSERT_TRUE(rig.client->Set(base::Context::Background(), 3, false));
  EXPECT_EQ(rig.board.coils, 0);
}

TEST(RelayClientTest, SetRejectsRelaysOutsideOneToFourWithoutTraffic) {
  Rig rig;
  for (int relay : {0, 5, -1}) {
    auto st = rig.client->Set(base::Context::Background(), relay, true);
    ASSERT_FALSE(st) << relay;
    EXPECT_EQ(st.error().Message(), "relay must be between 1 and 4");
  }
  EXPECT_TRUE(rig.x->Requests().empty());
}

TEST(RelayClientTest, SetFailures) {
  {  // a reply that is not the echo: the address stays, nothing more is sent
    Rig rig;
    // This is a well-formed write reply for the same coil but with the off value, so it is not the
    // echo.
    const Bytes other = Hex("01 05 00 02 00 00 6C 0A");
    rig.x->handler = [&](const Bytes&) -> base::Result<Bytes> { return other; };
    auto st = rig.client->Set(base::Context::Background(), 3, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "write relay 3 returned 0105000200006c0a, want echo 01050002ff002dfa");
    EXPECT_EQ(rig.client->Address(), 1);
    EXPECT_EQ(rig.x->Requests().size(), 1u);
  }
  {  // a failed write exchange moves the address on without trying it
    Rig rig;
    rig.x->handler = [](const Bytes&) -> base::Result<Bytes> { return base::Fail(noReply()); };
    auto st = rig.client->Set(base::Context::Background(), 2, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "write relay 2: no reply");
    EXPECT_TRUE(st.error().Is(noReply()));
    // After 1 the next candidate is 0x55. It is only stored, as the single request shows.
    EXPECT_EQ(rig.client->Address(), 0x55);
    EXPECT_EQ(rig.x->Requests().size(), 1u);
  }
  {  // the board echoes but the relay stays off
    Rig rig;
    rig.board.obey_writes = false;
    auto st = rig.client->Set(base::Context::Background(), 3, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "verify relay 3: got on=false, want true");
  }
  {  // the read-back finds nobody
    // Configured 0xFF gives candidates {0xFF, 0x55}. The write succeeds, but both read-back
    // attempts fail.
    Rig rig(0xFF, 0xFF);
    Handler board = boardHandler(&rig.board);
    rig.x->handler = [&](const Bytes& req) -> base::Result<Bytes> {
      if (req[1] == kReadCoils) return base::Fail(noReply());
      return board(req);
    };
    auto st = rig.client->Set(base::Context::Background(), 4, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "verify relay 4: relay board did not respond (address 255: no reply; "
              "address 85: no reply)");
  }
}

// A Status from another user must wait until a Set has read its relay back.
TEST(RelayClientTest, TheLockCoversAWriteAndItsReadBack) {
  Rig rig;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> write_started;
  Handler board = boardHandler(&rig.board);
  std::atomic<bool> first_write{true};
  rig.x->handler = [&](const Bytes& req) -> base::Result<Bytes> {
    // Only the first write blocks until release; the exchange keeps the flag from firing a second
    // time.
    if (req[1] == kWriteSingleCoil && first_write.exchange(false)) {
      write_started.set_value();
      released.wait();
    }
    return board(req);
  };

  std::thread setter([&] { EXPECT_TRUE(rig.client->Set(base::Context::Background(), 1, true)); });
  write_started.get_future().wait();
  // The reader's thread id lets the main thread see when the reader blocks on the client's lock.
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = testutil::ThisThread();
    auto relays = rig.client->Status(base::Context::Background());
    ASSERT_TRUE(relays);
    EXPECT_TRUE((*relays)[0]);
  });
  // The write is released only once the Status waits for the lock.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return reader_tid != 0 && testutil::ThreadSleeps(reader_tid); }));
  release.set_value();
  setter.join();
  reader.join();

  EXPECT_FALSE(rig.x->overlapped);
  // The setter's write and read-back come before the reader's read, with no overlap between them.
  EXPECT_EQ(rig.x->Requests(), (std::vector<Bytes>{WriteCoilRequest(1, 1, true),
                                                   ReadCoilsRequest(1), ReadCoilsRequest(1)}));
}

}  // namespace
}  // namespace pylar::relayboard
