/*
 * Checks the provisioning helpers one by one, then Provision end to end against a FakePlatform
 * listening on loopback. The pure tests pin the escaping, the address, the body, the path listing,
 * the lookup order and the parse errors. The ProvisionTest fixture calls Provision with a fixed
 * token and installation id, scripts the platform's answers, and inspects the requests it
 * received. Error texts are compared in full, so any token or answer value leaking into them fails
 * a test.
 */
#include "internal/platform/provision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/platform/fake_platform.h"

namespace pylar::platform {
namespace {

using std::chrono::milliseconds;
using Json = nlohmann::json;

// The token holds "/" and ";", both of which EscapePathSegment escapes, so tests can tell the raw
// spelling from the escaped one that forms the request path.
constexpr char kBootstrap[] = "boot/strap;secret";
constexpr char kBootstrapEscaped[] = "boot%2Fstrap%3Bsecret";

// Lets redirects reach the plain-http fakes on loopback.
ProvisionClient LoopbackClient() {
  // A default client allows only https for a redirect to another origin; the loopback platforms
  // serve plain http.
  ProvisionClient c;
  c.RedirectProtocols = "http,https";
  c.Timeout = std::chrono::seconds(10);
  return c;
}

TEST(EscapePathSegmentTest, KeepsUnreservedAndSubDelimsEscapesTheRest) {
  struct Case {
    std::string_view in, want;
  };
  // The last four cases show that only the whole segments "." and ".." are escaped, while "..."
  // and "a..b" keep their dots. Bytes above 0x7F come out as upper-case hex, one escape per byte.
  const Case cases[] = {
      {"AZaz09-_.~$&+=:@", "AZaz09-_.~$&+=:@"},
      {"a/b", "a%2Fb"},
      {"a b", "a%20b"},
      {";,?", "%3B%2C%3F"},
      {"%", "%25"},
      {"#[]!'()*", "%23%5B%5D%21%27%28%29%2A"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string_view("\0\n", 2), "%00%0A"},
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a..b", "a..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

TEST(ProvisionAddressTest, DropsTrailingSlashesThenAppendsTheEscapedToken) {
  EXPECT_EQ(ProvisionAddress("https://p.example/v1/provision/", "a/b"),
            "https://p.example/v1/provision/a%2Fb");
  EXPECT_EQ(ProvisionAddress("https://p.example/v1//", "t"), "https://p.example/v1/t");
  EXPECT_EQ(ProvisionAddress("https://p.example", "t"), "https://p.example/t");
}

TEST(ProvisionRequestBodyTest, CompactWithTypeThenSerial) {
  // The embedded quotes come out JSON-escaped, and the member order is fixed: device_type before
  // serial_number.
  EXPECT_EQ(ProvisionRequestBody("4f1c-\"x\""),
            R"({"device_type":"pylar-monitor","serial_number":"4f1c-\"x\""})");
}

TEST(JSONFieldPathsTest, EveryObjectMemberAtEveryDepthSorted) {
  auto doc = Json::parse(R"({"b":{"c":1,"a":{"z":null}},"a":1,"B":2,"l":[{"x":1}]})");
  // "B" sorts before "a" because comparison is by byte (0x42 < 0x61). The object inside list "l"
  // is not entered, and a top-level array yields no paths.
  EXPECT_EQ(JSONFieldPaths(doc),
            (std::vector<std::string>{"B", "a", "b", "b.a", "b.a.z", "b.c", "l"}));
  EXPECT_TRUE(JSONFieldPaths(Json::parse("[1]")).empty());
}

TEST(FirstStringTest, FollowsObjectsAndTakesOnlyNonEmptyStrings) {
  auto doc = Json::parse(R"({"a":5,"b":"","c":{"d":"deep"},"e":["x"],"f":"flat"})");
  // "a" is a number and "b" is empty, so the first match is "c.d".
  EXPECT_EQ(FirstString(doc, {"a", "b", "c.d", "f"}), "deep");
  // "e" is an array, "c" is an object, and "c.d.x" steps into a string, so all of them fail and
  // "f" answers.
  EXPECT_EQ(FirstString(doc, {"a", "e", "c", "c.d.x", "f"}), "flat");
  EXPECT_EQ(FirstString(doc, {"missing", "a.b"}), "");
}

TEST(ParseProvisionAnswerTest, FindsIdAndTokenUnderEachAcceptedName) {
  struct Case {
    const char* body;
    const char* id;
    const char* token;
  };
  // Each row uses a different accepted name for the ID and for the token, at the top level or
  // nested.
  const Case cases[] = {
      {R"({"device_id":"d1","token":"t1"})", "d1", "t1"},
      {R"({"device_uuid":"d2","auth_token":"t2"})", "d2", "t2"},
      {R"({"uuid":"d3","device_token":"t3"})", "d3", "t3"},
      {R"({"device":{"uuid":"d4","token":"t4"}})", "d4", "t4"},
      {R"({"device":{"device_id":"d5","device_token":"t5"}})", "d5", "t5"},
      {R"({"device_id":"d6","credentials":{"access_token":"t6"}})", "d6", "t6"},
      {R"({"device_id":"d7","api_token":"t7","token":""})", "d7", "t7"},
      // A number is no id; a later name supplies it.
      {R"({"device_id":42,"uuid":"d8","access_token":"t8"})", "d8", "t8"},
      // Earlier names win.
      {R"({"device_id":"d9","device":{"uuid":"other"},"token":"t9","auth_token":"no"})", "d9",
       "t9"},
  };
  for (const auto& c : cases) {
    auto got = ParseProvisionAnswer(200, "application/json", c.body, std::nullopt);
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().Message();
    EXPECT_EQ(got->DeviceID, c.id) << c.body;
    EXPECT_EQ(got->Token, c.token) << c.body;
    EXPECT_FALSE(got->MQTT.has_value());
  }
}

TEST(ParseProvisionAnswerTest, MissingIdListsPathsButNoValues) {
  // "id" is not an accepted name, so the call fails. The message lists every path, sorted, but
  // neither "secret-value" nor "tok-secret".
  auto got = ParseProvisionAnswer(
      200, "application/json; charset=utf-8",
      R"({"id":"secret-value","device":{"name":"cab"},"token":"tok-secret","list":[{"x":1}]})",
      std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "provisioning response omitted recognizable device ID or token (status=200 "
            "content_type=\"application/json; charset=utf-8\" fields=[device device.name id list "
            "token])");
  // A numeric device_id is not taken; with no other name the answer fails, and its status 201 is
  // echoed.
  auto number = ParseProvisionAnswer(201, "", R"({"device_id":7,"token":"t"})", std::nullopt);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().Message(),
            "provisioning response omitted recognizable device ID or token (status=201 "
            "content_type=\"\" fields=[device_id token])");
}

TEST(ParseProvisionAnswerTest, BodiesThatAreNoObjectNeverQuoteTheirBytes) {
  // The JSON is cut short: only the byte position is reported, never the token text.
  auto bad = ParseProvisionAnswer(200, "", R"({"token":"tok-secret")", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("decode provisioning response: invalid JSON at byte ", 0),
            0u)
      << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find("tok-secret"), std::string::npos);
  // 100000 levels of nesting are refused by the depth check with its fixed 64-level message.
  auto deep = ParseProvisionAnswer(
      200, "", std::string(100000, '[') + std::string(100000, ']'), std::nullopt);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(),
            "decode provisioning response: JSON nests deeper than 64 levels");
  auto list = ParseProvisionAnswer(200, "", R"(["tok-secret"])", std::nullopt);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), "decode provisioning response: not a JSON object");
  // A number too large even for a double is no syntax error to the parser.
  auto huge = ParseProvisionAnswer(200, "", R"({"device_id":"d","token":"t","ttl":1e400})",
                                   std::nullopt);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "decode provisioning response: invalid JSON: number out of range");
}

