/*
 * Exercises the REST client end to end against a FakePlatform, whose answers each test sets and
 * whose recorded requests it inspects. It also checks the pure helpers RetryAfter, CommandPath,
 * CanonicalHeaderName, StorageErrorCode and RedactUpload with tables of inputs. Each client comes
 * from ClientTest::Make with a fixed device id and token and a clock pinned to kNow, so command
 * validation is repeatable. Error texts are searched for the token, the URL's path and query, and
 * header values, to check that none of them escapes.
 */
#include "internal/remoteops/client.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"
#include "internal/platform/fake_platform.h"

namespace pylar::remoteops {
namespace {

using namespace std::chrono_literals;
using platform::FakePlatform;
using Answer = FakePlatform::Answer;

// Every client's clock returns this instant; ScreenshotJSON's deadlines all lie after it, so its
// command validates.
const base::Time kNow = base::ParseRFC3339("2026-05-01T12:00:00Z").value();

constexpr std::string_view kClaimPath = "/api/v1/device-commands/claim";

// Doubled braces are fmt escapes that produce literal JSON braces; only the upload URL varies.
std::string ScreenshotJSON(std::string_view upload_url) {
  return fmt::format(
      R"({{"id":"cmd-1","type":"screenshot/v1","expires_at":"2026-05-01T12:10:00Z",)"
      R"("lease_expires_at":"2026-05-01T12:01:00Z","parameters":{{"format":"png"}},)"
      R"("upload":{{"method":"PUT","url":"{}","max_bytes":1000,)"
      R"("expires_at":"2026-05-01T12:05:00Z"}}}})",
      upload_url);
}

class ClientTest : public ::testing::Test {
 protected:
  // Goes through NewClient so slash trimming is exercised, with a 5 s limit per exchange.
  Client Make(std::string base) {
    Client c = NewClient(std::move(base), "dev-1", "tok-secret", 5s);
    c.Now = [] { return kNow; };
    return c;
  }
  Client Make() { return Make(fake_.URL("")); }

