/*
 * Tests FlagSet, a command-line flag parser whose results and messages the tests hold to
 * Go-compatible forms. Most checks come from the kParseCases table: each row gets a fresh Parser,
 * whose constructor defines one flag of every kind writing into a Values struct, then parses the
 * row's arguments and compares the values, the remaining Args() and the error text. The other
 * tests cover WasSet, the usage text printed on a refusal or on a help request, custom usage
 * callbacks, the PrintDefaults layout, separate sets for subcommands, reparsing, and the kExit
 * mode, whose exit codes and stderr are checked in death tests. Output is captured by pointing
 * SetOutput at an ostringstream, so anything a set prints is visible to the assertions.
 */
#include "internal/base/flags.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

using namespace std::chrono_literals;

// The values of the flags in ParseCaseTest, starting from their defaults.
struct Values {
  // Each default here matches the default the Parser constructor passes for the same flag. A row's
  // designated initialiser therefore lists only the fields the row changes, and Values{} stands
  // for an untouched set.
  std::string s = "def";
  bool v = false;
  bool b = true;
  std::int64_t n = 7;
  std::uint64_t u = 0;
  double f = 0.5;
  base::Duration d = 1s;

  bool operator==(const Values& o) const {
    // NaN never compares equal to itself, so two NaN fractions count as the same here; without
    // this the "-f NaN" row could never pass.
    const bool same_f = f == o.f || (std::isnan(f) && std::isnan(o.f));
    return s == o.s && v == o.v && b == o.b && n == o.n && u == o.u && same_f && d == o.d;
  }
};

// gtest calls this to print Values in failure messages; the duration is printed as its raw count
// with an ns suffix.
void PrintTo(const Values& x, std::ostream* os) {
  *os << "{s=" << x.s << " v=" << x.v << " b=" << x.b << " n=" << x.n << " u=" << x.u
      << " f=" << x.f << " d=" << x.d.count() << "ns}";
}

// g++ 12 at -O3 takes the large table below for maybe uninitialised, a false
// positive of its analysis of aggregate initialisers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// One table row. On a refusal the rest field is not checked but want still is, so refused rows
// record the values left after a partial parse, such as the -v that was set before the failing
// --n.
struct ParseCase {
  std::vector<std::string> args;
  Values want;
  std::vector<std::string> rest;  // Args() after parsing
  std::string err;                // empty: the parse succeeds
};

