/*
 * Tests the command rules and codecs against a fixed clock. A table of single changes to a
 * screenshot command that passes every rule at kNow checks each Validate message and the order of
 * the rules. The decode tests cover field reading, null handling, refusals, nesting depth, times
 * outside the clock's range, and keeping secrets out of errors. Round-trip tests send commands
 * through CommandToJSON and back, and the last test checks the failure report's JSON.
 */
#include "internal/remoteops/command.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace pylar::remoteops {
namespace {

using namespace std::chrono_literals;

// Takes the parsed value directly, so it is only for literals that parse.
base::Time T(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Every expiry in the tests is set relative to this fixed clock, so no case depends on the real
// time.
const base::Time kNow = T("2026-05-01T12:00:00Z");

// A screenshot command that passes every rule at kNow.
Command Screenshot() {
  Command c;
  c.ID = "cmd-1";
  c.Type = std::string(kScreenshot);
  // The three expiries differ (lease 1 min, upload 5 min, command 10 min after kNow), so a case
  // can move any one of them across kNow on its own.
  c.ExpiresAt = kNow + 10min;
  c.LeaseExpiresAt = kNow + 1min;
  c.Parameters.Format = "png";
  c.Upload.Method = "PUT";
  // An https URL with a query, so any host is allowed and only the other upload rules decide.
  c.Upload.URL = "https://store.example/bucket/obj?X-Sig=abc";
  c.Upload.MaxBytes = 1024;
  c.Upload.ExpiresAt = kNow + 5min;
  return c;
}

std::string ErrorOf(const Command& c) {
  auto s = c.Validate(kNow);
  // An accepted command maps to an empty string, matching the empty want in the table.
  return s ? std::string() : s.error().Message();
}

TEST(ValidateTest, Rules) {
  struct Case {
    const char* name;
    // Applied to a fresh Screenshot(), so each case differs from a passing command only by its own
    // change.
    std::function<void(Command&)> change;
    std::string want;  // empty: accepted
  };
  // The URL error text, shared by every URL case below.
  const std::string kUploadURL =
      "screenshot upload URL must use HTTPS (loopback HTTP is allowed in tests)";
  // Each case changes one thing and names the first rule it should break. Boundaries are tried
  // from both sides, such as a lease equal to kNow and max_bytes at the limit and one above it.
  const Case cases[] = {
      {"valid screenshot", [](Command&) {}, ""},
      {"display absent is display 0", [](Command& c) { c.Parameters.Display = 0; }, ""},
      {"no id", [](Command& c) { c.ID.clear(); }, "command id is required"},
      {"no lease", [](Command& c) { c.LeaseExpiresAt = {}; }, "command lease has expired"},
      {"lease now", [](Command& c) { c.LeaseExpiresAt = kNow; }, "command lease has expired"},
      {"lease checked before type",
       [](Command& c) {
         // A bogus type together with a zero lease reports the lease, which shows the lease rule
         // runs first.
         c.Type = "bogus";
         c.LeaseExpiresAt = {};
       },
       "command lease has expired"},
      {"display -1", [](Command& c) { c.Parameters.Display = -1; }, "invalid screenshot command"},
      {"format in capitals", [](Command& c) { c.Parameters.Format = "PNG"; },
       "invalid screenshot command"},
      {"command expired", [](Command& c) { c.ExpiresAt = kNow; },
       "screenshot command or upload has expired"},
      {"upload expired", [](Command& c) { c.Upload.ExpiresAt = kNow - 1s; },
       "screenshot command or upload has expired"},
      {"method POST", [](Command& c) { c.Upload.Method = "POST"; },
       "invalid screenshot upload descriptor"},
      {"max_bytes 0", [](Command& c) { c.Upload.MaxBytes = 0; },
       "invalid screenshot upload descriptor"},
      {"max_bytes one above", [](Command& c) { c.Upload.MaxBytes = kMaxUploadBytes + 1; },
       "invalid screenshot upload descriptor"},
      {"max_bytes at the limit", [](Command& c) { c.Upload.MaxBytes = kMaxUploadBytes; }, ""},
      {"header ok", [](Command& c) { c.Upload.Headers["x-amz-acl"] = "private"; }, ""},
      {"header name not a token", [](Command& c) { c.Upload.Headers["X Bad"] = "1"; },
       "invalid screenshot upload descriptor"},
      {"header name empty", [](Command& c) { c.Upload.Headers[""] = "1"; },
       "invalid screenshot upload descriptor"},
      {"header value with LF", [](Command& c) { c.Upload.Headers["X-A"] = "1\nX-B: 2"; },
       "invalid screenshot upload descriptor"},
      {"header value with CR", [](Command& c) { c.Upload.Headers["X-A"] = "1\r"; },
       "invalid screenshot upload descriptor"},
      {"header value with NUL",
       [](Command& c) { c.Upload.Headers["X-A"] = std::string("1\0", 2); },
       "invalid screenshot upload descriptor"},
      {"header Host", [](Command& c) { c.Upload.Headers["host"] = "evil"; },
       "invalid screenshot upload descriptor"},
      {"header Content-Length", [](Command& c) { c.Upload.Headers["Content-Length"] = "1"; },
       "invalid screenshot upload descriptor"},
      {"header Transfer-Encoding",
       [](Command& c) { c.Upload.Headers["TRANSFER-ENCODING"] = "chunked"; },
       "invalid screenshot upload descriptor"},
      {"http 127.0.0.1", [](Command& c) { c.Upload.URL = "http://127.0.0.1/put"; }, ""},
      {"http 127.0.0.1 with port", [](Command& c) { c.Upload.URL = "http://127.0.0.1:9000/p"; },
       ""},
      {"http localhost", [](Command& c) { c.Upload.URL = "http://localhost/p"; }, ""},
      {"http localhost with port", [](Command& c) { c.Upload.URL = "http://localhost:80/p"; }, ""},
      {"http other host", [](Command& c) { c.Upload.URL = "http://store.example/p"; },
       kUploadURL},
      {"http IPv6 loopback", [](Command& c) { c.Upload.URL = "http://[::1]:9000/p"; },
       kUploadURL},
      {"http localhost as user info",
       [](Command& c) { c.Upload.URL = "http://localhost@store.example/p"; }, kUploadURL},
      {"http loopback in another spelling", [](Command& c) { c.Upload.URL = "http://127.1/p"; },
       kUploadURL},
      {"scheme in capitals", [](Command& c) { c.Upload.URL = "HTTP://localhost/p"; }, ""},
      {"ftp", [](Command& c) { c.Upload.URL = "ftp://store.example/p"; }, kUploadURL},
      {"no host", [](Command& c) { c.Upload.URL = "https:///p"; }, kUploadURL},
      {"not a URL", [](Command& c) { c.Upload.URL = "store.example/p"; }, kUploadURL},
      {"empty URL", [](Command& c) { c.Upload.URL.clear(); }, kUploadURL},
      {"camera",
       [](Command& c) {
         // Camera commands reuse the upload from Screenshot(), so only the type and camera id are
         // new here.
         c.Type = std::string(kCameraScreenshot);
         c.Parameters.CameraID = "front";
       },
       ""},
      {"camera id blank",
       [](Command& c) {
         c.Type = std::string(kCameraScreenshot);
         // Space and tab only; once trimmed the id is empty.
         c.Parameters.CameraID = " \t";
       },
       "invalid camera screenshot command"},
      {"camera format",
       [](Command& c) {
         c.Type = std::string(kCameraScreenshot);
         c.Parameters.CameraID = "front";
         // The format is checked for camera stills as for screenshots, so jpeg is refused.
         c.Parameters.Format = "jpeg";
       },
       "invalid camera screenshot command"},
      {"camera upload rules",
       [](Command& c) {
         c.Type = std::string(kCameraScreenshot);
         c.Parameters.CameraID = "front";
         // Lower-case put passes the camera rules and then fails at the shared upload check.
         c.Upload.Method = "put";
       },
       "invalid screenshot upload descriptor"},
      {"configuration with empty patch, expired and without upload",
       [](Command& c) {
         c.Type = std::string(kConfiguration);
         c.Parameters.ConfigRevision = 1;
         c.Parameters.Config = nlohmann::json::object();
         // Expired an hour ago and without an upload, yet accepted, because configuration checks
         // neither.
         c.ExpiresAt = kNow - 1h;
         c.Upload = {};
       },
       ""},
      {"configuration without patch",
       [](Command& c) {
         c.Type = std::string(kConfiguration);
         // A revision is set, but Config stays unset.
         c.Parameters.ConfigRevision = 1;
       },
       "invalid configuration command"},
      {"configuration revision 0",
       [](Command& c) {
         c.Type = std::string(kConfiguration);
         // A patch is set, but the revision stays at 0.
         c.Parameters.Config = nlohmann::json::object();
       },
       "invalid configuration command"},
      {"reboot",
       [](Command& c) {
         c.Type = std::string(kSystemAction);
         c.Parameters.Action = "reboot";
         // A system action needs no upload.
         c.Upload = {};
       },
       ""},
      {"camera_reset is not for the platform",
       [](Command& c) {
         c.Type = std::string(kSystemAction);
         // camera_reset is a known action name but is not in kPlatformActions.
         c.Parameters.Action = "camera_reset";
       },
       "invalid system action \"camera_reset\""},
      {"type compared exactly", [](Command& c) { c.Type = "Screenshot/v1"; },
       "unsupported command type \"Screenshot/v1\""},
  };
  for (const auto& c : cases) {
    Command cmd = Screenshot();
    c.change(cmd);
    EXPECT_EQ(ErrorOf(cmd), c.want) << c.name;
  }
}

TEST(DecodeCommandTest, ReadsEveryField) {
  // One text sets every field, even ones no single command type uses, since decoding does not
  // validate. The unknown key is skipped.
  auto c = DecodeCommand(R"({
    "id": "op/1", "type": "screenshot/v1",
    "expires_at": "2026-05-01T12:10:00.5+02:00", "lease_expires_at": "2026-05-01T12:01:00Z",
    "parameters": {"display": 1, "format": "png", "camera_id": "front",
                   "config_revision": 7, "config": {"a": {"b": 1}}, "action": "reboot"},
    "upload": {"method": "PUT", "url": "https://s/x", "headers": {"Content-Type": "image/png"},
               "max_bytes": 20971520, "expires_at": "2026-05-01T12:05:00Z"},
    "unknown": [1, 2]})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ID, "op/1");
  // The offset is applied: 12:10:00.5 at +02:00 is 10:10:00.5 UTC.
  EXPECT_EQ(c->ExpiresAt, T("2026-05-01T10:10:00.5Z"));
  EXPECT_EQ(c->LeaseExpiresAt, T("2026-05-01T12:01:00Z"));
  EXPECT_EQ(c->Parameters.Display, 1);
  EXPECT_EQ(c->Parameters.CameraID, "front");
  EXPECT_EQ(c->Parameters.ConfigRevision, 7u);
  EXPECT_EQ(*c->Parameters.Config, nlohmann::json::parse(R"({"a":{"b":1}})"));
  EXPECT_EQ(c->Parameters.Action, "reboot");
  EXPECT_EQ(c->Upload.Headers.at("Content-Type"), "image/png");
  // The 20971520 in the text equals kMaxUploadBytes and is read as an int64.
  EXPECT_EQ(c->Upload.MaxBytes, kMaxUploadBytes);
  EXPECT_EQ(c->Upload.ExpiresAt, T("2026-05-01T12:05:00Z"));
}