  FakePlatform fake_;
  base::Context ctx_ = base::Context::Background();
};

TEST(RetryAfterTest, Values) {
  struct Case {
    std::string_view in;
    base::Duration want;
  };
  // Non-numbers, signs, fractions, dates and zero all fall back to 10 s. "9223372036" and longer
  // numbers saturate at one hour instead of overflowing, and leading zeros are ignored.
  const Case cases[] = {
      {"30", 30s},         {" 7 ", 7s},       {"1", 1s},        {"", 10s},
      {"0", 10s},          {"-5", 10s},       {"1.5", 10s},     {"abc", 10s},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 10s},
      // Never longer than an hour, however large the number.
      {"3599", 3599s},     {"3600", 1h},      {"3601", 1h},     {"9223372036", 1h},
      {"9223372037", 1h},  {"99999999999999999999999999", 1h}, {"000000000000000000000030", 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.in), c.want) << c.in;
}

TEST(CommandPathTest, IdIsOneEscapedSegment) {
  struct Case {
    std::string_view id, want;
  };
  // "a/b c" stays one segment as "a%2Fb%20c", and "." and ".." are escaped so a server cannot
  // resolve them as dot segments; "?" and "#" are escaped too.
  const Case cases[] = {
      {"cmd-1", "/api/v1/device-commands/cmd-1/complete"},
      {"a/b c", "/api/v1/device-commands/a%2Fb%20c/complete"},
      {"..", "/api/v1/device-commands/%2E%2E/complete"},
      {".", "/api/v1/device-commands/%2E/complete"},
      {"?x#y", "/api/v1/device-commands/%3Fx%23y/complete"},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandPath(c.id, "complete"), c.want) << c.id;
}

TEST(CanonicalHeaderNameTest, Forms) {
  EXPECT_EQ(CanonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("X-AMZ-ACL"), "X-Amz-Acl");
  // Only letters change, and only by position: "etag" becomes "Etag".
  EXPECT_EQ(CanonicalHeaderName("etag"), "Etag");
}

TEST(StorageErrorCodeTest, CodeDirectlyUnderTheRoot) {
  EXPECT_EQ(StorageErrorCode("<Error><Code>AccessDenied</Code></Error>"), "AccessDenied");
  EXPECT_EQ(StorageErrorCode("<Other><Code>X</Code><Message>m</Message></Other>"), "X");
  // A Code nested one level deeper is not read.
  EXPECT_EQ(StorageErrorCode("<Error><Inner><Code>X</Code></Inner></Error>"), "");
  EXPECT_EQ(StorageErrorCode("not xml"), "");
  EXPECT_EQ(StorageErrorCode(""), "");
}

// What a store or a platform may quote of an upload descriptor: the URL,
// its query, any one parameter or value of it, as written, decoded or as
// JSON writes it, and the headers' values. Our own words stay.
TEST(RedactUploadTest, EveryPieceOfTheDescriptor) {
  Upload u;
  u.URL = "https://s.example/o.png?X-Amz-Credential=AKID%2F20260501&X-Amz-Signature=s1gn4ture"
          "&sig=a%2Bb%3C%3E#frag";
  u.Headers = {{"X-Amz-Security-Token", "t0ken"}};
  struct Case {
    const char* quoted;
    const char* want;
  };
  const Case cases[] = {
      {"code X-Amz-Signature=s1gn4ture", "code X-Amz-Signature=[redacted]"},
      {"s1gn4ture", "[redacted]"},
      {"AKID%2F20260501 or AKID/20260501", "[redacted] or [redacted]"},
      {"sig a+b<>", "sig [redacted]"},
      {"sig a+b\\u003c\\u003e", "sig [redacted]"},
      {"X-Amz-Credential=AKID%2F20260501&X-Amz-Signature=s1gn4ture&sig=a%2Bb%3C%3E",
       "[redacted]"},
      {"PUT https://s.example/o.png?X-Amz-Credential=AKID%2F20260501&X-Amz-Signature=s1gn4ture"
       "&sig=a%2Bb%3C%3E#frag failed",
       "PUT [redacted] failed"},
      {"token t0ken", "token [redacted]"},
      {"upload screenshot returned 403 (storage code AccessDenied)",
       "upload screenshot returned 403 (storage code AccessDenied)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUpload(c.quoted, u), c.want) << c.quoted;
}

// Values as short as pieces of the mark: each stretch is replaced once and
// the marks written are left alone, so a second pass changes nothing.
TEST(RedactUploadTest, ValuesThatArePiecesOfTheMark) {
  Upload u;
  u.URL = "https://s.example/o.png?a=d&b=e&c=%5Bre&x=act";
  // The values are "d", "e", "[re" (decoded from "%5Bre") and "act". "code" loses its "d" and "e",
  // "dead" becomes three marks around its "a", and "[re" is a value of its own.
  const std::string once = RedactUpload("code dead, [re", u);
  EXPECT_EQ(once, "co[redacted][redacted] [redacted][redacted]a[redacted], [redacted]");
  // The second pass must not find "d", "e", "re" or "act" inside the marks already written.
  EXPECT_EQ(RedactUpload(once, u), once);
  EXPECT_EQ(RedactUpload("[redacted]", u), "[redacted]");
}

TEST_F(ClientTest, ClaimSendsHeadersAndTypes) {
  fake_.Route(std::string(kClaimPath), {204, "", "", {{"Retry-After", "30"}}});
  // Two extra slashes on the base URL must not reach the request target.
  auto r = Make(fake_.URL("") + "//").Claim(ctx_);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.command);
  EXPECT_EQ(r.wait, 30s);
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, kClaimPath);  // trailing slashes of the base URL removed
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(reqs[0].Header("X-Device-ID"), "dev-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The claim body lists the supported types in the order of kSupportedTypes.
  EXPECT_EQ(reqs[0].body,
            R"({"supported_types":["screenshot/v1","camera-screenshot/v1","configuration/v1",)"
            R"("system-action/v1"]})");
}

TEST_F(ClientTest, ClaimOutcomes) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;  // empty: none
    base::Duration wait;
    bool command;
  };
  // ScreenshotJSON's deadlines lie after kNow, so this command passes validation.
  const std::string good = ScreenshotJSON("https://store.example/o?sig=1");
  // Redirect answers are not followed, so their Location never matters and a body is trimmed into
  // the message. "invalid command" has no lease, so validation refuses it, and "deep nesting"
  // meets the decoder's depth limit.
  const Case cases[] = {
      {"204 without Retry-After", {204, "", "", {}}, "", 10s, false},
      {"Retry-After 0", {204, "", "", {{"Retry-After", "0"}}}, "", 10s, false},
      {"a command", {200, good, "", {{"Retry-After", "2"}}}, "", 2s, true},
      {"redirect with body", {302, " moved \n", "https://elsewhere/", {{"Retry-After", "5"}}},
       "platform operation returned 302: moved", 5s, false},
      {"redirect without body", {307, "", "https://elsewhere/", {}},
       "platform operation returned 307", 10s, false},
      {"server error", {500, "boom", "", {}}, "platform operation returned 500: boom", 10s, false},
      {"empty 200", {200, "", "", {}}, "decode platform operation: ", 10s, false},
      {"invalid command", {200, R"({"id":"x","type":"screenshot/v1"})", "", {}},
       "command lease has expired", 10s, false},
      {"deep nesting", {200, std::string(20000, '[') + std::string(20000, ']'), "", {}},
       "decode platform operation: JSON nests deeper than 64 levels", 10s, false},
      {"huge Retry-After", {204, "", "", {{"Retry-After", "9223372036"}}}, "", 1h, false},
  };
  for (const auto& c : cases) {
    fake_.Route(std::string(kClaimPath), c.answer);
    auto r = Make().Claim(ctx_);
    // Only the expected prefix is compared, so decode errors with a longer tail still match.
    EXPECT_EQ(r.error ? r.error->Message().substr(0, c.error.size()) : "", c.error) << c.name;
    if (!c.error.empty() && r.error) {
      // No error text may contain the token.
      EXPECT_EQ(r.error->Message().find("tok-secret"), std::string::npos) << c.name;
    }
    EXPECT_EQ(r.wait, c.wait) << c.name;
    EXPECT_EQ(r.command.has_value(), c.command) << c.name;
  }
}

