#include "cmd/pylar-agent/aging_relays.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/relayboard/client.h"
#include "internal/relayboard/modbus.h"
#include "internal/relayboard/test_board.h"
#include "internal/testutil/running.h"

namespace pylar::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Steady = base::Context::Clock;

struct Write {
  int relay;
  bool on;
  bool operator==(const Write&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << "relay " << w.relay << (w.on ? " on" : " off");
}

// Records every write; fails the writes it is told to.
class FakeSetter final : public agingRelaySetter {
 public:
  base::Status Set(const base::Context& ctx, int relay, bool on) override {
    std::lock_guard lock(mu_);
    writes_.push_back({relay, on});
    contextsDone_.push_back(ctx.Done());
    if (failing_) return base::Fail(base::Error::New("relay board did not respond"));
    return {};
  }
  std::vector<Write> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }
  std::vector<bool> ContextsDone() {
    std::lock_guard lock(mu_);
    return contextsDone_;
  }
  void SetFailing(bool f) {
    std::lock_guard lock(mu_);
    failing_ = f;
  }

 private:
  std::mutex mu_;
  std::vector<Write> writes_;
  std::vector<bool> contextsDone_;
  bool failing_ = false;
};

// Both clocks, moved by the test. Wall time starts on an even Unix second.
struct FakeClock {
  std::atomic<std::int64_t> offset_ns{0};
  base::Time wallStart = base::Time(std::chrono::seconds(1'700'000'000));
  Steady::time_point steadyStart = Steady::time_point(std::chrono::hours(1000));

  agingClock Clock() {
    return {[this] { return wallStart + std::chrono::nanoseconds(offset_ns.load()); },
            [this] { return steadyStart + std::chrono::nanoseconds(offset_ns.load()); }};
  }
  void Advance(base::Duration d) { offset_ns += d.count(); }
};

class AgingRelaysTest : public ::testing::Test {
 protected:
  agingRelayController::Options Opts() {
    agingRelayController::Options o;
    o.client = setter_;
    o.pcRelay = 3;
    o.routerRelay = 2;
    o.cycleRelay = 4;
    o.ledPowerRelay = 1;
    o.log = base::Logger(logs_, base::LogOptions{.level = base::LogLevel::kDebug});
    o.clock = clock_.Clock();
    return o;
  }
  // One tick of the loop at the current fake time.
  void Tick(agingRelayController& c) {
    const agingMoment t = c.now();
    c.apply(base::Context::Background(), c.activeAt(t), t);
  }
  int CountLines(std::string_view needle) {
    int n = 0;
    for (const auto& line : logs_->Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  std::shared_ptr<FakeSetter> setter_ = std::make_shared<FakeSetter>();
  std::shared_ptr<base::MemoryLogWriter> logs_ = std::make_shared<base::MemoryLogWriter>();
  FakeClock clock_;
};

TEST_F(AgingRelaysTest, WithoutRenewalsEveryRelayIsPoweredOnceAndLeftAlone) {
  auto o = Opts();
  o.cutLEDPower = true;
  agingRelayController c(o);
  for (int i = 0; i < 30; ++i) {
    Tick(c);
    clock_.Advance(100ms);
  }
  // coil_on_cuts_power true: powered = coil released.
  EXPECT_THAT(setter_->Take(), ElementsAre(Write{3, false}, Write{2, false}, Write{4, false}, Write{1, false}));
}

TEST_F(AgingRelaysTest, DoorOpenCyclesOnOddUnixSecondsAndKeepsTheLEDPowerCut) {
  auto o = Opts();
  o.cutLEDPower = true;
  agingRelayController c(o);
  Tick(c);
  setter_->Take();
  std::vector<std::vector<Write>> perSecond;
  for (int second = 0; second < 4; ++second) {
    c.Renew(true);
    for (int i = 0; i < 10; ++i) {
      Tick(c);
      clock_.Advance(100ms);
    }
    perSecond.push_back(setter_->Take());
  }
  // Second 0 is even: only the LED power is cut; odd seconds cut the three.
  EXPECT_THAT(perSecond[0], ElementsAre(Write{1, true}));
  EXPECT_THAT(perSecond[1], ElementsAre(Write{3, true}, Write{2, true}, Write{4, true}));
  EXPECT_THAT(perSecond[2], ElementsAre(Write{3, false}, Write{2, false}, Write{4, false}));
  EXPECT_THAT(perSecond[3], ElementsAre(Write{3, true}, Write{2, true}, Write{4, true}));
  EXPECT_EQ(CountLines("aging relay changed"), 4 + 1 + 9);
  EXPECT_EQ(CountLines("door_open_pattern=true"), 1 + 9);
}

TEST_F(AgingRelaysTest, ALapsedLeasePowersEverythingAtTheFirstTickAtItsEnd) {
  agingRelayController c(Opts());
  Tick(c);
  clock_.Advance(1500ms);  // inside an odd second
  c.Renew(true);
  Tick(c);
  EXPECT_THAT(setter_->Take(), ElementsAre(Write{3, false}, Write{2, false}, Write{4, false}, Write{3, true},
                                           Write{2, true}, Write{4, true}));
  // The 4 s lease runs out at 5.5 s, inside an odd second again, so only
  // the lapse can power the relays.
  clock_.Advance(4s - 1ns);
  EXPECT_TRUE(c.activeAt(c.now()));
  Tick(c);
  EXPECT_TRUE(setter_->Take().empty());
  clock_.Advance(1ns);
  EXPECT_FALSE(c.activeAt(c.now()));
  Tick(c);
  EXPECT_THAT(setter_->Take(), ElementsAre(Write{3, false}, Write{2, false}, Write{4, false}));
}

TEST_F(AgingRelaysTest, ClosedDoorRenewalPowersAndReopeningFollowsUnixTime) {
  agingRelayController c(Opts());
  Tick(c);
  clock_.Advance(1s);
  c.Renew(true);
  Tick(c);
  setter_->Take();
  c.Renew(false);
  EXPECT_FALSE(c.activeAt(c.now())) << "closed door: inactive whatever the lease";
  Tick(c);
  EXPECT_THAT(setter_->Take(), ElementsAre(Write{3, false}, Write{2, false}, Write{4, false}));
  clock_.Advance(2s);  // 3 s: odd again, not a fresh start of the pattern
  c.Renew(true);
  Tick(c);
  EXPECT_THAT(setter_->Take(), ElementsAre(Write{3, true}, Write{2, true}, Write{4, true}));
}

TEST_F(AgingRelaysTest, CoilSenseInverts) {
  auto o = Opts();
  o.coilOnCutsPower = false;
  o.cutLEDPower = true;
  agingRelayController c(o);
  Tick(c);
  EXPECT_THAT(setter_->Take(), ElementsAre(Write{3, true}, Write{2, true}, Write{4, true}, Write{1, true}));
  clock_.Advance(1s);
  c.Renew(true);
  Tick(c);
  EXPECT_THAT(setter_->Take(), ElementsAre(Write{3, false}, Write{2, false}, Write{4, false}, Write{1, false}));
}

TEST_F(AgingRelaysTest, SlotLengthFollowsTheCycleInterval) {
  auto o = Opts();
  o.cycleInterval = 250ms;
  agingRelayController c(o);
  Tick(c);
  setter_->Take();
  c.Renew(true);
  std::vector<bool> pcStates;
  for (int i = 0; i < 8; ++i) {
    Tick(c);
    for (const auto& w : setter_->Take()) {
      if (w.relay == 3) pcStates.push_back(w.on);
    }
    clock_.Advance(125ms);
  }
  // Slots of 250 ms: cut in slots 1 and 3 of the second.
  EXPECT_THAT(pcStates, ElementsAre(true, false, true));
}

TEST_F(AgingRelaysTest, FailedWritesWarnOncePerMinuteAndRecoverOnceAtInfo) {
  agingRelayController c(Opts());
  setter_->SetFailing(true);
  for (int i = 0; i < 300; ++i) {  // 30 s of ticks
    Tick(c);
    clock_.Advance(100ms);
  }
  EXPECT_EQ(setter_->Take().size(), 900u) << "every tick retries every relay";
  EXPECT_EQ(CountLines("set aging relay"), 3) << "one warning per relay when its failures start";
  clock_.Advance(30s);
  Tick(c);
  EXPECT_EQ(CountLines("set aging relay"), 6) << "a minute later, one more each";
  EXPECT_EQ(CountLines("level=WARN msg=\"set aging relay\" relay=3 on=false err=\"relay board did not respond\""), 2)
      << logs_->Text();

  setter_->SetFailing(false);
  Tick(c);
  Tick(c);
  EXPECT_EQ(setter_->Take().size(), 3 + 3u);
  EXPECT_EQ(CountLines("aging relay recovered"), 3);
  EXPECT_EQ(CountLines("after_failures=301"), 3) << logs_->Text();
  EXPECT_EQ(CountLines("aging relay changed"), 3);
}

TEST_F(AgingRelaysTest, OneFailureThenSuccess) {
  agingRelayController c(Opts());
  setter_->SetFailing(true);
  Tick(c);
  setter_->SetFailing(false);
  clock_.Advance(100ms);
  Tick(c);
  EXPECT_EQ(CountLines("set aging relay"), 3);
  EXPECT_EQ(CountLines("aging relay changed"), 3);
  EXPECT_EQ(setter_->Take().size(), 6u);
}

TEST_F(AgingRelaysTest, ShutdownPowersCutRelaysOnAFreshContext) {
  auto o = Opts();
  o.cutLEDPower = true;
  o.tick = 5ms;
  o.clock = agingClock::System();  // real time; renewals keep the lease
  agingRelayController c(o);
  {
    testutil::Running running(c);
    // Wait for a cut written while the pattern runs.
    ASSERT_TRUE(testutil::Eventually([&] {
      c.Renew(true);
      for (const auto& w : setter_->Take()) {
        if (w.relay == 1 && w.on) return true;
      }
      return false;
    }));
    setter_->Take();
  }
  auto finalWrites = setter_->Take();
  EXPECT_THAT(finalWrites, ::testing::Contains(Write{1, false}));
  auto done = setter_->ContextsDone();
  EXPECT_FALSE(done.back()) << "the final pass runs on a context that has not ended";
}

// A failed cut may still have switched the coil (the read-back was lost):
// going back to powered must write the relay, although powered is what was
// last written successfully.
TEST_F(AgingRelaysTest, AFailedWriteLeavesTheRelayUnknown) {
  agingRelayController c(Opts());
  Tick(c);
  clock_.Advance(1s);
  c.Renew(true);
  setter_->SetFailing(true);
  Tick(c);
  setter_->SetFailing(false);
  setter_->Take();
  c.Renew(false);
  Tick(c);
  EXPECT_THAT(setter_->Take(), ElementsAre(Write{3, false}, Write{2, false}, Write{4, false}));
  Tick(c);
  EXPECT_TRUE(setter_->Take().empty()) << "known again after the write";
}

TEST_F(AgingRelaysTest, FinalPassReportsEveryFailure) {
  agingRelayController c(Opts());
  setter_->SetFailing(true);
  Tick(c);
  c.apply(base::Context::Background(), false, c.now(), /*final=*/true);
  EXPECT_EQ(CountLines("set aging relay"), 6);
}

// The real relay-board client on a pseudo-terminal board.
TEST(AgingRelaysOverTheLine, CoilWritesReachTheBoard) {
  relayboard::testing::PtyPeer peer;
  ASSERT_TRUE(peer.Ok());
  relayboard::testing::Board board;
  board.coils = 0b1111;
  std::mutex mu;
  std::vector<Write> coilWrites;
  peer.Start([&](const relayboard::Bytes& req) {
    std::lock_guard lock(mu);
    if (req[1] == relayboard::kWriteSingleCoil) coilWrites.push_back({req[3] + 1, req[4] == 0xFF});
    return std::vector<relayboard::testing::Reply>{{.bytes = board.Handle(req)}};
  });
  auto client = relayboard::New({.Port = peer.Path(), .Baud = 9600, .Address = 1, .Timeout = 2s});
  ASSERT_TRUE(client) << client.error().Message();

  agingRelayController::Options o;
  o.client = relayBoardSetter(*client);
  o.cutLEDPower = true;
  agingRelayController c(o);
  const auto ctx = base::Context::Background();
  c.apply(ctx, false, c.now());
  c.apply(ctx, true, c.now());
  c.apply(ctx, false, c.now(), /*final=*/true);
  std::lock_guard lock(mu);
  // Powered at start (coils released), the LED power cut under the lease
  // (the other three follow the current second), powered again at the end.
  ASSERT_GE(coilWrites.size(), 6u);
  EXPECT_THAT(std::vector<Write>(coilWrites.begin(), coilWrites.begin() + 4),
              ElementsAre(Write{3, false}, Write{2, false}, Write{4, false}, Write{1, false}));
  EXPECT_NE(std::find(coilWrites.begin() + 4, coilWrites.end(), Write{1, true}), coilWrites.end());
  EXPECT_EQ(coilWrites.back(), (Write{1, false}));
  EXPECT_EQ(board.coils, 0) << "every coil released: everything powered";
}

// The agent stops at any moment of an aging pass: the stop lands at each
// request the passes send in turn (the powering pass at start, then the
// cutting one), before or after the board's answer. The final pass must
// reach the board, which answers only its own address, and leave every
// relay powered.
TEST(AgingRelaysOverTheLine, AStopAtAnyWriteLeavesEveryRelayPowered) {
  using relayboard::Bytes;
  using relayboard::testing::Reply;
  // Two passes of four relays, each a write and its read-back.
  constexpr int kRequests = 16;
  for (const bool answerFirst : {false, true}) {
    for (int stopAt = 0; stopAt < kRequests; ++stopAt) {
      SCOPED_TRACE(::testing::Message() << "stop at request " << stopAt
                                        << (answerFirst ? ", after the answer" : ", before the answer"));
      relayboard::testing::PtyPeer peer;
      ASSERT_TRUE(peer.Ok());
      std::mutex mu;
      relayboard::testing::Board board;
      board.coils = 0b1111;  // left cut by an earlier run
      auto [ctx, stop] = base::WithCancel(base::Context::Background());
      int seen = 0;
      peer.Start([&, stop = stop](const Bytes& req) {
        std::lock_guard lock(mu);
        Bytes answer = board.Handle(req);
        if (seen++ != stopAt) return std::vector<Reply>{{.bytes = answer}};
        if (answerFirst) {
          peer.Send(answer);
          stop();
          return std::vector<Reply>{};
        }
        stop();
        return std::vector<Reply>{{.bytes = answer}};
      });
      auto client = relayboard::New({.Port = peer.Path(), .Baud = 9600, .Address = 1, .Timeout = 2s});
      ASSERT_TRUE(client) << client.error().Message();

      FakeClock clock;
      clock.Advance(1s);  // an odd Unix second: the pattern cuts everything
      auto logs = std::make_shared<base::MemoryLogWriter>();
      agingRelayController::Options o;
      o.client = relayBoardSetter(*client);
      o.cutLEDPower = true;
      o.clock = clock.Clock();
      o.tick = 1ms;
      o.log = base::Logger(logs, base::LogOptions{.level = base::LogLevel::kDebug});
      agingRelayController c(o);
      c.Renew(true);  // the fake steady clock stands still: the lease holds
      c.Run(ctx);

      std::lock_guard lock(mu);
      EXPECT_EQ(board.coils, 0) << "every coil released: everything powered";
      for (const Bytes& req : peer.Requests()) EXPECT_EQ(req[0], 1) << "only the board's own address";
      EXPECT_EQ(peer.Clears(), 0) << "no exchange was retried";
      EXPECT_EQ((*client)->Address(), 1);
      EXPECT_EQ(logs->Text().find("set aging relay"), std::string::npos) << logs->Text();
    }
  }
}

}  // namespace
}  // namespace pylar::agent