TEST(DecodeCommandTest, NullAndAbsentAreZero) {
  // A null id, a null config and a null upload all leave zero values, so the result equals
  // Command{}.
  auto c = DecodeCommand(R"({"id": null, "parameters": {"config": null}, "upload": null})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Command{});
  // The text null decodes to the zero command, which Validate refuses by its first rule.
  auto n = DecodeCommand("null");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Validate(kNow).error().Message(), "command id is required");
}

TEST(DecodeCommandTest, Refusals) {
  // Each text must be refused. The list holds empty and blank text, an unclosed object, a
  // non-object and trailing text. It also holds wrong types, a time that is not RFC 3339, a float
  // display and a display one above the int64 maximum. The rest are a negative revision, array
  // config and parameters, a non-string header value and a number too large for the parser.
  const char* cases[] = {
      "",
      "   ",
      "{",
      "[]",
      R"({"id": 5})",
      R"({"id": "a"} trailing)",
      R"({"expires_at": "yesterday"})",
      R"({"lease_expires_at": 17})",
      R"({"parameters": {"display": 1.5}})",
      R"({"parameters": {"display": 9223372036854775808}})",
      R"({"parameters": {"config_revision": -1}})",
      R"({"parameters": {"config": [1]}})",
      R"({"parameters": []})",
      R"({"upload": {"headers": {"X": 1}}})",
      R"({"upload": {"max_bytes": "10"}})",
      R"({"parameters": {"config": {"x": 1e999}}})",
  };
  for (const char* text : cases) EXPECT_FALSE(DecodeCommand(text)) << text;
}