TEST(ParseProvisionAnswerTest, MQTTIdentityNeedsFourMembersAndKeepsStoredWithoutObject) {
  // The stored identity differs from every answer's, so each case shows whether it was kept or
  // replaced.
  const MQTTIdentity stored{"mqtts://old", "c0", "u0", "p0", "root0"};
  const std::string ids = R"("device_id":"d","token":"t")";
  struct Case {
    std::string name;
    std::string body;
    std::optional<MQTTIdentity> want;
  };
  // Only the last two cases keep the stored identity. An "mqtt" object with a missing or
  // non-string password clears it to nullopt instead of falling back to the stored one.
  const std::vector<Case> cases = {
      {"full",
       "{" + ids + R"(,"mqtt":{"broker_url":"mqtts://b:8883","client_id":"c",)" +
           R"("username":"u","password":"p","topic_root":"r"}})",
       MQTTIdentity{"mqtts://b:8883", "c", "u", "p", "r"}},
      {"no topic root",
       "{" + ids + R"(,"mqtt":{"broker_url":"b","client_id":"c","username":"u","password":"p"}})",
       MQTTIdentity{"b", "c", "u", "p", ""}},
      {"no password", "{" + ids + R"(,"mqtt":{"broker_url":"b","client_id":"c","username":"u"}})",
       std::nullopt},
      {"password not a string",
       "{" + ids + R"(,"mqtt":{"broker_url":"b","client_id":"c","username":"u","password":5}})",
       std::nullopt},
      {"no mqtt member", "{" + ids + "}", stored},
      {"mqtt not an object", "{" + ids + R"(,"mqtt":"broker"})", stored},
  };
  for (const auto& c : cases) {
    auto got = ParseProvisionAnswer(200, "application/json", c.body, stored);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->MQTT, c.want) << c.name;
  }
}

