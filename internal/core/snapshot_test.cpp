/*
 * Tests the snapshot records' rules: the failure bookkeeping of LinkHealth and HostState, and the
 * health rules at and just past their bounds on both clocks. It also covers a NovaStar
 * controller's module summary, the copy-on-write helpers UpdateCard and UpdateController, and the
 * text form of Severity. Most tests are case tables judged at kT0 plus an age, so neighbouring
 * cases differ in one input.
 */
#include "internal/core/snapshot.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/severity.h"

namespace pylar::core {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using PS = novastar::ModulePresenceState;

// A fixed wall instant far from the zero time, so a record stamped with it differs from an unset
// one.
const base::Time kT0 = base::Time{} + hours(24 * 365 * 54);

// Two failures after a success keep LastOK, EverSucceeded and the shared Status pointer; the last
// message wins and Consecutive counts both. The next success clears error and count.
TEST(BookkeepingTest, FailureKeepsLastSuccessAndReadingsSuccessResets) {
  DeviceState d;
  d.Present = true;
  auto status = std::make_shared<const mc300::Status>();
  d.Status = status;
  d.RecordSuccess(kT0);
  EXPECT_EQ(d.LastOK, kT0);
  EXPECT_EQ(d.LastAttempt, kT0);
  EXPECT_TRUE(d.EverSucceeded);

  d.RecordFailure(kT0 + seconds(3), base::Error::New("read timeout"));
  d.RecordFailure(kT0 + seconds(6), "no reply");
  EXPECT_EQ(d.LastOK, kT0);
  EXPECT_EQ(d.LastAttempt, kT0 + seconds(6));
  EXPECT_EQ(d.LastError, "no reply");
  EXPECT_EQ(d.Consecutive, 2);
  EXPECT_TRUE(d.EverSucceeded);
  EXPECT_EQ(d.Status, status);

  d.RecordSuccess(kT0 + seconds(9));
  EXPECT_EQ(d.LastOK, kT0 + seconds(9));
  EXPECT_EQ(d.LastError, "");
  EXPECT_EQ(d.Consecutive, 0);
}

// HostState has no EverSucceeded; a failure before any success leaves LastOK at the zero time.
TEST(BookkeepingTest, HostStateHasNoFirstSuccessFlag) {
  HostState h;
  h.RecordFailure(kT0, "disk: statfs failed");
  EXPECT_EQ(h.Consecutive, 1);
  EXPECT_EQ(h.LastOK, base::Time{});
  h.RecordSuccess(kT0 + seconds(30));
  EXPECT_EQ(h.LastOK, kT0 + seconds(30));
  EXPECT_EQ(h.LastError, "");
  EXPECT_EQ(h.Consecutive, 0);
}

// The MC300 and NovaStar rules share the bound arithmetic; both are checked
// at the bound and one nanosecond past it.
TEST(HealthTest, DeviceAndControllerAtTheStalenessBound) {
  // present sets Present on the device only. The controller has no such flag, so the "not
  // configured" row expects different results for the two records.
  struct Case {
    const char* name;
    bool present;
    bool succeeded;
    int failures_after;
    nanoseconds age;
    bool device_healthy;
    bool controller_healthy;
  };
  const Case cases[] = {
      {"never read", true, false, 0, seconds(0), false, false},
      {"fresh", true, true, 0, seconds(1), true, true},
      {"age equals bound", true, true, 0, kStaleAfter, true, true},
      {"one ns past bound", true, true, 0, kStaleAfter + nanoseconds(1), false, false},
      {"failure after success", true, true, 1, seconds(1), false, false},
      {"not configured", false, true, 0, seconds(1), false, true},
  };
  // Both records take their monotonic instant at the call, and RecordSuccess took one just before.
  // The monotonic age is therefore tiny, and the wall age c.age decides each case.
  for (const auto& c : cases) {
    DeviceState d;
    d.Present = c.present;
    NovaStarControllerState n;
    if (c.succeeded) {
      d.RecordSuccess(kT0);
      n.RecordSuccess(kT0);
    }
    for (int i = 0; i < c.failures_after; ++i) {
      d.RecordFailure(kT0, "x");
      n.RecordFailure(kT0, "x");
    }
    const base::Time now = kT0 + c.age;
    EXPECT_EQ(d.Healthy(kStaleAfter, now), c.device_healthy) << c.name;
    EXPECT_EQ(n.Healthy(kStaleAfter, now), c.controller_healthy) << c.name;
  }
}

// A success seen 31 s ago on the monotonic clock is stale, with or without a
// backward step of the wall clock since; a fresh one stays fresh after it.
TEST(HealthTest, ABackwardStepOfTheWallClockKeepsNoSilentDeviceFresh) {
  // A monotonic instant 31 s back, one second past kStaleAfter.
  const auto long_ago = std::chrono::steady_clock::now() - seconds(31);
  // A step of -2 h sets the wall clock back, while a step of 0 leaves the wall age at 1 s. Either
  // way the monotonic age of at least 31 s is the longer one and exceeds every bound used here.
  for (const nanoseconds step : {nanoseconds(hours(-2)), nanoseconds(0)}) {
    DeviceState d;
    d.Present = true;
    d.RecordSuccess(kT0);
    // Overwriting LastOKSteady after RecordSuccess backdates only the monotonic stamp.
    d.LastOKSteady = long_ago;
    NovaStarControllerState n;
    n.RecordSuccess(kT0);
    n.LastOKSteady = long_ago;
    RelayBoardState r;
    r.Enabled = true;
    r.StaleAfter = seconds(3);
    r.RecordSuccess(kT0);
    r.LastOKSteady = long_ago;
    const base::Time now = kT0 + seconds(1) + step;
    EXPECT_FALSE(d.Healthy(kStaleAfter, now)) << step.count();
    EXPECT_FALSE(n.Healthy(kStaleAfter, now)) << step.count();
    EXPECT_FALSE(r.Healthy(now)) << step.count();
    EXPECT_GE(d.OKAge(now), seconds(31)) << step.count();
  }
  // The host rule ages its sample the same way, through SampleSteady.
  HostState h;
  h.Enabled = true;
  h.Spool.Valid = true;
  h.Thresholds.StaleAfter = seconds(30);
  auto sample = std::make_shared<host::Sample>();
  sample->CollectedAt = kT0;
  h.Sample = sample;
  h.SampleSteady = long_ago;
  // The wall age, 1 s minus 2 h, is negative, yet the monotonic age of 31 s passes the 30 s bound.
  EXPECT_FALSE(h.MonitoringHealthy(kT0 + seconds(1) - hours(2)));
  // RecordSuccess stamped the monotonic clock just now. A wall clock two hours behind then gives a
  // negative wall age and a tiny monotonic one, so the device stays healthy.
  DeviceState fresh;
  fresh.Present = true;
  fresh.RecordSuccess(kT0);
  EXPECT_TRUE(fresh.Healthy(kStaleAfter, kT0 - hours(2)));
}

// Judged at pinned instants of both clocks, the three links age alike: a
// success counts until the longer of its two ages passes the bound, and a
// wall clock stepped back two hours does not shorten it.
TEST(HealthTest, TheLinksAgeOnTheLongerOfBothGivenClocks) {
  // A pinned monotonic base well past MonoTime{}, so AgeOf treats the stamps as set.
  const MonoTime mono0 = MonoTime{} + hours(100);
  struct Case {
    const char* name;
    nanoseconds wall_age;
    nanoseconds mono_age;
    bool want;
  };
  // In "wall clock stepped back" the wall age is -2 h and the monotonic age 31 s. The larger, 31
  // s, is past the bound.
  const Case cases[] = {
      {"both fresh", seconds(1), seconds(1), true},
      {"monotonic age equals bound", seconds(1), kStaleAfter, true},
      {"monotonic age one ns past bound", seconds(1), kStaleAfter + nanoseconds(1), false},
      {"wall clock stepped back", -hours(2), kStaleAfter + seconds(1), false},
      {"wall age past bound", kStaleAfter + nanoseconds(1), seconds(1), false},
  };
  for (const Case& c : cases) {
    DeviceState d;
    d.Present = true;
    NovaStarControllerState n;
    RelayBoardState r;
    r.Enabled = true;
    r.StaleAfter = kStaleAfter;
    // The same success, pinned on both clocks, is recorded for all three links through their
    // common base.
    for (LinkHealth* h : {static_cast<LinkHealth*>(&d), static_cast<LinkHealth*>(&n),
                          static_cast<LinkHealth*>(&r)}) {
      h->RecordSuccess(kT0, mono0);
    }
    const base::Time now = kT0 + c.wall_age;
    const MonoTime mono_now = mono0 + c.mono_age;
    EXPECT_EQ(d.Healthy(kStaleAfter, now, mono_now), c.want) << c.name;
    EXPECT_EQ(n.Healthy(kStaleAfter, now, mono_now), c.want) << c.name;
    EXPECT_EQ(r.Healthy(now, mono_now), c.want) << c.name;
    // OKAge is the larger of the two ages, e.g. max(-2 h, 31 s) = 31 s.
    EXPECT_EQ(d.OKAge(now, mono_now), std::max(c.wall_age, c.mono_age)) << c.name;
  }
}

// At the zero wall time, an unset LastOK has age zero, which is within the bound; only
// EverSucceeded keeps the device unhealthy.
TEST(HealthTest, NeverReadDeviceIsUnhealthyEvenAtItsZeroTime) {
  DeviceState d;
  d.Present = true;
  EXPECT_FALSE(d.Healthy(kStaleAfter, base::Time{}));
}

// A zero or negative StaleAfter means no bound: a 400-day-old success still counts, while a later
// failure or no success at all does not.
TEST(HealthTest, RelayBoard) {
  struct Case {
    const char* name;
    bool enabled;
    nanoseconds stale_after;
    bool succeeded;
    bool failed_after;
    nanoseconds age;
    bool want;
  };
  const Case cases[] = {
      {"no bound, very old success", true, seconds(0), true, false, hours(24 * 400), true},
      {"negative bound, very old success", true, seconds(-1), true, false, hours(24 * 400), true},
      {"no bound, failure after success", true, seconds(0), true, true, seconds(1), false},
      {"no bound, never answered", true, seconds(0), false, false, seconds(0), false},
      {"disabled", false, seconds(0), true, false, seconds(0), false},
      {"age equals bound", true, seconds(3), true, false, seconds(3), true},
      {"one ns past bound", true, seconds(3), true, false, seconds(3) + nanoseconds(1), false},
  };
  for (const auto& c : cases) {
    RelayBoardState r;
    r.Enabled = c.enabled;
    r.StaleAfter = c.stale_after;
    if (c.succeeded) r.RecordSuccess(kT0);
    if (c.failed_after) r.RecordFailure(kT0, base::Error::New("relay board did not respond"));
    EXPECT_EQ(r.Healthy(kT0 + c.age), c.want) << c.name;
  }
}

// LastError is set directly, without Consecutive, to show that the error text alone makes the host
// unhealthy.
TEST(HealthTest, HostMonitoring) {
  struct Case {
    const char* name;
    bool enabled;
    bool sample;
    bool spool_valid;
    std::string last_error;
    nanoseconds stale_after;
    nanoseconds sample_age;
    bool want;
  };
  const Case cases[] = {
      {"fresh clean sample", true, true, true, "", seconds(90), seconds(1), true},
      {"disabled", false, true, true, "", seconds(90), seconds(1), false},
      {"no sample", true, false, true, "", seconds(90), seconds(0), false},
      {"uncountable spool", true, true, false, "", seconds(90), seconds(1), false},
      {"problem in last collection", true, true, true, "disk: no such file or directory",
       seconds(90), seconds(1), false},
      {"sample age equals bound", true, true, true, "", seconds(90), seconds(90), true},
      {"sample one ns past bound", true, true, true, "", seconds(90),
       seconds(90) + nanoseconds(1), false},
      {"no bound, old sample", true, true, true, "", seconds(0), hours(24 * 30), true},
  };
  for (const auto& c : cases) {
    HostState h;
    h.Enabled = c.enabled;
    h.Thresholds.StaleAfter = c.stale_after;
    h.Spool.Valid = c.spool_valid;
    h.LastError = c.last_error;
    // SampleSteady stays unset, so the sample ages by the wall clock only.
    if (c.sample) {
      auto s = std::make_shared<host::Sample>();
      s->CollectedAt = kT0;
      h.Sample = std::move(s);
    }
    EXPECT_EQ(h.MonitoringHealthy(kT0 + c.sample_age), c.want) << c.name;
  }
}

// Builds a card on output 0 with one presence entry per state, numbered from 1. The default
// read_at is the zero time, which never raises CheckedAt.
NovaStarReceivingCardState Card(std::uint16_t board, std::vector<PS> states,
                                base::Time read_at = base::Time{}) {
  NovaStarReceivingCardState card;
  card.Board = board;
  std::vector<NovaStarModulePresenceState> modules;
  for (std::size_t i = 0; i < states.size(); ++i) {
    modules.push_back({static_cast<std::uint8_t>(i + 1), states[i], "00000000"});
  }
  card.ModulePresence = SharedList<NovaStarModulePresenceState>(std::move(modules));
  card.ModulePresenceReadAt = read_at;
  return card;
}

TEST(ModuleSummaryTest, Table) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> expected;
    std::vector<NovaStarReceivingCardState> cards;
    NovaStarModuleSummary want;
  };
  const auto P = PS::kPresent, A = PS::kAbsent, U = PS::kUnknown;
  // Summary fields in order: Total, Present, Absent, Unknown, Complete, CheckedAt. In "surplus is
  // not trimmed" Total is 4 yet Present is 5, so Unknown stays 0 and the summary is incomplete.
  const Case cases[] = {
      {"two expected, one card reported", 2, {Card(0, {P, P, P, P})}, {8, 4, 0, 4, false, {}}},
      {"nothing expected, no cards", std::nullopt, {}, {0, 0, 0, 0, false, {}}},
      {"one card complete", 1, {Card(0, {P, P, P, A})}, {4, 3, 1, 0, true, {}}},
      {"one card with an unknown module", 1, {Card(0, {P, P, U, A})}, {4, 2, 1, 1, false, {}}},
      {"cards counted when nothing expected", std::nullopt,
       {Card(0, {P, P, P, P}), Card(1, {})}, {8, 4, 0, 4, false, {}}},
      {"surplus is not trimmed", 1, {Card(0, {P, P, P, P}), Card(1, {P})},
       {4, 5, 0, 0, false, {}}},
      {"expected zero with reported modules", 0, {Card(0, {A})}, {0, 0, 1, 0, false, {}}},
  };
  for (const auto& c : cases) {
    NovaStarControllerState n;
    n.ReceivingExpected = c.expected;
    n.ReceivingCards = SharedList<NovaStarReceivingCardState>(c.cards);
    const auto got = n.ModuleSummary();
    EXPECT_EQ(got.Total, c.want.Total) << c.name;
    EXPECT_EQ(got.Present, c.want.Present) << c.name;
    EXPECT_EQ(got.Absent, c.want.Absent) << c.name;
    EXPECT_EQ(got.Unknown, c.want.Unknown) << c.name;
    EXPECT_EQ(got.Complete, c.want.Complete) << c.name;
  }
}