std::string Nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  // depth opening brackets, then inner, then as many closing ones.
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

// Deep nesting is refused before any tree is built, wherever it sits; 64
// levels in all are the most a command may hold.
TEST(DecodeCommandTest, NestingDeeperThan64LevelsIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string config_head = R"({"parameters":{"config":{"a":)";  // three levels
  // With the three levels of config_head, 62 arrays make 65 levels and are refused, while 61 make
  // 64 and pass. A thousand brackets inside a string are text, not nesting.
  const Case cases[] = {
      {"100,000 objects", Nested(100000, '{', '}'), false},
      {"100,000 arrays", Nested(100000, '[', ']'), false},
      {"65 levels in the config", config_head + Nested(62, '[', ']') + "}}}", false},
      {"64 levels in the config", config_head + Nested(61, '[', ']') + "}}}", true},
      {"brackets inside a string", R"({"id":")" + Nested(1000, '[', ']') + R"("})", true},
  };
  for (const auto& c : cases) {
    auto got = DecodeCommand(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // A refusal must come from the depth check rather than the parser, so its message is kTooDeep.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().Message(), base::json::kTooDeep) << c.name;
    }
  }
}

// A time the clock type cannot hold is read as the latest (or earliest) one
// it holds; malformed times stay errors.
TEST(DecodeCommandTest, TimesBeyondTheClockSaturate) {
  struct Case {
    const char* text;
    std::optional<base::Time> want;  // none: refused
  };
  // Times beyond the clock's upper end give max and early years give min. Times that parse
  // directly keep their value. A leap day counts only in a leap year, and malformed months, hours,
  // dates without a time and five-digit years are still refused.
  const Case cases[] = {
      {"9999-12-31T00:00:00Z", base::Time::max()},
      {"2262-04-12T00:00:00Z", base::Time::max()},
      {"2262-04-11T23:47:16.854775807Z", base::Time::max()},
      {"2262-04-11T23:47:16.854775808Z", base::Time::max()},
      {"2262-04-11T00:00:00Z", T("2262-04-11T00:00:00Z")},
      {"9996-02-29T00:00:00+01:00", base::Time::max()},  // a leap year
      {"1000-01-01T00:00:00Z", base::Time::min()},
      {"0001-01-01T00:00:00Z", base::Time{}},  // the zero time
      {"9999-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"9999-13-01T00:00:00Z", std::nullopt},
      {"9999-12-31T24:00:00Z", std::nullopt},
      {"9999-12-31", std::nullopt},
      {"99999-12-31T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    // The doubled braces are fmt::format escapes that write the JSON object's own braces around
    // the time text.
    auto got = DecodeCommand(fmt::format(R"({{"lease_expires_at":"{}"}})", c.text));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->LeaseExpiresAt, *c.want) << c.text;
    }
  }
}

