/*
 * Tests for the Reading and Status helpers of types.h. A reading counts as set only when it is
 * valid and non-zero. DoorOpen and GlassBroken give an unknown Indication for an out-of-range
 * index or an invalid reading. AnyVibration needs one valid non-zero entry. A list that was never
 * filled differs from one filled but empty. Each table-driven test labels its failures with the
 * case name.
 */
#include "internal/mc300/types.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace pylar::mc300 {
namespace {

// Three shared readings (valid one, valid zero, invalid one) reused by the list cases below, so
// each case reads as a pattern of states.
constexpr Reading kOpen{.Value = 1, .Valid = true};
constexpr Reading kClosed{.Value = 0, .Valid = true};
constexpr Reading kInvalidOne{.Value = 1, .Valid = false};

TEST(ReadingTest, IsSet) {
  struct Case {
    std::string_view name;
    Reading reading;
    bool want;
  };
  const Case cases[] = {
      {"valid zero", {.Value = 0, .Valid = true}, false},
      {"valid one", {.Value = 1, .Valid = true}, true},
      {"valid negative", {.Value = -0.5f, .Valid = true}, true},
      {"invalid one", {.Value = 1, .Valid = false}, false},
      {"invalid zero", {.Value = 0, .Valid = false}, false},
  };
  // Validity gates everything: a valid negative value counts as set, and an invalid one never
  // does, whatever its value.
  for (const Case& c : cases) EXPECT_EQ(c.reading.IsSet(), c.want) << c.name;
}

// DoorOpen and GlassBroken share their rules; each case runs on both lists.
TEST(StatusTest, DoorOpenAndGlassBroken) {
  struct Case {
    std::string_view name;
    std::vector<Reading> list;
    int index;
    Indication want;
  };
  // Every index outside 0..size-1 (negative, equal to the length, far beyond it, or any index into
  // an empty list) and every invalid reading must give the default, unknown Indication. Only a
  // valid entry is Known, with On following whether its value is non-zero, so 7 counts as on.
  const Case cases[] = {
      {"negative index", {kOpen, kOpen}, -1, {}},
      {"index equal to length", {kOpen, kOpen}, 2, {}},
      {"far out of range", {kOpen}, 1000, {}},
      {"empty list", {}, 0, {}},
      {"invalid reading", {kClosed, kInvalidOne}, 1, {}},
      {"valid zero", {kClosed, kOpen}, 0, {.On = false, .Known = true}},
      {"valid one", {kClosed, kOpen}, 1, {.On = true, .Known = true}},
      {"valid other non-zero", {{.Value = 7, .Valid = true}}, 0, {.On = true, .Known = true}},
  };
  for (const Case& c : cases) {
    // Each case fills only one list and checks that the other accessor stays unknown, so swapping
    // Door and Glass inside Status would fail here.
    Status door;
    door.Door = c.list;
    EXPECT_EQ(door.DoorOpen(c.index), c.want) << "door: " << c.name;
    EXPECT_EQ(door.GlassBroken(c.index), Indication{}) << "door list must not feed glass: " << c.name;

    Status glass;
    glass.Glass = c.list;
    EXPECT_EQ(glass.GlassBroken(c.index), c.want) << "glass: " << c.name;
    EXPECT_EQ(glass.DoorOpen(c.index), Indication{}) << "glass list must not feed door: " << c.name;
  }
}

TEST(StatusTest, AnyVibration) {
  struct Case {
    std::string_view name;
    std::vector<Reading> list;
    bool want;
  };
  // An invalid non-zero entry must be skipped rather than count, and where the valid non-zero
  // entry sits in the list must not matter.
  const Case cases[] = {
      {"empty", {}, false},
      {"only non-zero is invalid", {kClosed, kInvalidOne}, false},
      {"all valid zero", {kClosed, kClosed}, false},
      {"one valid non-zero last", {kClosed, kInvalidOne, kOpen}, true},
      {"one valid non-zero first", {kOpen, kClosed}, true},
  };
  for (const Case& c : cases) {
    Status s;
    s.Vibration = c.list;
    EXPECT_EQ(s.AnyVibration(), c.want) << c.name;
  }
}

TEST(StatusTest, UnfilledListsDifferFromEmptyOnes) {
  Status unfilled;
  Status empty;
  // emplace leaves Smoke engaged but empty; the inequality shows that Status equality tells "never
  // read" apart from "read, none reported".
  empty.Smoke.emplace();
  EXPECT_FALSE(unfilled.Smoke.has_value());
  EXPECT_NE(unfilled, empty);
}

}  // namespace
}  // namespace pylar::mc300