// Refused rows still state each target's value after the call. An integer too large leaves the
// limit (n at the int64 maximum, u at the uint64 maximum, f at +inf), and a malformed number or
// duration leaves 0, not the default 7, 0.5 or 1s, so the set writes the target even when it
// refuses the text. A row with "-b", "false" shows that a boolean never consumes the next
// argument: "false" is positional and stops parsing, and -v stays unparsed.
const ParseCase kParseCases[] = {
    // Forms of a valued flag.
    {{"-s", "x"}, {.s = "x"}, {}, ""},
    {{"--s", "x"}, {.s = "x"}, {}, ""},
    {{"-s=x"}, {.s = "x"}, {}, ""},
    {{"--s=x"}, {.s = "x"}, {}, ""},
    {{"-s="}, {.s = ""}, {}, ""},
    {{"-s=a=b"}, {.s = "a=b"}, {}, ""},
    // The next argument is the value even when it looks like a flag.
    {{"-s", "-v"}, {.s = "-v"}, {}, ""},
    {{"-n", "-5"}, {.n = -5}, {}, ""},
    {{"-s", "a", "-s", "b"}, {.s = "b"}, {}, ""},
    // Booleans.
    {{"-v"}, {.v = true}, {}, ""},
    {{"--v"}, {.v = true}, {}, ""},
    {{"-b=false"}, {.b = false}, {}, ""},
    {{"-v=1", "-b=0"}, {.v = true, .b = false}, {}, ""},
    {{"-v=t", "-b=F"}, {.v = true, .b = false}, {}, ""},
    {{"-v=TRUE", "-b=False"}, {.v = true, .b = false}, {}, ""},
    {{"-v=True", "-b=FALSE"}, {.v = true, .b = false}, {}, ""},
    {{"-v=T", "-b=f"}, {.v = true, .b = false}, {}, ""},
    // A boolean takes no separate value: "false" is the first argument.
    {{"-b", "false", "-v"}, {.b = true}, {"false", "-v"}, ""},
    {{"-v=yes"}, {}, {}, R"(invalid boolean value "yes" for -v: parse error)"},
    {{"-v="}, {}, {}, R"(invalid boolean value "" for -v: parse error)"},
    // Integers in Go's bases.
    {{"-n", "0x1F"}, {.n = 31}, {}, ""},
    {{"-n", "0X1f"}, {.n = 31}, {}, ""},
    {{"-n", "0o17"}, {.n = 15}, {}, ""},
    {{"-n", "017"}, {.n = 15}, {}, ""},
    {{"-n", "0b101"}, {.n = 5}, {}, ""},
    {{"-n", "+12"}, {.n = 12}, {}, ""},
    {{"-n", "0"}, {.n = 0}, {}, ""},
    {{"-n", "1_000"}, {.n = 1000}, {}, ""},
    {{"-n", "0x_ff"}, {.n = 255}, {}, ""},
    {{"-n", "9223372036854775807"}, {.n = std::numeric_limits<std::int64_t>::max()}, {}, ""},
    {{"-n", "-9223372036854775808"}, {.n = std::numeric_limits<std::int64_t>::min()}, {}, ""},
    {{"-n", "9223372036854775808"},
     {.n = std::numeric_limits<std::int64_t>::max()},
     {},
     R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
    {{"-n", "abc"}, {.n = 0}, {}, R"(invalid value "abc" for flag -n: parse error)"},
    {{"-n", "08"}, {.n = 0}, {}, R"(invalid value "08" for flag -n: parse error)"},
    {{"-n", "0x"}, {.n = 0}, {}, R"(invalid value "0x" for flag -n: parse error)"},
    {{"-n", "1__0"}, {.n = 0}, {}, R"(invalid value "1__0" for flag -n: parse error)"},
    {{"-n", "_1"}, {.n = 0}, {}, R"(invalid value "_1" for flag -n: parse error)"},
    {{"-n", "1.5"}, {.n = 0}, {}, R"(invalid value "1.5" for flag -n: parse error)"},
    {{"-n", ""}, {.n = 0}, {}, R"(invalid value "" for flag -n: parse error)"},
    {{"-u", "18446744073709551615"}, {.u = std::numeric_limits<std::uint64_t>::max()}, {}, ""},
    {{"-u", "18446744073709551616"},
     {.u = std::numeric_limits<std::uint64_t>::max()},
     {},
     R"(invalid value "18446744073709551616" for flag -u: value out of range)"},
    {{"-u", "-1"}, {.u = 0}, {}, R"(invalid value "-1" for flag -u: parse error)"},
    {{"-u", "+1"}, {.u = 0}, {}, R"(invalid value "+1" for flag -u: parse error)"},
    // Floating point.
    {{"-f", "5"}, {.f = 5}, {}, ""},
    {{"-f", "-1.25e2"}, {.f = -125}, {}, ""},
    {{"-f", ".5"}, {.f = 0.5}, {}, ""},
    {{"-f", "1_000.5"}, {.f = 1000.5}, {}, ""},
    {{"-f", "0x1p-2"}, {.f = 0.25}, {}, ""},
    {{"-f", "0x1.8p1"}, {.f = 3}, {}, ""},
    {{"-f", "0x.8p1"}, {.f = 1}, {}, ""},
    {{"-f", "2."}, {.f = 2}, {}, ""},
    {{"-f", "NaN"}, {.f = std::numeric_limits<double>::quiet_NaN()}, {}, ""},
    {{"-f", "-Inf"}, {.f = -std::numeric_limits<double>::infinity()}, {}, ""},
    {{"-f", "+infinity"}, {.f = std::numeric_limits<double>::infinity()}, {}, ""},
    {{"-f", "1e-400"}, {.f = 0}, {}, ""},
    {{"-f", "1e400"},
     {.f = std::numeric_limits<double>::infinity()},
     {},
     R"(invalid value "1e400" for flag -f: value out of range)"},
    {{"-f", "1.5x"}, {.f = 0}, {}, R"(invalid value "1.5x" for flag -f: parse error)"},
    {{"-f", "1e"}, {.f = 0}, {}, R"(invalid value "1e" for flag -f: parse error)"},
    {{"-f", "1_.5"}, {.f = 0}, {}, R"(invalid value "1_.5" for flag -f: parse error)"},
    {{"-f", "+nan"}, {.f = 0}, {}, R"(invalid value "+nan" for flag -f: parse error)"},
    {{"-f", "0x1"}, {.f = 0}, {}, R"(invalid value "0x1" for flag -f: parse error)"},
    {{"-f", "infin"}, {.f = 0}, {}, R"(invalid value "infin" for flag -f: parse error)"},
    // Durations.
    {{"-d", "1m30s"}, {.d = 90s}, {}, ""},
    {{"-d=250ms"}, {.d = 250ms}, {}, ""},
    {{"-d", "0"}, {.d = 0s}, {}, ""},
    {{"-d", "15"}, {.d = 0s}, {}, R"(invalid value "15" for flag -d: parse error)"},
    // Where parsing stops.
    {{"a", "-v"}, {}, {"a", "-v"}, ""},
    {{"-v", "a", "-b=false"}, {.v = true}, {"a", "-b=false"}, ""},
    {{"-", "-v"}, {}, {"-", "-v"}, ""},
    {{"--", "-v"}, {}, {"-v"}, ""},
    {{"-v", "--", "--", "x"}, {.v = true}, {"--", "x"}, ""},
    {{""}, {}, {""}, ""},
    {{}, {}, {}, ""},
    // Refused command lines.
    {{"---v"}, {}, {}, "bad flag syntax: ---v"},
    {{"-=v"}, {}, {}, "bad flag syntax: -=v"},
    {{"--=v"}, {}, {}, "bad flag syntax: --=v"},
    {{"-nope"}, {}, {}, "flag provided but not defined: -nope"},
    {{"--nope=1"}, {}, {}, "flag provided but not defined: -nope"},
    {{"-V"}, {}, {}, "flag provided but not defined: -V"},
    {{"-s"}, {}, {}, "flag needs an argument: -s"},
    {{"-v", "--n"}, {.v = true}, {}, "flag needs an argument: -n"},
};

// A set with one flag of each kind, writing into `got`.
struct Parser {
  // kReturn makes Parse hand back a Status instead of exiting. The set is declared after out and
  // got, so both exist before this constructor runs and outlive the set. Each definition writes
  // its default into the target at once.
  Parser() : set("test", FlagSet::OnError::kReturn) {
    set.SetOutput(&out);
    set.String(&got.s, "s", "def", "a text");
    set.Bool(&got.v, "v", false, "verbose");
    set.Bool(&got.b, "b", true, "on by default");
    set.Int(&got.n, "n", 7, "a number");
    set.Uint(&got.u, "u", 0, "a count");
    set.Float64(&got.f, "f", 0.5, "a fraction");
    set.Duration(&got.d, "d", 1s, "a pause");
  }

  // Everything the set prints; a successful parse must leave it empty.
  std::ostringstream out;
  // Written by the set through the pointers handed to each definition.
  Values got;
  FlagSet set;
};

// A fresh Parser per row keeps values, WasSet marks and Args() from leaking between rows.
TEST(FlagSetTest, GoCompatibleParseCases) {
  for (const auto& c : kParseCases) {
    Parser p;  // every case starts from the defaults
    // Each argument is bracketed so that an empty one shows as [] in the trace, as in the row with
    // a single "".
    std::string label = "args:";
    for (const auto& a : c.args) label += " [" + a + "]";
    SCOPED_TRACE(label);

    Status st = p.set.Parse(c.args);
    if (c.err.empty()) {
      // ASSERT returns from the whole test, so an unexpected refusal hides the later rows; the
      // streamed message shows the refusal's text.
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(p.set.Args(), c.rest);
      EXPECT_EQ(p.out.str(), "");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.err);
      // A refused parse must not be reported as a help request.
      EXPECT_FALSE(st.error().Is(ErrHelp()));
    }
    // Checked for both outcomes, so partial writes before a refusal are covered too.
    EXPECT_EQ(p.got, c.want);
  }
}