// ---- The exchange, against a loopback fake.

class ProvisionTest : public ::testing::Test {
 protected:
  // The base URL ends in "/", so the request target is "/v1/provision/" followed by the escaped
  // token. Stored MQTT is nullopt throughout.
  base::Result<ProvisionAnswer> Run(ProvisionClient client = LoopbackClient(),
                                    base::Context ctx = base::Context::Background()) {
    return Provision(ctx, fake_.URL("/v1/provision/"), kBootstrap, "inst-1", std::nullopt, client);
  }
  FakePlatform fake_;
};

TEST_F(ProvisionTest, PostsTheBodyToTheEscapedTokenPath) {
  fake_.Answer200(R"({"device_id":"dev-9","token":"devtok"})");
  auto got = Run();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->DeviceID, "dev-9");
  EXPECT_EQ(got->Token, "devtok");
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The token appears only escaped in the path, and no Authorization header is sent.
  EXPECT_EQ(reqs[0].target, std::string("/v1/provision/") + kBootstrapEscaped);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].Has("Authorization"));
  EXPECT_EQ(reqs[0].body, R"({"device_type":"pylar-monitor","serial_number":"inst-1"})");
}

TEST_F(ProvisionTest, RefusalGivesStatusAndBodyWithTheTokenRedacted) {
  // The refusal body echoes the raw token, and the error replaces it with "[redacted]".
  fake_.Refuse(500, std::string("no such token ") + kBootstrap);
  auto got = Run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "provision device returned 500: no such token [redacted]");
}

// A refusal's body is read up to 64 KiB, freed of the token whole, and
// quoted with its first 512 bytes.
TEST_F(ProvisionTest, RefusalQuotesTheFirst512BytesOfItsBody) {
  // 600 x's and then 100000 y's: the excerpt is the first 512 bytes, all of them x.
  fake_.Refuse(503, std::string(600, 'x') + std::string(100000, 'y'));
  auto got = Run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "provision device returned 503: " + std::string(512, 'x'));
  // 505 x's and then the token: redaction comes before the cut, so 505 x's plus the first 7 bytes
  // of "[redacted]" make 512, and no byte of the token shows.
  fake_.Refuse(503, std::string(505, 'x') + kBootstrap);
  got = Run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "provision device returned 503: " + std::string(505, 'x') + "[redact");
}

TEST_F(ProvisionTest, ContextEndBoundsAHangingPlatform) {
  fake_.Hang();
  // The 100 ms context deadline ends the exchange; the two-second bound shows that the 10-second
  // client timeout did not.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto got = Run(LoopbackClient(), ctx);
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::DeadlineExceeded()));
  EXPECT_EQ(got.error().Message(), "provision device: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  fake_.Release();
}

TEST_F(ProvisionTest, ClientTimeoutBoundsTheExchange) {
  fake_.Hang();
  ProvisionClient c = LoopbackClient();
  c.Timeout = milliseconds(100);
  auto got = Run(c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message().rfind("provision device: ", 0), 0u) << got.error().Message();
  fake_.Release();
}

TEST(ProvisionUnreachableTest, TransportErrorNeverNamesTheToken) {
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    // The platform is destroyed at the end of the block, leaving its port with nothing listening,
    // so the request fails in transport.
    FakePlatform gone;
    port = gone.Port();
  }
  auto got =
      Provision(base::Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/p",
                kBootstrap, "i", std::nullopt, LoopbackClient());
  ASSERT_FALSE(got.has_value());
  const std::string msg = got.error().Message();
  EXPECT_EQ(msg.rfind("provision device: ", 0), 0u) << msg;
  // "secret" is part of the token, so any raw spelling of the token in the message would be
  // caught.
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
}

