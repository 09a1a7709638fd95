#include "internal/mqtttransport/ledger.h"

#include <functional>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace pylar::mqtttransport {
namespace {

using namespace std::chrono_literals;
using Seqs = std::vector<std::uint64_t>;

const Ledger::Clock::time_point t0{std::chrono::hours(1)};
constexpr auto kAckTimeout = 3s;

// A copy the library holds counts until the broker takes it, and then for
// the acknowledgement time-out on that connection; one message of a batch
// that counts holds the whole batch back.
TEST(LedgerTest, ACopyCountsWhileHeldAndForTheAckTimeoutAfterTheBrokerTookIt) {
  Ledger l(kAckTimeout);
  l.Connected();
  EXPECT_FALSE(l.Carries(Seqs{1, 2, 3}, t0));
  l.Taken(7, Seqs{1, 2, 3}, "");
  EXPECT_TRUE(l.Carries(Seqs{1, 2, 3}, t0 + 1h));
  EXPECT_TRUE(l.Carries(Seqs{3, 4, 5}, t0));
  EXPECT_FALSE(l.Carries(Seqs{4, 5}, t0));
  l.Acknowledged(7, Seqs{1, 2, 3}, "", t0);
  EXPECT_TRUE(l.Carries(Seqs{1, 2, 3, 4}, t0 + kAckTimeout - 1ms));
  EXPECT_FALSE(l.Carries(Seqs{1, 2, 3, 4}, t0 + kAckTimeout));
  // Published again after it: the new copy counts from its own taking.
  l.Taken(8, Seqs{1, 2, 3, 4}, "");
  l.Acknowledged(8, Seqs{1, 2, 3, 4}, "", t0 + 4s);
  EXPECT_TRUE(l.Carries(Seqs{1}, t0 + 4s + kAckTimeout - 1ms));
}

// A new connection: what the broker took before no longer counts, what
// the library holds still does, and counts on once the broker takes it
// on the new one.
TEST(LedgerTest, ANewConnectionKeepsOnlyTheCopiesTheLibraryHolds) {
  Ledger l(kAckTimeout);
  l.Connected();
  l.Taken(1, Seqs{1, 2}, "");
  l.Acknowledged(1, Seqs{1, 2}, "", t0);
  l.Taken(2, Seqs{3, 4}, "");
  l.Connected();
  EXPECT_FALSE(l.Carries(Seqs{1, 2}, t0));
  EXPECT_TRUE(l.Carries(Seqs{3}, t0 + 1h));
  l.Acknowledged(2, Seqs{3, 4}, "", t0 + 10s);
  EXPECT_TRUE(l.Carries(Seqs{3, 4}, t0 + 12s));
  EXPECT_FALSE(l.Carries(Seqs{3, 4}, t0 + 13s));
}

// The broker's acknowledgement of an earlier copy says nothing of a later
// one still held; the platform's acknowledgement or refusal ends both.
TEST(LedgerTest, OnlyTheLatestCopyIsAcknowledgedAndThePlatformEndsThem) {
  Ledger l(kAckTimeout);
  l.Connected();
  l.Taken(1, Seqs{1, 2}, "");
  l.Refused();
  EXPECT_FALSE(l.Carries(Seqs{1, 2}, t0));
  l.Taken(2, Seqs{1, 2}, "");
  l.Acknowledged(1, Seqs{1, 2}, "", t0);
  EXPECT_TRUE(l.Carries(Seqs{1, 2}, t0 + 1h));
  l.Taken(3, Seqs{3}, "");
  l.Persisted(2, t0);
  EXPECT_FALSE(l.Carries(Seqs{1, 2}, t0));
  EXPECT_TRUE(l.Carries(Seqs{3}, t0));
}

// A report is in flight only while the library holds it; it counts like a
// message, and not once forgotten.
TEST(LedgerTest, AReportIsInFlightUntilTheBrokerTakesIt) {
  Ledger l(kAckTimeout);
  l.Connected();
  EXPECT_FALSE(l.ReportInFlight("op-1"));
  l.Taken(1, {}, "op-1");
  EXPECT_TRUE(l.ReportInFlight("op-1"));
  EXPECT_TRUE(l.CarriesReport("op-1", t0 + 1h));
  EXPECT_FALSE(l.ReportInFlight("op-2"));
  l.Acknowledged(1, {}, "op-1", t0);
  EXPECT_FALSE(l.ReportInFlight("op-1"));
  EXPECT_TRUE(l.CarriesReport("op-1", t0 + kAckTimeout - 1ms));
  EXPECT_FALSE(l.CarriesReport("op-1", t0 + kAckTimeout));
  l.Taken(2, {}, "op-1");
  l.Connected();
  EXPECT_TRUE(l.ReportInFlight("op-1"));
  l.ForgetReport("op-1");
  EXPECT_FALSE(l.ReportInFlight("op-1"));
  EXPECT_FALSE(l.CarriesReport("op-1", t0));
}

// The middle of every spread: the waits as they are.
std::int64_t Middle(std::int64_t n) { return n / 2; }

// Takes a copy of `seqs` as publication `mid` and has the broker take it
// at `at`.
void Copy(Ledger& l, int mid, const Seqs& seqs, Ledger::Clock::time_point at) {
  l.Taken(mid, seqs, "");
  l.Acknowledged(mid, seqs, "", at);
}

// Without an answer of the platform, each copy the broker takes counts
// twice as long as the one before, from one acknowledgement time-out up to
// the cap; copies on later connections go on from there.
TEST(LedgerTest, CopiesWithoutAnAnswerCountLongerAndLonger) {
  Ledger l(kAckTimeout, Middle);
  l.Connected();
  auto at = t0;
  auto wait = std::chrono::duration_cast<base::Duration>(kAckTimeout);
  for (int mid = 1; mid <= 12; ++mid) {
    SCOPED_TRACE(mid);
    Copy(l, mid, Seqs{1, 2}, at);
    EXPECT_EQ(l.CarriedUntil(Seqs{1, 2}, at), at + wait);
    EXPECT_TRUE(l.Carries(Seqs{2}, at + wait - 1ms));
    EXPECT_FALSE(l.Carries(Seqs{2}, at + wait));
    at += wait;
    wait = std::min<base::Duration>(wait * 2, kMaxCopyWait);
    if (mid == 6) l.Connected();  // the copy of the earlier one no longer counts
  }
  EXPECT_EQ(wait, kMaxCopyWait);
  // A message without copies so far starts from the first wait.
  Copy(l, 20, Seqs{3}, at);
  EXPECT_FALSE(l.Carries(Seqs{3}, at + kAckTimeout));
}

// The longer waits are spread by ±20 %, each drawn once for its copy.
TEST(LedgerTest, TheLongerWaitsAreSpread) {
  for (auto [name, draw, wait] : {std::tuple{"least", std::int64_t{0}, 4800ms},
                                  std::tuple{"most", std::int64_t{-1}, 7200ms}}) {
    SCOPED_TRACE(name);
    int draws = 0;
    Ledger l(kAckTimeout, [&draws, draw = draw](std::int64_t n) {
      ++draws;
      return draw < 0 ? n : draw;
    });
    l.Connected();
    Copy(l, 1, Seqs{1}, t0);
    EXPECT_EQ(draws, 0);  // the first copy's wait is the time-out itself
    Copy(l, 2, Seqs{1}, t0 + 3s);
    EXPECT_EQ(l.CarriedUntil(Seqs{1}, t0 + 3s), t0 + 3s + wait);
    EXPECT_TRUE(l.Carries(Seqs{1}, t0 + 3s + wait - 1ms));
    EXPECT_EQ(draws, 1);
  }
}

// Any answer of the platform starts the waits again: what it has not
// acknowledged counts at most one acknowledgement time-out from the answer,
// and its next copy counts one time-out again.
TEST(LedgerTest, AnAnswerOfThePlatformStartsTheWaitsAgain) {
  struct Case {
    std::string name;
    std::function<void(Ledger&, Ledger::Clock::time_point)> answer;
  };
  const Case cases[] = {
      {"an acknowledgement of older messages", [](Ledger& l, auto at) { l.Persisted(1, at); }},
      {"a report's acknowledgement", [](Ledger& l, auto at) { l.Answered(at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger l(kAckTimeout, Middle);
    l.Connected();
    for (int mid = 1; mid <= 4; ++mid) Copy(l, mid, Seqs{1, 2}, t0);
    EXPECT_TRUE(l.Carries(Seqs{2}, t0 + 20s));  // the fourth copy counts 24 s
    c.answer(l, t0 + 10s);
    EXPECT_TRUE(l.Carries(Seqs{2}, t0 + 13s - 1ms));
    EXPECT_FALSE(l.Carries(Seqs{2}, t0 + 13s));
    Copy(l, 5, Seqs{2}, t0 + 20s);
    EXPECT_FALSE(l.Carries(Seqs{2}, t0 + 23s));
  }
  // A copy the library still holds counts on until the broker takes it.
  Ledger l(kAckTimeout, Middle);
  l.Connected();
  l.Taken(1, Seqs{5}, "");
  l.Answered(t0);
  EXPECT_EQ(l.CarriedUntil(Seqs{5}, t0 + 1h), Ledger::Clock::time_point::max());
  l.Acknowledged(1, Seqs{5}, "", t0 + 1h);
  EXPECT_EQ(l.CarriedUntil(Seqs{5}, t0 + 1h), t0 + 1h + kAckTimeout);
}

// The messages below the oldest of the batch being sent are sent no more:
// their copies go, the others stay.
TEST(LedgerTest, CopiesBelowTheBatchBeingSentAreForgotten) {
  Ledger l(kAckTimeout);
  l.Connected();
  for (std::uint64_t seq = 1; seq <= 200; ++seq) Copy(l, static_cast<int>(seq), Seqs{seq}, t0);
  EXPECT_EQ(l.MessagesKept(), 200u);
  l.ForgetBelow(101);
  EXPECT_EQ(l.MessagesKept(), 100u);
  EXPECT_FALSE(l.Carries(Seqs{100}, t0));
  EXPECT_TRUE(l.Carries(Seqs{101}, t0));
}

}  // namespace
}  // namespace pylar::mqtttransport