// Defining a flag stores its default before any Parse, and that alone does not mark the flag as
// set.
TEST(FlagSetTest, DefaultsAreStoredAtDefinition) {
  Parser p;
  EXPECT_EQ(p.got, Values{});
  EXPECT_FALSE(p.set.WasSet("s"));
}

// WasSet follows what was named on the command line, not whether the value differs: "-s def" and
// "--v=false" give the defaults yet both count. An undefined name gives false instead of an error.
TEST(FlagSetTest, WasSetCountsFlagsGivenEvenWithTheirDefault) {
  Parser p;
  ASSERT_TRUE(p.set.Parse({"-s", "def", "--v=false"}));
  EXPECT_TRUE(p.set.WasSet("s"));
  EXPECT_TRUE(p.set.WasSet("v"));
  EXPECT_FALSE(p.set.WasSet("n"));
  EXPECT_FALSE(p.set.WasSet("nope"));
}

// -v is marked before -n is reached; the refused "x" leaves -n unmarked and parsing stops there.
TEST(FlagSetTest, RefusedValueIsNotCountedAsSet) {
  Parser p;
  ASSERT_FALSE(p.set.Parse({"-v", "-n", "x"}));
  EXPECT_TRUE(p.set.WasSet("v"));
  EXPECT_FALSE(p.set.WasSet("n"));
}

