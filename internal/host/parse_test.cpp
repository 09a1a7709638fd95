/*
 * Table tests for the host file decoders. Each test feeds a function literal file contents and
 * checks the values or the exact error messages. Cases are looped over, and every failed
 * expectation prints the input that caused it.
 */
#include "internal/host/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace pylar::host {
namespace {

using namespace std::chrono_literals;

TEST(ParseUptime, Values) {
  struct Case {
    std::string_view in;
    base::Duration want;
  };
  // Only the first field counts, so the rest may be anything, as in "1e3 x". A leading plus,
  // exponents and leading white space are accepted, and 1e-9 s rounds to exactly 1 ns.
  const Case cases[] = {
      {"12345.67 54321.00\n", 12345670000000ns},
      {"0.00 0.00", 0ns},
      {"  7\n", 7s},
      {"+1.5", 1500ms},
      {"1e3 x", 1000s},
      {"0.000000001", 1ns},
  };
  for (const auto& c : cases) {
    auto got = ParseUptime(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseUptime, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Negative, non-finite, trailing-unit and too-large values all fail. 1e300 seconds is finite but
  // far past what a nanosecond count can hold. The error quotes the raw first field.
  const Case cases[] = {
      {"", "empty file"},
      {" \n\t", "empty file"},
      {"abc 1.0", "invalid value \"abc\""},
      {"-5.0 1.0", "invalid value \"-5.0\""},
      {"nan", "invalid value \"nan\""},
      {"inf", "invalid value \"inf\""},
      {"1e300", "invalid value \"1e300\""},
      {"1.5s", "invalid value \"1.5s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseUptime(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(ParseCPUCounters, TotalsAndIdle) {
  struct Case {
    std::string_view in;
    std::uint64_t total;
    std::uint64_t idle;
  };
  // The totals worked out: 10+0+10+80+0 = 100 with idle 80. Next, 20+0+20+150+10 = 200 with idle
  // 150+10 = 160. Then 1+2+3+4 = 10 with idle 4. Five ones give 5 with idle 1+1 = 2.
  const Case cases[] = {
      // Idle and I/O wait both count as idle.
      {"cpu  10 0 10 80 0\ncpu0 1 2 3 4 5\n", 100, 80},
      {"cpu 20 0 20 150 10 0 0 0 0 0", 200, 160},
      // Only four counters: no I/O wait column.
      {"cpu 1 2 3 4", 10, 4},
      // Only the first line counts.
      {"cpu 1 1 1 1 1\nintr x y\n", 5, 2},
  };
  for (const auto& c : cases) {
    auto got = ParseCPUCounters(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->Total, c.total) << c.in;
    EXPECT_EQ(got->Idle, c.idle) << c.in;
  }
}

TEST(ParseCPUCounters, Errors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A line with only three counters, a per-CPU line, or an aggregate line that is not first is
  // rejected as a line. A non-number, a negative number or a value above the 64-bit maximum is
  // rejected as a counter.
  const Case cases[] = {
      {"", "invalid aggregate CPU line"},
      {"cpu 1 2 3", "invalid aggregate CPU line"},
      {"cpu0 1 2 3 4 5", "invalid aggregate CPU line"},
      {"\ncpu 1 2 3 4 5", "invalid aggregate CPU line"},
      {"cpu 1 2 x 4 5", "invalid counter \"x\""},
      {"cpu 1 2 -3 4 5", "invalid counter \"-3\""},
      {"cpu 1 2 3 4 99999999999999999999", "invalid counter \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    auto got = ParseCPUCounters(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(ParseLoadAvg, Cases) {
  // The two trailing fields of a real loadavg line are ignored.
  auto ok = ParseLoadAvg("0.52 1.25 3.00 2/345 6789\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_DOUBLE_EQ(ok->Load1, 0.52);
  EXPECT_DOUBLE_EQ(ok->Load5, 1.25);
  EXPECT_DOUBLE_EQ(ok->Load15, 3.00);

  EXPECT_TRUE(ParseLoadAvg("1 2 3").has_value());
  EXPECT_FALSE(ParseLoadAvg("").has_value());
  EXPECT_FALSE(ParseLoadAvg("0.1 0.2").has_value());
  EXPECT_FALSE(ParseLoadAvg("0.1 x 0.3 1/2 3").has_value());
}

TEST(ParseMeminfo, FiguresAndSwap) {
  // The bogus line has no number and is skipped; the HugePages line has an unknown key and is
  // skipped too. Used is (1000 - 250) / 1000 = 75 percent, and swap used is (400 - 300) / 400 = 25
  // percent.
  auto got = ParseMeminfo(
      "MemTotal:        1000 kB\n"
      "MemFree:          100 kB\n"
      "MemAvailable:     250 kB\n"
      "Bogus line\n"
      "HugePages_Total:    0\n"
      "SwapTotal:        400 kB\n"
      "SwapFree:         300 kB\n");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->TotalBytes, 1000u * 1024);
  EXPECT_EQ(got->AvailableBytes, 250u * 1024);
  EXPECT_DOUBLE_EQ(got->UsedPercent, 75.0);
  EXPECT_TRUE(got->SwapValid);
  EXPECT_EQ(got->SwapTotalBytes, 400u * 1024);
  EXPECT_EQ(got->SwapFreeBytes, 300u * 1024);
  EXPECT_DOUBLE_EQ(got->SwapUsedPercent, 25.0);
}

TEST(ParseMeminfo, SwapCases) {
  // No swap configured: valid, 0 percent.
  auto none = ParseMeminfo("MemTotal: 10 kB\nMemAvailable: 5 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->SwapValid);
  EXPECT_EQ(none->SwapUsedPercent, 0.0);

  // Missing or inconsistent swap lines are no error.
  auto missing = ParseMeminfo("MemTotal: 10 kB\nMemAvailable: 5 kB\n");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->SwapValid);
  // Free swap above total swap leaves every swap field at its zero default.
  auto backwards = ParseMeminfo("MemTotal: 10 kB\nMemAvailable: 5 kB\nSwapTotal: 1 kB\nSwapFree: 2 kB\n");
  ASSERT_TRUE(backwards.has_value());
  EXPECT_FALSE(backwards->SwapValid);
  EXPECT_EQ(backwards->SwapTotalBytes, 0u);
}

TEST(ParseMeminfo, Errors) {
  // Every way of lacking a usable total or available figure gives the same message. In the last
  // case the line is skipped because "x" is not a number, so MemTotal counts as missing.
  const std::string_view cases[] = {
      "",
      "MemTotal: 10 kB\n",                      // no MemAvailable
      "MemAvailable: 5 kB\n",                   // no MemTotal
      "MemTotal: 0 kB\nMemAvailable: 0 kB\n",   // zero total
      "MemTotal: 5 kB\nMemAvailable: 10 kB\n",  // more available than total
      "MemTotal: x kB\nMemAvailable: 5 kB\n",   // not a number
  };
  for (auto in : cases) {
    auto got = ParseMeminfo(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Message(), "MemTotal/MemAvailable missing or invalid") << in;
  }
}

TEST(ParseThermalTemp, Cases) {
  auto ok = ParseThermalTemp("48312\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_DOUBLE_EQ(*ok, 48.312);
  // Negative temperatures are allowed, and white space around the number is trimmed.
  EXPECT_DOUBLE_EQ(*ParseThermalTemp(" -5000 "), -5.0);
  for (std::string_view bad : {"", "hot", "48312 1"}) {
    auto got = ParseThermalTemp(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "invalid thermal value");
  }
}

TEST(CandidateNames, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view comm;
    std::string_view cmdline;
    V want;
  };
  // The cmdline views are built with explicit lengths so the embedded NULs stay in them; a plain
  // literal would end at the first NUL. In the last case, comm is all spaces and the first
  // argument is a lone space, which trims to nothing, so there is no candidate.
  const Case cases[] = {
      {"nginx\n", std::string_view("nginx\0-g\0", 9), V{"nginx"}},
      // comm cut to 15 characters; the command line has the full name.
      {"signage-player-\n", std::string_view("/opt/bin/Signage-Player-Daemon\0--x\0", 35),
       V{"signage-player-", "signage-player-daemon"}},
      {"Chromium\n", "", V{"chromium"}},
      {"", std::string_view("/usr/bin/mpv\0", 13), V{"mpv"}},
      {"", "", V{}},
      // A trailing slash does not leave an empty base name.
      {"x", "/usr/lib/", V{"x", "lib"}},
      {"  ", std::string_view(" \0/bin/sh", 9), V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CandidateNames(c.comm, c.cmdline), c.want) << c.comm;
  }
}

TEST(CleanPath, Cases) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // "/a/b/../../.." removes b and a, then cannot back up past the root, giving "/". "a/../.."
  // cancels a and keeps the second "..".
  const Case cases[] = {
      {"", "."},          {"/", "/"},           {"/var//spool/", "/var/spool"},
      {"/a/./b", "/a/b"}, {"/a/b/../c", "/a/c"}, {"/../x", "/x"},
      {"a/../..", ".."},  {"../../a", "../../a"}, {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(BaseName, Cases) {
  EXPECT_EQ(BaseName("/usr/bin/mpv"), "mpv");
  EXPECT_EQ(BaseName("mpv"), "mpv");
  EXPECT_EQ(BaseName("/usr/bin/"), "bin");
  // A path that is only the root keeps its slash rather than becoming empty.
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName(""), ".");
}

}  // namespace
}  // namespace pylar::host
