// The serial exchanger and the client over a pseudo-terminal: the test
// plays the board on the master side, the client opens the slave path as
// it would open a USB adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "internal/relayboard/client.h"
#include "internal/relayboard/exchanger.h"
#include "internal/relayboard/test_board.h"

namespace pylar::relayboard {
namespace {

using namespace std::chrono_literals;
using testing::Board;
using testing::Hex;
using testing::PtyPeer;
using testing::Reply;
using testing::WithCrc;

// Tests that wait for a time-out keep it short; tests whose board answers at
// once use a long one, so that a slow machine cannot turn a prompt reply
// into a late one. Where one time-out must both run out on silence and
// hold a reply (or the first bytes of one), it is waited out at a length
// that a board slow to be scheduled still answers within.
Config lineConfig(const std::string& port, base::Duration timeout = 60ms) {
  return {.Port = port, .Baud = 9600, .Address = 1, .Timeout = timeout};
}
constexpr base::Duration kPrompt = 2s;
constexpr base::Duration kSilentOrAnswered = 500ms;

std::shared_ptr<Client> newClient(const Config& cfg) {
  auto c = New(cfg);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

std::vector<std::uint8_t> addressesOf(const std::vector<Bytes>& frames) {
  std::vector<std::uint8_t> out;
  for (const Bytes& f : frames) out.push_back(f[0]);
  return out;
}

class SerialRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Ok()); }
  Board board_;  // played by the peer's thread until it ends
  PtyPeer peer_;
};

TEST_F(SerialRelayTest, StatusAndSetOverTheLine) {
  board_.coils = 0b0101;
  peer_.StartBoard(&board_);
  auto client = newClient(lineConfig(peer_.Path(), kPrompt));
  auto relays = client->Status(base::Context::Background());
  ASSERT_TRUE(relays) << relays.error().Message();
  EXPECT_EQ(*relays, (std::array<bool, 4>{true, false, true, false}));

  ASSERT_TRUE(client->Set(base::Context::Background(), 2, true));
  EXPECT_EQ(peer_.Coils(), 0b0111);
  EXPECT_EQ(peer_.Requests(),
            (std::vector<Bytes>{Hex("01 01 00 00 00 04 3D C9"), WriteCoilRequest(1, 2, true),
                                ReadCoilsRequest(1)}));
  EXPECT_EQ(peer_.Clears(), 0);
}

TEST_F(SerialRelayTest, ExceptionCode2TriggersTheParserClearRetry) {
  int seen = 0;
  board_.coils = 0b1000;
  auto stopper = peer_.Stopper();
  peer_.Start([&](const Bytes& req) {
    if (seen++ == 0) return std::vector<Reply>{{.bytes = WithCrc(Hex("01 81 02"))}};
    return std::vector<Reply>{{.bytes = board_.Handle(req)}};
  });
  auto client = newClient(lineConfig(peer_.Path(), kPrompt));
  auto relays = client->Status(base::Context::Background());
  ASSERT_TRUE(relays) << relays.error().Message();
  EXPECT_EQ(*relays, (std::array<bool, 4>{false, false, false, true}));
  EXPECT_EQ(peer_.Clears(), 1);
  EXPECT_EQ(peer_.Requests().size(), 2u);
}

TEST_F(SerialRelayTest, BothAttemptsFailingGiveBothCauses) {
  peer_.Start([](const Bytes&) { return std::vector<Reply>{{.bytes = WithCrc(Hex("01 81 02"))}}; });
  auto x = NewSerialExchanger(lineConfig(peer_.Path(), kPrompt));
  auto reply = x->Exchange(base::Context::Background(), ReadCoilsRequest(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(),
            "normal attempt: Modbus exception code 0x02; "
            "Diustou parser-clear retry: Modbus exception code 0x02");
  ASSERT_NE(reply.error().Cause(), nullptr);
  EXPECT_EQ(reply.error().Cause()->Message(), "Modbus exception code 0x02");
  EXPECT_EQ(peer_.Clears(), 1);
}

// What the board sends back, and what each attempt then reports.
TEST_F(SerialRelayTest, BadRepliesAndTheirErrors) {
  struct Case {
    Bytes reply;
    std::string err;
    bool waits;  // the error comes only when the time is up
  };
  Bytes bad_crc = WithCrc(Hex("01 01 01 05"));
  bad_crc[4] ^= 0xFF;
  const Case cases[] = {
      {{}, "timeout after reading 0/3 bytes", true},
      {Hex("01"), "timeout after reading 1/3 bytes", true},
      {Hex("01 01 01 05"), "timeout after reading 1/3 bytes", true},  // CRC never comes
      {WithCrc(Hex("07 01 01 05")), "response address 7, want 1", false},
      {WithCrc(Hex("01 03 02 00 05")), "unexpected Modbus function 0x03", false},
      {bad_crc, "invalid response CRC: " + HexLower(bad_crc), false},
  };
  Bytes current;
  std::mutex mu;
  auto stopper = peer_.Stopper();
  peer_.Start([&](const Bytes&) {
    std::lock_guard lock(mu);
    return std::vector<Reply>{{.bytes = current}};
  });
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      current = c.reply;
    }
    // A reply cut short must be on the line before the time runs out.
    const base::Duration timeout =
        !c.waits ? kPrompt : (c.reply.empty() ? 60ms : kSilentOrAnswered);
    auto x = NewSerialExchanger(lineConfig(peer_.Path(), timeout));
    auto reply = x->Exchange(base::Context::Background(), ReadCoilsRequest(1));
    ASSERT_FALSE(reply) << HexLower(c.reply);
    EXPECT_EQ(reply.error().Message(),
              "normal attempt: " + c.err + "; Diustou parser-clear retry: " + c.err);
  }
}

