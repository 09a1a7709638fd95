/*
 * Tests the logger's text and JSON record formats, level filtering, the text-to-enum parsers and
 * the per-message rate limiter. Each test compares whole output lines, which is possible because
 * every logger writes to one in-memory writer and reads the clock from FixedTime. The fixture sets
 * TZ to UTC before each test and puts back the previous value afterwards.
 */
#include "internal/base/log.h"
#include "internal/base/log_limit.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

using namespace std::chrono_literals;

// 2026-12-16T08:35:21.123456789Z
Time FixedTime() { return Time{} + 1797410121s + 123456789ns; }

class LogTest : public ::testing::Test {
 protected:
  // Records TZ, or that it was unset, before overriding it, so that TearDown can restore exactly
  // that state; tzset makes the C library read the new value.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // An absent TZ is restored by unsetting it rather than by setting an empty value.
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Each logger shares the fixture's writer and FixedTime clock; the level defaults to info.
  Logger Make(LogFormat format, LogLevel level = LogLevel::kInfo) {
    return Logger(writer_, {.level = level, .format = format, .now = FixedTime});
  }
  std::shared_ptr<MemoryLogWriter> writer_ = std::make_shared<MemoryLogWriter>();
  std::optional<std::string> old_tz_;
};

// Values with spaces, and the empty value, are quoted in text records; plain tokens are not.
// Duration 150s renders as 2m30s, and the time is cut to milliseconds. The component set by
// Component() comes after msg and before the call's own attributes.
TEST_F(LogTest, TextRecordsQuoteOnlyWhatNeedsIt) {
  Logger log = Make(LogFormat::kText).Component("poller");
  log.Warn("mc300 poll failed", {{"err", Error::New("read: timeout after 2s")},
                                 {"failures", 3},
                                 {"age", Duration{150s}},
                                 {"healthy", false},
                                 {"ratio", 0.25},
                                 {"empty", ""}});
  EXPECT_EQ(writer_->Text(),
            "time=2026-12-16T08:35:21.123Z level=WARN msg=\"mc300 poll failed\" component=poller "
            "err=\"read: timeout after 2s\" failures=3 age=2m30s healthy=false ratio=0.25 "
            "empty=\"\"\n");
}

// In JSON the time keeps all nine fractional digits, and a Duration is written as integer
// nanoseconds (1500ms gives 1500000000). Attributes from With() come before the call's own.
TEST_F(LogTest, JsonRecordsAreOneObjectPerLine) {
  Logger log = Make(LogFormat::kJSON).With({{"component", "api"}});
  log.Info("api listening", {{"addr", "127.0.0.1:8730"}, {"wait", Duration{1500ms}}, {"n", 7u}});
  EXPECT_EQ(writer_->Text(),
            "{\"time\":\"2026-12-16T08:35:21.123456789Z\",\"level\":\"INFO\",\"msg\":\"api "
            "listening\",\"component\":\"api\",\"addr\":\"127.0.0.1:8730\",\"wait\":1500000000,"
            "\"n\":7}\n");
}

// With the threshold at warn, debug and info are dropped, leaving two lines. An unknown level text
// falls back to info, and "JSON" in capitals yields the text format. A default-constructed Logger
// must accept a call without a writer.
TEST_F(LogTest, LevelFiltersRecordsAndUnknownTextsMeanInfo) {
  Logger log = Make(LogFormat::kText, LogLevelFromText("warn"));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  ASSERT_EQ(writer_->Lines().size(), 2u);
  EXPECT_EQ(LogLevelFromText("verbose"), LogLevel::kInfo);
  EXPECT_EQ(LogFormatFromText("JSON"), LogFormat::kText);
  Logger().Error("a default logger writes nothing");
}

// The limiter's budget is 3 records per message per minute, and the lambda reads `clock` by
// reference so the test can move time forward. Trace: n=0..2 are written and n=3..9 are counted
// (7). The two Drop calls make 9, and n=10 at 59s, still inside the period, makes 10. At 60s n=11
// is written carrying dropped=10, and n=12 follows with no count.
TEST_F(LogTest, RateLimitedLinesPassAFewAPeriodAndCountTheRest) {
  auto clock = RateLimitedLog::Clock::time_point{} + 1h;
  RateLimitedLog log(Make(LogFormat::kText), 3, 1min, [&] { return clock; });
  // Warn returns whether the record was written.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(log.Warn("bad frame", {{"n", i}}), i < 3) << i;
  log.Drop("bad frame");
  log.Drop("bad frame");
  log.Warn("other kind");  // has a budget of its own
  EXPECT_FALSE(log.Log(LogLevel::kDebug, "bad frame"));  // below the level: neither written nor counted
  clock += 59s;
  log.Warn("bad frame", {{"n", 10}});
  clock += 1s;
  log.Warn("bad frame", {{"n", 11}});
  log.Warn("bad frame", {{"n", 12}});
  // Shared prefix of every expected line: fixed time and WARN level.
  const std::string p = "time=2026-12-16T08:35:21.123Z level=WARN ";
  EXPECT_EQ(writer_->Lines(), (std::vector<std::string>{
                                  p + "msg=\"bad frame\" n=0\n",
                                  p + "msg=\"bad frame\" n=1\n",
                                  p + "msg=\"bad frame\" n=2\n",
                                  p + "msg=\"other kind\"\n",
                                  p + "msg=\"bad frame\" dropped=10 n=11\n",
                                  p + "msg=\"bad frame\" n=12\n",
                              }));
}

}  // namespace
}  // namespace pylar::base