// A capture leased until 9999 is accepted, and its record reads back the same.
TEST(DecodeCommandTest, FarLeaseIsAcceptedAndRoundTrips) {
  Command c = Screenshot();
  // All three times at the clock's maximum go out as text and must come back as max through
  // saturation, not as an error.
  c.ExpiresAt = c.LeaseExpiresAt = c.Upload.ExpiresAt = base::Time::max();
  auto back = DecodeCommand(base::json::Compact(CommandToJSON(c)));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
  // The same round trip with min for the command expiry.
  c.ExpiresAt = base::Time::min();
  back = DecodeCommand(base::json::Compact(CommandToJSON(c)));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
  // A system action leased until 9999 passes Validate, since its lease is the only time compared
  // with now.
  auto far = DecodeCommand(R"({"id":"a-1","type":"system-action/v1",)"
                           R"("lease_expires_at":"9999-12-31T00:00:00Z",)"
                           R"("parameters":{"action":"reboot"}})");
  ASSERT_TRUE(far);
  EXPECT_EQ(ErrorOf(*far), "");
}

TEST(DecodeCommandTest, ErrorsDoNotQuoteTheInput) {
  // The raw newline inside the string makes the JSON invalid. The parser's last-read part would
  // quote the secret query, so the message must lack the secret but keep the parse error reason.
  auto c = DecodeCommand("{\"upload\":{\"url\":\"https://s.example/o?X-Sig=s3cr3t\n\"}}");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().find("s3cr3t"), std::string::npos) << c.error().Message();
  EXPECT_NE(c.error().Message().find("parse error"), std::string::npos) << c.error().Message();
}

TEST(CommandJSONTest, RoundTrips) {
  Command c = Screenshot();
  // Display 2, a header and a nanosecond expiry must all survive CommandToJSON and CommandFromJSON
  // unchanged.
  c.Parameters.Display = 2;
  c.Upload.Headers = {{"X-Amz-Acl", "private"}};
  c.ExpiresAt = T("2026-05-01T12:10:00.123456789Z");
  auto back = CommandFromJSON(nlohmann::json::parse(base::json::Compact(CommandToJSON(c))));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);

  Command cfg;
  // A configuration command with zero times and no upload. The upload and times that are always
  // written must read back as the same zero values, and the empty patch must stay present.
  cfg.ID = "c";
  cfg.Type = std::string(kConfiguration);
  cfg.Parameters.ConfigRevision = 3;
  cfg.Parameters.Config = nlohmann::json::object();
  auto cfg_back = DecodeCommand(base::json::Compact(CommandToJSON(cfg)));
  ASSERT_TRUE(cfg_back);
  EXPECT_EQ(*cfg_back, cfg);
}

TEST(FailureJSONTest, MessageLeftOutWhenEmpty) {
  EXPECT_EQ(base::json::Compact(FailureToJSON({"APPLY_FAILED", "x"})),
            R"({"code":"APPLY_FAILED","message":"x"})");
  // With an empty message only the code is written.
  EXPECT_EQ(base::json::Compact(FailureToJSON({"APPLY_FAILED", ""})), R"({"code":"APPLY_FAILED"})");
}

}  // namespace
}  // namespace pylar::remoteops