// A refusal prints the complaint line, then the default usage: a "Usage of <name>:" header and the
// flags in name order. One-letter booleans keep their text on the same line after a tab; the
// others print a type word and put the text on an indented next line. A default is shown unless it
// is the zero value (u's 0 and v's false are omitted), and strings are quoted.
TEST(FlagSetTest, RefusalPrintsComplaintThenUsage) {
  Parser p;
  ASSERT_FALSE(p.set.Parse({"-x"}));
  EXPECT_EQ(p.out.str(),
            "flag provided but not defined: -x\n"
            "Usage of test:\n"
            "  -b\ton by default (default true)\n"
            "  -d duration\n"
            "    \ta pause (default 1s)\n"
            "  -f float\n"
            "    \ta fraction (default 0.5)\n"
            "  -n int\n"
            "    \ta number (default 7)\n"
            "  -s string\n"
            "    \ta text (default \"def\")\n"
            "  -u uint\n"
            "    \ta count\n"
            "  -v\tverbose\n");
}

// -h=1 counts as a request because -h takes boolean forms. In the last list -v is parsed, then --h
// stops parsing before the undefined -nope is seen. Only the usage is printed, with no complaint
// line.
TEST(FlagSetTest, HelpPrintsOnlyTheUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"-help"}, {"--help"},
                                        {"-h=1"}, {"-v", "--h", "-nope"}}) {
    Parser p;
    Status st = p.set.Parse(args);
    ASSERT_FALSE(st.has_value()) << args[0];
    EXPECT_TRUE(st.error().Is(ErrHelp())) << args[0];
    EXPECT_EQ(st.error().Message(), "flag: help requested");
    EXPECT_TRUE(p.out.str().starts_with("Usage of test:\n  -b\t")) << p.out.str();
  }
}