TEST_F(SerialRelayTest, ABoardAnsweringOnlyOn0xFF) {
  board_.address = 0xFF;
  board_.coils = 0b0001;
  peer_.StartBoard(&board_);
  auto client = newClient(lineConfig(peer_.Path(), kSilentOrAnswered));
  auto relays = client->Status(base::Context::Background());
  ASSERT_TRUE(relays) << relays.error().Message();
  EXPECT_EQ(*relays, (std::array<bool, 4>{true, false, false, false}));
  // Each wrong address fails twice: the normal attempt and the retry.
  EXPECT_EQ(addressesOf(peer_.Requests()), (std::vector<std::uint8_t>{1, 1, 0x55, 0x55, 0xFF}));
  EXPECT_EQ(peer_.Clears(), 2);
  EXPECT_EQ(client->Address(), 255);

  ASSERT_TRUE(client->Status(base::Context::Background()));
  EXPECT_EQ(addressesOf(peer_.Requests()).back(), 0xFF);
  EXPECT_EQ(peer_.Requests().size(), 6u);
}

// The poller bounds each read by the reply time-out. A deadline that ends
// the wait only when the board has had its time is the address's failure,
// so successive bounded reads still walk to the address that answers.
TEST_F(SerialRelayTest, ReadsBoundedByTheTimeOutStillWalkTheAddresses) {
  board_.address = 0xFF;
  peer_.StartBoard(&board_);
  const Config cfg = lineConfig(peer_.Path(), kSilentOrAnswered);
  auto client = newClient(cfg);
  std::vector<std::string> errors;
  for (int poll = 0; poll < 3; ++poll) {
    auto bounded = base::WithTimeout(base::Context::Background(), cfg.Timeout);
    auto relays = client->Status(bounded.ctx);
    errors.push_back(relays ? "ok" : relays.error().Message());
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "relay board did not respond (address 1: timeout after reading 0/3 bytes)",
                        "relay board did not respond (address 85: timeout after reading 0/3 bytes)",
                        "ok"}));
  EXPECT_EQ(client->Address(), 0xFF);
  EXPECT_EQ(peer_.Clears(), 0) << "no retry once the read's time is up";
}

TEST_F(SerialRelayTest, LateRepliesAndNoiseAreDiscarded) {
  // The first request gets no answer in time. Its stale reply comes while
  // the retry pauses after the parser-clear sequence and must not be taken
  // for the retry's answer.
  board_.coils = 0b0001;
  int seen = 0;
  auto stopper = peer_.Stopper();
  peer_.Start(
      [&](const Bytes& req) {
        if (seen++ == 0) return std::vector<Reply>{};
        return std::vector<Reply>{{.bytes = board_.Handle(req)}};
      },
      [] { return std::vector<Reply>{{.bytes = WithCrc(Hex("01 01 01 0F"))}}; });
  // The pause lasts until the stale reply waits on the line, however late
  // the peer gets to send it.
  const Config cfg = lineConfig(peer_.Path(), kSilentOrAnswered);
  auto made = New(cfg, NewSerialExchanger(cfg, {.pause = [this](const base::Context&) {
                    EXPECT_TRUE(peer_.WaitQueued(6));
                  }}));
  ASSERT_TRUE(made) << made.error().Message();
  auto client = *made;
  auto relays = client->Status(base::Context::Background());
  ASSERT_TRUE(relays) << relays.error().Message();
  EXPECT_EQ(*relays, (std::array<bool, 4>{true, false, false, false}));

  // A reply that arrives after an exchange ended, and line noise, wait on
  // the line until the next exchange discards them.
  peer_.Send(WithCrc(Hex("01 01 01 0E")));
  peer_.Send(Hex("00 FF 13 0D"));
  ASSERT_TRUE(peer_.WaitQueued(10));
  relays = client->Status(base::Context::Background());
  ASSERT_TRUE(relays) << relays.error().Message();
  EXPECT_EQ(*relays, (std::array<bool, 4>{true, false, false, false}));
  EXPECT_EQ(peer_.Clears(), 1);
}