// A refusal's body is read up to 64 KiB and quoted with its first 512
// bytes, the token removed before the cut.
TEST_F(ClientTest, RefusalQuotesTheFirst512BytesOfTheBody) {
  // The body is 505 bytes of 'x' and then the 10-byte token. Redaction puts a mark, also 10 bytes,
  // at offset 505, so the 512-byte quote ends with its first 7 bytes, "[redact". The body is over
  // 64 KiB, so it is stored cut to exactly kMaxPlatformAnswerBytes.
  const std::string body = std::string(505, 'x') + "tok-secret" + std::string(64 * 1024, 'y');
  fake_.Route(std::string(kClaimPath), Answer(500, body));
  auto r = Make().Claim(ctx_);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(),
            "platform operation returned 500: " + std::string(505, 'x') + "[redact");
  const auto* status = r.error->As<PlatformStatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Body().size(), kMaxPlatformAnswerBytes);
  EXPECT_TRUE(status->Body().starts_with(std::string(505, 'x') + "[redacted]yyy"));
}

TEST_F(ClientTest, ClaimTransportFailureWaitsTenSeconds) {
  // Nothing answers here, so the claim fails in transport, keeps the default wait, and is not a
  // PlatformStatusError.
  Client c = NewClient("http://127.0.0.1:1", "dev-1", "tok", 2s);
  auto r = c.Claim(ctx_);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.wait, 10s);
  EXPECT_FALSE(r.error->Message().starts_with("platform operation"));
}

TEST_F(ClientTest, CompleteAndFailPaths) {
  Client c = Make();
  base::json::Value result = base::json::Value::object();
  result["size_bytes"] = 3;
  ASSERT_TRUE(c.Complete(ctx_, "a/b c", result));
  // nullptr makes a JSON null, sent as the body "null".
  ASSERT_TRUE(c.Complete(ctx_, "..", nullptr));
  ASSERT_TRUE(c.Fail(ctx_, "cmd-1", {"CAPTURE_FAILED", "capture failed"}));
  // An empty message is left out of the failure body, as the fourth request shows.
  ASSERT_TRUE(c.Fail(ctx_, "cmd-2", {"APPLY_FAILED", ""}));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/v1/device-commands/a%2Fb%20c/complete");
  EXPECT_EQ(reqs[0].body, R"({"size_bytes":3})");
  EXPECT_EQ(reqs[1].target, "/api/v1/device-commands/%2E%2E/complete");
  EXPECT_EQ(reqs[1].body, "null");
  EXPECT_EQ(reqs[2].target, "/api/v1/device-commands/cmd-1/failure");
  EXPECT_EQ(reqs[2].body, R"({"code":"CAPTURE_FAILED","message":"capture failed"})");
  EXPECT_EQ(reqs[3].body, R"({"code":"APPLY_FAILED"})");

  // With an empty body the message has no ": " part.
  fake_.Refuse(409, "");
  auto refused = c.Complete(ctx_, "cmd-1", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "platform operation returned 409");
}