TEST_F(ProvisionTest, RedirectsAreFollowedOnlyWhereTheTokenMayGo) {
  FakePlatform other;
  other.Answer200(R"({"device_id":"d","token":"t"})");
  struct Case {
    std::string name;
    FakePlatform::Answer first;
    ProvisionClient client;
    std::string want_error;  // empty: success
    std::size_t other_requests;
  };
  const std::string token_path = std::string("/v1/provision/") + kBootstrapEscaped;
  // The first case uses the default https-only client, so the http redirect is refused on its
  // scheme. The second and third send the token to another origin, escaped in the path and raw in
  // the query, and both are refused before anything reaches other. The fourth leaves the token
  // behind and is followed.
  const std::vector<Case> cases = {
      {"plain http refused by default",
       {307, "", other.URL("/elsewhere")},
       ProvisionClient{},
       "provision device: redirect to scheme \"http\" refused",
       0},
      {"another host with the token",
       {308, "", other.URL(token_path)},
       LoopbackClient(),
       "provision device: redirect to another host with the bootstrap token refused",
       0},
      {"another host with the raw token",
       {307, "", other.URL("/x?t=boot/strap;secret")},
       LoopbackClient(),
       "provision device: redirect to another host with the bootstrap token refused",
       0},
      {"another host without the token",
       {307, "", other.URL("/v2/register")},
       LoopbackClient(),
       "",
       1},
  };
  for (const auto& c : cases) {
    const std::size_t before = other.Count();
    fake_.Script({c.first});
    auto got = Run(c.client);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
    // Counts are taken as differences because other keeps its requests from one case to the next.
    EXPECT_EQ(other.Count() - before, c.other_requests) << c.name;
  }
  // 307 repeats the POST with its body.
  const auto reqs = other.Requests();
  // Only the fourth case reached other, and its 307 repeated the POST together with the body.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"device_type":"pylar-monitor","serial_number":"inst-1"})");
}

TEST_F(ProvisionTest, SameHostRedirectKeepsTheTokenAnd302BecomesGet) {
  const std::string moved = std::string("/v2/provision/") + kBootstrapEscaped;
  // The redirect stays on the same origin, so the token may travel on; the 302 turns the POST into
  // a GET.
  fake_.Script({{302, "", fake_.URL(moved)}, {200, R"({"uuid":"d","token":"t"})", ""}});
  auto got = Run();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, moved);
  EXPECT_EQ(reqs[1].method, "GET");
}

// The service's own client: plain http may move on its own origin, with
// the token, but not to another one.
TEST_F(ProvisionTest, PlainHTTPFollowsARedirectOnItsOwnOriginOnly) {
  const std::string moved = std::string("/v2/provision/") + kBootstrapEscaped;
  fake_.Script({{308, "", fake_.URL(moved)}, {200, R"({"uuid":"d","token":"t"})", ""}});
  // With the default client, a 308 on its own plain-http origin is followed with the token and
  // stays a POST.
  auto got = Run(ProvisionClient{});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, moved);
  EXPECT_EQ(reqs[1].method, "POST");

  FakePlatform other;  // another port: another origin
  // A different port is a different origin, so the default client refuses the plain-http redirect
  // and nothing reaches other.
  fake_.Script({{307, "", other.URL("/v2/register")}});
  got = Run(ProvisionClient{});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "provision device: redirect to scheme \"http\" refused");
  EXPECT_EQ(other.Count(), 0u);
}

TEST_F(ProvisionTest, StopsAfterTenRedirects) {
  fake_.Redirect(307, fake_.URL("/loop"));
  auto got = Run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "provision device: stopped after 10 redirects");
  // Eleven requests: the first one plus ten followed redirects, after which the exchange stops.
  EXPECT_EQ(fake_.Count(), 11u);
}

TEST_F(ProvisionTest, RedirectWithoutLocationIsTheAnswer) {
  // A 302 without Location is not followed; it is taken as the answer and reported as a refusal
  // with its body.
  fake_.Refuse(302, "moved somewhere");
  auto got = Run();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "provision device returned 302: moved somewhere");
}

}  // namespace
}  // namespace pylar::platform