// The third card's zero read time does not lower the maximum. A list whose only card was never
// checked gives the zero time.
TEST(ModuleSummaryTest, CheckedAtIsTheLatestCheckOfAnyCard) {
  NovaStarControllerState n;
  n.ReceivingCards = SharedList<NovaStarReceivingCardState>{
      Card(0, {PS::kPresent}, kT0 + seconds(20)),
      Card(1, {PS::kPresent}, kT0 + seconds(5)),
      Card(2, {}),
  };
  EXPECT_EQ(n.ModuleSummary().CheckedAt, kT0 + seconds(20));

  NovaStarControllerState never;
  never.ReceivingCards = SharedList<NovaStarReceivingCardState>{Card(0, {})};
  EXPECT_EQ(never.ModuleSummary().CheckedAt, base::Time{});
}

TEST(CopyOnWriteTest, UpdateCardChangesOneCardInANewList) {
  NovaStarControllerState n;
  n.ReceivingCards = SharedList<NovaStarReceivingCardState>{Card(0, {PS::kPresent}),
                                                            Card(1, {PS::kAbsent})};
  const auto before = n.ReceivingCards;

  // Output 0, board 1 is the second card, since Card leaves Output at 0. It is changed in a new
  // list while before keeps the old one.
  n.UpdateCard(0, 1, [](NovaStarReceivingCardState& c) { c.ModulePresenceError = "read: boom"; });
  ASSERT_EQ(n.ReceivingCards.size(), 2u);
  EXPECT_EQ(n.ReceivingCards[1].ModulePresenceError, "read: boom");
  EXPECT_EQ(before[1].ModulePresenceError, "");
  // The untouched card's module list is carried over, not copied.
  EXPECT_TRUE(n.ReceivingCards[0].ModulePresence.SharesStorageWith(before[0].ModulePresence));

  // A card that is not listed is added with only its address set.
  n.UpdateCard(2, 7, [](NovaStarReceivingCardState& c) {
    EXPECT_EQ(c.Output, 2);
    EXPECT_EQ(c.Board, 7);
    EXPECT_TRUE(c.ModulePresence.empty());
    c.ModulePresenceError = "trigger: timeout";
  });
  ASSERT_EQ(n.ReceivingCards.size(), 3u);
  // FindCard points into the current list, valid until ReceivingCards is next replaced.
  const auto* added = n.FindCard(2, 7);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->ModulePresenceError, "trigger: timeout");
  EXPECT_EQ(before.size(), 2u);
  // A match needs both output and board.
  EXPECT_EQ(n.FindCard(0, 7), nullptr);
}

TEST(CopyOnWriteTest, UpdateControllerByPosition) {
  NovaStarState s;
  NovaStarControllerState a, b;
  a.ID = "a";
  b.ID = "b";
  s.Controllers = SharedList<NovaStarControllerState>{a, b};
  const auto before = s.Controllers;

  EXPECT_TRUE(s.UpdateController(1, [](NovaStarControllerState& c) { c.LastError = "down"; }));
  EXPECT_EQ(s.Controllers[1].LastError, "down");
  EXPECT_EQ(before[1].LastError, "");

  bool called = false;
  // Index 2 equals the size, so nothing is changed and fn is never called.
  EXPECT_FALSE(s.UpdateController(2, [&called](NovaStarControllerState&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(s.Controllers.size(), 2u);
}

// Severity converts to text both through ToString and through fmt formatting.
TEST(SeverityTest, Texts) {
  EXPECT_EQ(ToString(Severity::kCritical), "critical");
  EXPECT_EQ(fmt::format("{}", Severity::kWarning), "warning");
}

}  // namespace
}  // namespace pylar::core
