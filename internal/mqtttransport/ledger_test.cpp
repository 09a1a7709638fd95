#include "internal/mqtttransport/ledger.h"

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
  l.Persisted(2);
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

}  // namespace
}  // namespace pylar::mqtttransport