TEST_F(SerialRelayTest, AContextEndingDuringThePauseEndsTheRetry) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  peer_.Start([](const Bytes&) { return std::vector<Reply>{}; },
              [cancel = cancel] {
                cancel();
                return std::vector<Reply>{};
              });
  // The pause lasts until the peer's cancel ends it, however late the peer
  // gets to run.
  auto x = NewSerialExchanger(lineConfig(peer_.Path()), {.pause = [](const base::Context& ctx) {
                                (void)ctx.SleepFor(1h);
                              }});
  auto reply = x->Exchange(ctx, ReadCoilsRequest(1));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(),
            "normal attempt: timeout after reading 0/3 bytes; "
            "Diustou parser-clear retry: context canceled");
  EXPECT_TRUE(reply.error().Is(base::Canceled()));
  EXPECT_EQ(peer_.Requests().size(), 1u);  // the retry never sent its request
}

// A Set that its caller gives up on while the board's echo is awaited:
// nothing more goes on the line (no retry, no parser-clear sequence, no
// read-back), the address stays, and the next Set, to another relay, goes
// to the same address and is not misled by the echo that comes late.
TEST_F(SerialRelayTest, ACutShortSetThenAPromptOne) {
  struct Case {
    const char* name;
    bool cancel;  // else the caller's deadline passes
  };
  const Case cases[] = {{"cancelled, echo after the stop", true},
                        {"deadline passed, no echo", false}};
  std::mutex mu;
  const Case* current = nullptr;
  base::CancelFunc stop;
  int seen = 0;
  auto stopper = peer_.Stopper();
  peer_.Start([&](const Bytes& req) {
    std::lock_guard lock(mu);
    if (seen++ == 0) {
      if (!current->cancel) {
        (void)board_.Handle(req);  // switched, but the echo never comes
        return std::vector<Reply>{};
      }
      // The echo comes a little after the stop: after the next exchange
      // has discarded the input.
      stop();
      return std::vector<Reply>{{.delay = 10ms, .bytes = board_.Handle(req)}};
    }
    return std::vector<Reply>{{.bytes = board_.Handle(req)}};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(lineConfig(peer_.Path(), kPrompt));
    auto [ctx, cancel] = c.cancel ? base::WithCancel(base::Context::Background())
                                  : base::WithTimeout(base::Context::Background(), 100ms);
    const std::size_t before = peer_.Requests().size();
    {
      std::lock_guard lock(mu);
      current = &c;
      stop = cancel;
      seen = 0;
      board_.coils = 0;
    }
    const auto started = std::chrono::steady_clock::now();
    auto st = client->Set(ctx, 2, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), std::string("write relay 2: ") +
                                        (c.cancel ? "context canceled" : "context deadline exceeded"));
    EXPECT_EQ(client->Address(), 1);

    ASSERT_TRUE(client->Set(base::Context::Background(), 4, true));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kPrompt / 2)
        << "neither exchange waits for a time-out";
    const auto all = peer_.Requests();
    EXPECT_EQ(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector<Bytes>{WriteCoilRequest(1, 2, true), WriteCoilRequest(1, 4, true),
                                  ReadCoilsRequest(1)}));
    EXPECT_EQ(peer_.Clears(), 0);
    std::lock_guard lock(mu);
    EXPECT_EQ(board_.coils, 0b1010);
  }
}

// A wait on the line ends as soon as the context does, not at the next
// read time-out or at the reply's deadline.
TEST_F(SerialRelayTest, AnEndingContextWakesTheWaitAtOnce) {
  std::promise<void> asked;
  auto stopper = peer_.Stopper();
  peer_.Start([&](const Bytes&) {
    asked.set_value();
    return std::vector<Reply>{};
  });
  auto x = NewSerialExchanger(lineConfig(peer_.Path(), 1h));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto result = std::async(std::launch::async,
                           [&, ctx = ctx] { return x->Exchange(ctx, ReadCoilsRequest(1)); });
  asked.get_future().wait();
  cancel();
  auto reply = result.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "context canceled");
  EXPECT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(peer_.Clears(), 0);
}

TEST(SerialExchangerTest, PortLookupAndOpenFailures) {
  struct Case {
    Config cfg;
    std::string err;
  };
  const Case cases[] = {
      {lineConfig("/dev/pylar-no-such-tty"),
       "open /dev/pylar-no-such-tty: no such file or directory"},
      {lineConfig("/dev/null"), "open /dev/null: inappropriate ioctl for device"},
      {lineConfig("auto"), "automatic serial port requires a USB selector"},
  };
  for (const Case& c : cases) {
    auto reply = NewSerialExchanger(c.cfg)->Exchange(base::Context::Background(),
                                                     ReadCoilsRequest(1));
    ASSERT_FALSE(reply) << c.cfg.Port;
    EXPECT_EQ(reply.error().Message(),
              "normal attempt: " + c.err + "; Diustou parser-clear retry: " + c.err);
  }
}

}  // namespace
}  // namespace pylar::relayboard