// Once "help" is defined, -help is an ordinary boolean and prints nothing, while -h, which is not
// defined here, still raises the built-in help request. The same set is parsed twice.
TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet set("prog", FlagSet::OnError::kReturn);
  std::ostringstream out;
  set.SetOutput(&out);
  bool help = false;
  set.Bool(&help, "help", false, "show help");
  ASSERT_TRUE(set.Parse({"-help"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
  // -h is still the built-in request.
  Status st = set.Parse({"-h"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrHelp()));
}

// The callback replaces the default usage in both the refusal and the help case, so it runs twice.
// The complaint line is still written by the set itself, before the callback.
TEST(FlagSetTest, CustomUsageReplacesTheDefault) {
  FlagSet set("prog", FlagSet::OnError::kReturn);
  std::ostringstream out;
  set.SetOutput(&out);
  int calls = 0;
  set.SetUsage([&] {
    ++calls;
    out << "custom\n";
  });
  ASSERT_FALSE(set.Parse({"-x"}));
  ASSERT_FALSE(set.Parse({"-h"}));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.str(), "flag provided but not defined: -x\ncustom\ncustom\n");
}

// An empty string default and a false boolean show no default text. The multi-letter boolean
// -version puts its text on the next line, unlike one-letter flags.
TEST(FlagSetTest, AgentUsageText) {
  FlagSet set("pylar-agent", FlagSet::OnError::kReturn);
  std::ostringstream out;
  set.SetOutput(&out);
  std::string config, service;
  bool version = false;
  set.String(&config, "config", "",
             "path to config file (foreground defaults to an all-mock configuration)");
  set.String(&service, "service", "",
             "Windows service action: install, uninstall, start, stop, or status");
  set.Bool(&version, "version", false, "print version and exit");
  ASSERT_FALSE(set.Parse({"-h"}));
  EXPECT_EQ(out.str(),
            "Usage of pylar-agent:\n"
            "  -config string\n"
            "    \tpath to config file (foreground defaults to an all-mock configuration)\n"
            "  -service string\n"
            "    \tWindows service action: install, uninstall, start, stop, or status\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

// An empty set name gives a bare "Usage:" header. The first pair of backquotes in a usage names
// the type word and loses its quotes (only "`tries`" does, "`more`" stays), and a boolean then
// gains that word, as "-on it" does. An unpaired backquote stays literal and the type word stays
// float. An embedded newline continues under the same indent. A string default is quoted with the
// quote and tab escaped. An empty usage still prints the tab before the default. The zero int
// default is omitted.
TEST(FlagSetTest, PrintDefaultsLayout) {
  FlagSet set("", FlagSet::OnError::kReturn);
  std::ostringstream out;
  set.SetOutput(&out);
  std::string agent, dir;
  bool x = false, on = false;
  std::int64_t n = 0, zero = 0;
  base::Duration tail{};
  double pct = 0;
  set.String(&agent, "agent", "http://127.0.0.1:8730", "");
  set.String(&dir, "dir", "/var/lib/a \"b\"\t", "`path` of the directory");
  set.Bool(&x, "x", false, "one letter");
  set.Bool(&on, "on", true, "enable `it`");
  set.Int(&n, "n", 5, "number of `tries` and `more`");
  set.Int(&zero, "z", 0, "z");
  set.Duration(&tail, "tail", 15s, "recording time\nafter the door closes");
  set.Float64(&pct, "pct", 5, "minimum free `percent");
  ASSERT_FALSE(set.Parse({"-help"}));
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -agent string\n"
            "    \t (default \"http://127.0.0.1:8730\")\n"
            "  -dir path\n"
            "    \tpath of the directory (default \"/var/lib/a \\\"b\\\"\\t\")\n"
            "  -n tries\n"
            "    \tnumber of tries and `more` (default 5)\n"
            "  -on it\n"
            "    \tenable it (default true)\n"
            "  -pct float\n"
            "    \tminimum free `percent (default 5)\n"
            "  -tail duration\n"
            "    \trecording time\n"
            "    \tafter the door closes (default 15s)\n"
            "  -x\tone letter\n"
            "  -z int\n"
            "    \tz\n");
}

// A zero default is omitted, but -0.0 prints as "-0", so the zero test tells the sign apart.
// Shortest digits print plainly for decimal exponents from -4 to 5 and in exponent form outside
// that range: 123456 stays plain while 1e6 and 1234567 switch, and 0.0001 stays plain while
// 0.00001 gives "1e-05".
TEST(FlagSetTest, FloatDefaultsPrintAsGoShortestForm) {
  struct Case {
    double value;
    std::string want;  // empty: the zero value, not listed
  };
  const Case cases[] = {
      {0, ""},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {100, "100"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    FlagSet set("", FlagSet::OnError::kReturn);
    std::ostringstream out;
    set.SetOutput(&out);
    double f = 0;
    set.Float64(&f, "f", c.value, "u");
    set.PrintDefaults();
    const std::string want =
        c.want.empty() ? "  -f float\n    \tu\n" : "  -f float\n    \tu (default " + c.want + ")\n";
    EXPECT_EQ(out.str(), want) << c.value;
  }
}

// Subcommand use: the first argument picks the set, each set knows only its
// own flags, and a set that discards its output prints nothing, also for -h.
TEST(FlagSetTest, IndependentSubcommandSets) {
  // Both sets are built anew on each call, and SetOutput(nullptr) discards what they print. Only
  // the set picked by the first element parses; the two EXPECTs check that neither set marks the
  // other's flag names.
  auto run = [](const std::vector<std::string>& argv, std::string& config, std::string& in,
                std::vector<std::string>& rest) -> Status {
    FlagSet probe("mc300 probe", FlagSet::OnError::kReturn);
    probe.SetOutput(nullptr);
    probe.String(&config, "config", "", "path to serial-mode agent configuration");
    FlagSet replay("mc300 replay", FlagSet::OnError::kReturn);
    replay.SetOutput(nullptr);
    replay.String(&in, "in", "", "JSONL trace to replay");

    FlagSet& set = argv.at(0) == "probe" ? probe : replay;
    // The picking word is dropped, so the chosen set sees only its own arguments.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    Status st = set.Parse(args);
    rest = set.Args();
    EXPECT_FALSE(probe.WasSet("in"));
    EXPECT_FALSE(replay.WasSet("config"));
    return st;
  };

  std::string config, in;
  std::vector<std::string> rest;
  ASSERT_TRUE(run({"probe", "-config", "a.yaml", "extra"}, config, in, rest));
  EXPECT_EQ(config, "a.yaml");
  EXPECT_EQ(in, "");
  EXPECT_EQ(rest, std::vector<std::string>{"extra"});

  ASSERT_TRUE(run({"replay", "--in=t.jsonl"}, config, in, rest));
  EXPECT_EQ(config, "");
  EXPECT_EQ(in, "t.jsonl");
  EXPECT_TRUE(rest.empty());

  // replay knows only -in, so -config is refused with the undefined-flag message.
  Status st = run({"replay", "-config", "a.yaml"}, config, in, rest);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "flag provided but not defined: -config");

  // With output discarded, -h still returns ErrHelp.
  st = run({"probe", "-h"}, config, in, rest);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrHelp()));
}