TEST_F(ClientTest, PutSendsTheDescriptorHeadersAndNothingOfOurs) {
  Upload u;
  u.Method = "PUT";
  // The signature in the query must reach the store unchanged.
  u.URL = fake_.URL("/bucket/obj?X-Sig=s3cr3t");
  // Lower-case names go out in canonical form.
  u.Headers = {{"content-type", "image/png"}, {"x-amz-acl", "private"}};
  const std::string png(5000, 'p');
  ASSERT_TRUE(Make().Put(ctx_, u, png));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/bucket/obj?X-Sig=s3cr3t");
  EXPECT_EQ(reqs[0].body, png);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "image/png");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "5000");
  EXPECT_EQ(reqs[0].Header("X-Amz-Acl"), "private");
  // Neither the platform's authentication nor libcurl's Expect and Accept defaults appear on the
  // PUT.
  for (const char* ours : {"Authorization", "X-Device-ID", "Expect", "Accept"}) {
    EXPECT_FALSE(reqs[0].Has(ours)) << ours;
  }
}

TEST_F(ClientTest, PutFailures) {
  Upload u;
  u.URL = fake_.URL("/bucket/obj?X-Sig=s3cr3t");
  u.Headers = {{"X-Amz-Security-Token", "hdr-secret"}};
  Client c = Make();

  // The Message element quotes the signature, but only Code is used.
  fake_.Refuse(403, "<Error><Code>AccessDenied</Code><Message>X-Sig=s3cr3t</Message></Error>");
  auto denied = c.Put(ctx_, u, "png");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "upload screenshot returned 403 (storage code AccessDenied)");
  // The runner tells a refusal for good from one that may pass by the status.
  ASSERT_NE(denied.error().As<UploadStatusError>(), nullptr);
  EXPECT_EQ(denied.error().As<UploadStatusError>()->Status(), 403);

  // A code quoting the signature of the URL does not bring it along.
  fake_.Refuse(403, "<Error><Code>SignatureDoesNotMatch X-Sig=s3cr3t</Code></Error>");
  EXPECT_EQ(c.Put(ctx_, u, "png").error().Message(),
            "upload screenshot returned 403 (storage code SignatureDoesNotMatch [redacted])");

  fake_.Refuse(403, "forbidden");
  // With no XML there is no code, so the parenthesis is dropped.
  EXPECT_EQ(c.Put(ctx_, u, "png").error().Message(), "upload screenshot returned 403");

  // Nor one that quotes one parameter of several.
  Upload several = u;
  // Only the value "s3cr3t" is a secret here, so its parameter name stays.
  several.URL = fake_.URL("/bucket/obj?X-Cred=c4ed&X-Sig=s3cr3t");
  fake_.Refuse(403, "<Error><Code>SignatureDoesNotMatch X-Sig=s3cr3t</Code></Error>");
  EXPECT_EQ(c.Put(ctx_, several, "png").error().Message(),
            "upload screenshot returned 403 (storage code SignatureDoesNotMatch X-Sig=[redacted])");

  // A storage code is quoted with its first 512 bytes at most.
  fake_.Refuse(400, "<Error><Code>" + std::string(6000, 'C') + "</Code></Error>");
  EXPECT_EQ(c.Put(ctx_, u, "png").error().Message(),
            "upload screenshot returned 400 (storage code " + std::string(512, 'C') + ")");

  // A 307 is not followed and its target is not quoted.
  fake_.Redirect(307, "https://elsewhere/");
  EXPECT_EQ(c.Put(ctx_, u, "png").error().Message(), "upload screenshot returned 307");

  // A transport failure: libcurl's text must not quote the URL or headers.
  Upload gone = u;
  gone.URL = "http://127.0.0.1:1/bucket/obj?X-Sig=s3cr3t";
  auto failed = c.Put(ctx_, gone, "png");
  ASSERT_FALSE(failed);
  const std::string text = failed.error().Message();
  EXPECT_TRUE(text.starts_with("upload screenshot: ")) << text;
  for (const char* secret : {"s3cr3t", "/bucket/obj", "hdr-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }

  // A descriptor that did not pass validation is refused before sending.
  Upload bad = u;
  // ValidUploadHeader refuses Host, and the unchanged Count shows that nothing reached the fake.
  bad.Headers = {{"Host", "evil"}};
  const std::size_t before = fake_.Count();
  EXPECT_EQ(c.Put(ctx_, bad, "png").error().Message(),
            "upload screenshot: invalid screenshot upload descriptor");
  EXPECT_EQ(fake_.Count(), before);
}

TEST_F(ClientTest, CancelledContextEndsAnExchange) {
  // The fake holds every request open, so only the cancellation can end the claim.
  fake_.Hang();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from another thread after 50 ms while Claim blocks.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto r = Make().Claim(ctx);
  canceller.join();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->Is(base::Canceled()));
  // Lets the held request finish once the claim has returned.
  fake_.Release();
}

}  // namespace
}  // namespace pylar::remoteops
