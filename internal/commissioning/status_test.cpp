/*
 * Tests Decode and ReadFile: full decoding with an unknown member, values accumulating across
 * reads, refusal of malformed text and of nesting that is too deep, and refusal of files that are
 * missing or not regular.
 */
#include "internal/commissioning/status.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace pylar::commissioning {
namespace {

// Covers every member shape, leaves out last_error, and adds future_member, which Decode must
// ignore.
constexpr const char* kReady = R"({
  "schema_version": 2,
  "updated_at": "2026-12-01T08:30:00.5Z",
  "serial": "12345678",
  "desired_hostname": "pylar-12345678",
  "hostname": {"state": "done", "detail": "pylar-12345678"},
  "mesh": {"state": "done", "detail": "joined mesh-7"},
  "platform": {"state": "pending"},
  "ready_for_test": true,
  "complete": false,
  "future_member": [1, 2]
})";

TEST(CommissioningStatus, DecodesEveryMemberAndIgnoresUnknownOnes) {
  Status s;
  ASSERT_TRUE(Decode(kReady, s));
  EXPECT_EQ(s.SchemaVersion, 2);
  EXPECT_EQ(base::FormatRFC3339NanoUTC(s.UpdatedAt), "2026-12-01T08:30:00.5Z");
  EXPECT_EQ(s.Serial, "12345678");
  EXPECT_EQ(s.Hostname.Detail, "pylar-12345678");
  EXPECT_EQ(s.Mesh.State, "done");
  EXPECT_FALSE(s.Platform.Detail.has_value());
  EXPECT_TRUE(s.ReadyForTest);
  EXPECT_FALSE(s.LastError.has_value());
}

TEST(CommissioningStatus, LaterReadsKeepMembersTheyLeaveOut) {
  Status s;
  ASSERT_TRUE(Decode(R"({"ready_for_test": false, "last_error": "mesh join refused"})", s));
  // The second document leaves out last_error, so the value from the first read stays.
  ASSERT_TRUE(Decode(R"({"ready_for_test": false})", s));
  EXPECT_EQ(s.LastError, "mesh join refused");
}

TEST(CommissioningStatus, RefusesMalformedDocuments) {
  // In order: not JSON, not an object, truncated, a string for a boolean, a bad time, a string for
  // an object, a fraction for an integer, a number for a nested string, and a number out of range.
  for (const char* text : {"", "[]", "{", R"({"ready_for_test": "yes"})",
                           R"({"updated_at": "yesterday"})", R"({"hostname": "x"})",
                           R"({"schema_version": 1.5})", R"({"mesh": {"detail": 3}})",
                           R"({"schema_version": 1e400})"}) {
    Status s;
    EXPECT_FALSE(Decode(text, s)) << text;
  }
}

TEST(CommissioningStatus, RefusesNestingDeeperThan64Levels) {
  // The unknown member is ignored, so only its depth can refuse the file.
  auto ready_with = [](int arrays) {
    return R"({"ready_for_test": true, "future_member": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  Status at_limit;
  // 63 arrays inside the outer object make 64 levels, which is still accepted.
  ASSERT_TRUE(Decode(ready_with(63), at_limit));
  EXPECT_TRUE(at_limit.ReadyForTest);
  Status deeper;
  auto refused = Decode(ready_with(64), deeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "JSON nests deeper than 64 levels");
  // The refusal comes before parsing, so no member was applied.
  EXPECT_FALSE(deeper.ReadyForTest);
}

TEST(CommissioningStatus, ReadsOnlyRegularFiles) {
  testutil::TempDir dir;
  Status s;
  auto missing = ReadFile(dir.Join("status.json"), s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);

  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // Opening a fifo for reading waits for a writer, so ReadFile has to refuse it by file type
  // without blocking.
  auto fifo = ReadFile(dir.Join("fifo"), s);  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().Message().find("not a regular file"), std::string::npos);

  std::ofstream(dir.Join("status.json")) << kReady;
  ASSERT_TRUE(ReadFile(dir.Join("status.json"), s));
  EXPECT_TRUE(s.ReadyForTest);
}

}  // namespace
}  // namespace pylar::commissioning
