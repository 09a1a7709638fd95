/*
 * Tests Resolve against fixed port lists passed in as enumerators, so the selection rules are
 * checked without real hardware. A named port must pass through untouched, configuration errors
 * and enumeration failures must give their messages, and "auto" must pick by USB fields and
 * ordinal. USBIDMatches is checked on its own, and ListPorts only has to run on the machine at
 * hand.
 */
#include "internal/serialselect/serialselect.h"

#include <gtest/gtest.h>

namespace pylar::serialselect {
namespace {

Enumerator Fixed(std::vector<PortDetails> ports) {
  // The lambda holds its own copy of the list, so every call returns the same ports.
  return [ports] { return base::Result<std::vector<PortDetails>>(ports); };
}

// An enumerator that records that it was asked.
struct CountingEnumerator {
  std::vector<PortDetails> ports;
  int calls = 0;
  // The lambda captures this, so the CountingEnumerator must outlive the enumerator it hands out;
  // each call bumps calls.
  Enumerator fn() {
    return [this] {
      ++calls;
      return base::Result<std::vector<PortDetails>>(ports);
    };
  }
};

// VID and PID default to 10c4 and ea60, so a selector naming only VID 10c4 matches every port
// built without explicit ids.
PortDetails Usb(std::string name, std::string serial, std::string vid = "10c4",
                std::string pid = "ea60") {
  return {.Name = std::move(name),
          .IsUSB = true,
          .VID = std::move(vid),
          .PID = std::move(pid),
          .SerialNumber = std::move(serial)};
}

TEST(ResolveTest, NamedPortIsReturnedAsItStandsWithoutEnumerating) {
  CountingEnumerator e{.ports = {Usb("/dev/ttyUSB0", "")}};
  // The trailing blank must survive, which shows a named port is not trimmed; calls staying 0
  // shows nothing was enumerated.
  auto got = Resolve({.Port = "/dev/ttyACM0 "}, e.fn());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "/dev/ttyACM0 ");
  EXPECT_EQ(e.calls, 0);
}

TEST(ResolveTest, ConfigurationErrors) {
  struct Case {
    const char* name;
    Selector sel;
    std::string want;
  } cases[] = {
      {"blank port", {.Port = " "}, "serial port is not configured"},
      {"empty port", {.Port = ""}, "serial port is not configured"},
      {"auto without USB fields",
       {.Port = "auto"},
       "automatic serial port requires a USB selector"},
      {"auto with blanks", {.Port = "  AUTO "}, "automatic serial port requires a USB selector"},
  };
  // "  AUTO " is still taken as auto despite its case and blanks, and it fails only because no USB
  // field is set.
  for (const auto& c : cases) {
    auto got = Resolve(c.sel, Fixed({}));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(ResolveTest, AutoInAnyCaseSelectsByUsbIdentity) {
  auto got = Resolve({.Port = "Auto", .VID = "10c4"}, Fixed({Usb("/dev/ttyUSB3", "X")}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "/dev/ttyUSB3");
}

TEST(ResolveTest, EnumerationFailureIsWrapped) {
  Enumerator failing = [] {
    return base::Result<std::vector<PortDetails>>(base::Fail(base::Error::New("boom")));
  };
  // The enumerator's error text is kept after the "enumerate serial ports: " prefix.
  auto got = Resolve({.Port = "auto", .VID = "10c4"}, failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "enumerate serial ports: boom");
}

TEST(ResolveTest, OrdinalFollowsSerialThenNameOrder) {
  // Enumeration order deliberately differs from the selection order.
  auto ports =
      Fixed({Usb("/dev/ttyUSB0", "B2"), Usb("/dev/ttyUSB1", "a1"), Usb("/dev/ttyUSB2", "")});
  // The empty serial comes first (ttyUSB2). Then "a1" comes before "B2", although 'B' sorts before
  // 'a' byte for byte, which shows serials are ordered without regard to case. VID "10C4" still
  // matches "10c4".
  const char* want[] = {"/dev/ttyUSB2", "/dev/ttyUSB1", "/dev/ttyUSB0"};
  for (int ordinal = 0; ordinal < 3; ++ordinal) {
    auto got = Resolve({.Port = "auto", .VID = "10C4", .Ordinal = ordinal}, ports);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want[ordinal]) << "ordinal " << ordinal;
  }
}

TEST(ResolveTest, PortsWithoutSerialSortByName) {
  auto ports = Fixed({Usb("/dev/ttyUSB1", ""), Usb("/dev/ttyUSB0", "")});
  // Both serials are empty, so the name decides: ttyUSB0 before ttyUSB1. The "0x" prefix on the
  // VID is stripped before matching.
  auto got = Resolve({.Port = "auto", .VID = "0x10c4"}, ports);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "/dev/ttyUSB0");
}

TEST(ResolveTest, OrdinalOutOfRange) {
  auto ports = Fixed({Usb("/dev/ttyUSB1", ""), Usb("/dev/ttyUSB0", "")});
  // With 2 matches, only ordinals 0 and 1 are valid, so 3 and -1 both fail.
  for (int ordinal : {3, -1}) {
    auto got = Resolve({.Port = "auto", .VID = "10c4", .PID = "EA60", .Ordinal = ordinal}, ports);
    ASSERT_FALSE(got);
    // The message quotes the selector's fields as configured (PID keeps "EA60") and counts the
    // matching ports.
    EXPECT_EQ(got.error().Message(),
              "USB serial selector VID=\"10c4\" PID=\"EA60\" serial=\"\" ordinal=" +
                  std::to_string(ordinal) + " matched 2 ports");
  }
}

TEST(ResolveTest, OnlyUsbPortsMatchingEveryFieldAreCandidates) {
  // ttyS0 has the right ids but is not USB, so it is never a candidate.
  PortDetails builtin{.Name = "/dev/ttyS0", .IsUSB = false, .VID = "10c4", .PID = "ea60"};
  auto ports = Fixed({builtin, Usb("/dev/ttyUSB0", "S1", "0403", "6001"), Usb("/dev/ttyUSB1", "S2"),
                      Usb("/dev/ttyUSB2", "s1")});
  struct Case {
    Selector sel;
    std::string want;  // empty: no match
  } cases[] = {
      {{.Port = "auto", .VID = "10c4"}, "/dev/ttyUSB2"},  // "s1" sorts before "S2"
      {{.Port = "auto", .VID = "10c4", .Ordinal = 1}, "/dev/ttyUSB1"},
      {{.Port = "auto", .Serial = "S1"}, "/dev/ttyUSB0"},  // ties on "s1" break by name
      {{.Port = "auto", .VID = "10c4", .Serial = "S1"}, "/dev/ttyUSB2"},
      {{.Port = "auto", .PID = "6001"}, "/dev/ttyUSB0"},
      {{.Port = "auto", .VID = "010c4"}, ""},
      {{.Port = "auto", .Serial = "nope"}, ""},
  };
  for (const auto& c : cases) {
    auto got = Resolve(c.sel, ports);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.sel.VID << c.sel.Serial;
      EXPECT_TRUE(got.error().Message().ends_with("matched 0 ports")) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.sel.VID << c.sel.PID << c.sel.Serial;
    }
  }
}

TEST(USBIDMatchesTest, Forms) {
  EXPECT_TRUE(USBIDMatches("0x10C4", "10c4"));
  EXPECT_TRUE(USBIDMatches("0X10c4", "10C4"));
  EXPECT_TRUE(USBIDMatches("", "anything"));
  // Ids are compared as text, so zero padding makes them differ.
  EXPECT_FALSE(USBIDMatches("10C4", "010C4"));
  EXPECT_FALSE(USBIDMatches("403", "0403"));
}

TEST(ListPortsTest, RunsWithoutFailing) {
  // The machine may have no serial ports at all; the call must still work.
  auto ports = ListPorts();
  EXPECT_TRUE(ports) << ports.error().Message();
}

}  // namespace
}  // namespace pylar::serialselect