// A second Parse replaces the earlier remainder: the "a" left by the first call is gone and n
// takes the new value.
TEST(FlagSetTest, ReparseStartsFromTheNewArguments) {
  FlagSet set("prog", FlagSet::OnError::kReturn);
  std::int64_t n = 0;
  set.Int(&n, "n", 1, "");
  ASSERT_TRUE(set.Parse({"-n", "2", "a"}));
  ASSERT_TRUE(set.Parse({"-n=3"}));
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(set.Args().empty());
}

// EXPECT_EXIT searches the child's stderr for this pattern, so with no SetOutput call the
// complaint and usage go to stderr before the exit with status 2.
TEST(FlagSetDeathTest, ExitOnErrorEndsWithStatusTwo) {
  EXPECT_EXIT(
      {
        FlagSet set("prog", FlagSet::OnError::kExit);
        bool v = false;
        set.Bool(&v, "v", false, "verbose");
        (void)set.Parse({"-v=maybe"});
      },
      ::testing::ExitedWithCode(2),
      "invalid boolean value \"maybe\" for -v: parse error\nUsage of prog:\n  -v\tverbose\n");
}

// The anchored pattern requires stderr to hold only the usage, with no complaint line, and the
// exit status is 0.
TEST(FlagSetDeathTest, ExitOnErrorHelpEndsWithStatusZero) {
  EXPECT_EXIT(
      {
        FlagSet set("prog", FlagSet::OnError::kExit);
        bool v = false;
        set.Bool(&v, "v", false, "verbose");
        (void)set.Parse({"--help"});
      },
      ::testing::ExitedWithCode(0), "^Usage of prog:\n  -v\tverbose\n$");
}

// On success kExit returns normally; "x" is a positional argument that ends parsing.
TEST(FlagSetDeathTest, ExitOnErrorReturnsNormallyOnSuccess) {
  FlagSet set("prog", FlagSet::OnError::kExit);
  bool v = false;
  set.Bool(&v, "v", false, "verbose");
  ASSERT_TRUE(set.Parse({"-v", "x"}));
  EXPECT_TRUE(v);
}

// Each faulty definition ends the process with the given message: a repeated name, a name starting
// with -, or a name containing =.
TEST(FlagSetDeathTest, BadDefinitionsAbort) {
  auto define_twice = [] {
    FlagSet set("prog", FlagSet::OnError::kReturn);
    bool v = false;
    set.Bool(&v, "v", false, "");
    set.Bool(&v, "v", false, "");
  };
  EXPECT_DEATH(define_twice(), "prog flag redefined: v");
  auto dash = [] {
    FlagSet set("prog", FlagSet::OnError::kReturn);
    std::string s;
    set.String(&s, "-s", "", "");
  };
  EXPECT_DEATH(dash(), "flag \"-s\" begins with -");
  auto equals = [] {
    FlagSet set("prog", FlagSet::OnError::kReturn);
    std::string s;
    set.String(&s, "a=b", "", "");
  };
  EXPECT_DEATH(equals(), "flag \"a=b\" contains =");
}

}  // namespace
}  // namespace pylar::base
