/*
 * Tests the privileged-helper Client against a FakeHelper that listens on a Unix socket in a
 * temporary directory, records each request it reads and answers with the Reply the test scripts.
 * Each test then checks both the request bytes the helper saw and the Result or error the client
 * returned. The cases cover request encoding, answer decoding and its failure messages, refusals
 * as RemoteError, the answer size limit, connect failures, time limits and cancellation, and
 * concurrent calls. They also cover the peer-uid check that turns away a socket served by neither
 * root nor the expected owner. Result's JSON form, Valid and the camera-reset function values
 * built over a shared client are tested as well.
 */
#include "internal/privileged/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/privileged/camera_reset.h"
#include "internal/privileged/fake_helper.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::privileged {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelper;
using testing::Reply;
using testing::SeenRequest;

// Each test gets a fresh temporary directory. Make() builds a client whose accepted owner is the
// test's own effective uid, so a FakeHelper started without a uid passes the peer check.
class ClientTest : public ::testing::Test {
 protected:
  std::string Socket() const { return dir_.Join("helper.sock"); }
  // The timeout defaults to kTimeout; the time-limit test passes 150ms to get a quick
  // DeadlineExceeded.
  Client Make(base::Duration timeout = kTimeout) const {
    return Client(Socket(), timeout, ::geteuid());
  }

  testutil::TempDir dir_;
};

// A 202 status still counts as success, and the unknown member "extra" is ignored. The fractional
// seconds of scheduled_at must survive decoding, which the comparison with ParseRFC3339 checks.
TEST_F(ClientTest, PostsTheActionAndDecodesTheResult) {
  FakeHelper helper(Socket(), [](const SeenRequest&) {
    return Reply{.status = 202,
                 .body = R"({"action":"reboot","status":"scheduled",)"
                         R"("scheduled_at":"2026-12-16T14:00:05.5Z","extra":1})"};
  });
  auto r = Make().Execute(base::Context::Background(), "cmd-1", "reboot");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Action, "reboot");
  EXPECT_EQ(r->Status, "scheduled");
  ASSERT_TRUE(r->ScheduledAt);
  EXPECT_EQ(*r->ScheduledAt, *base::ParseRFC3339("2026-12-16T14:00:05.5Z"));
  // Members absent from the answer stay empty optionals rather than zero times.
  EXPECT_FALSE(r->ExecutedAt);
  EXPECT_FALSE(r->Diagnostics);

  auto seen = helper.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/actions");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["host"], "unix");
  // A platform action never names a device.
  EXPECT_EQ(seen[0].body, R"({"operation_id":"cmd-1","action":"reboot"})");
}

TEST_F(ClientTest, CameraResetSendsTheDevice) {
  FakeHelper helper(Socket(), [](const SeenRequest&) {
    return Reply{.body = R"({"action":"camera_reset","status":"done"})"};
  });
  ASSERT_TRUE(Make().ResetCamera(base::Context::Background(), "op-7", "/dev/video0"));
  auto seen = helper.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"operation_id":"op-7","action":"camera_reset","device":"/dev/video0"})");
}

// The error's Message is always code, ": ", then message. When the refusal body is empty, is not
// JSON or names no code, the code falls back to ACTION_FAILED and the message to "helper returned
// HTTP <status>".
TEST_F(ClientTest, RefusalsBecomeRemoteErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string code;
    std::string message;
  };
  // In "too deep", an otherwise well-formed object nests 65 arrays; the case expects it to be
  // undecodable, so the status-only fallback applies even though it carries a code.
  const Case cases[] = {
      {"empty body", {.status = 500}, "ACTION_FAILED", "helper returned HTTP 500"},
      {"not JSON", {.status = 400, .body = "<html>"}, "ACTION_FAILED", "helper returned HTTP 400"},
      {"no code", {.status = 503, .body = R"({"message":"busy"})"}, "ACTION_FAILED",
       "helper returned HTTP 503"},
      {"known code", {.status = 409, .body = R"({"code":"INVALID_ACTION","message":"no"})"},
       "INVALID_ACTION", "no"},
      // The client passes any code on; the handler narrows it.
      {"other code", {.status = 409, .body = R"({"code":"BUSY","message":"later"})"}, "BUSY",
       "later"},
      // A redirect is not followed: it is a refusal like any other status.
      {"redirect", {.status = 302}, "ACTION_FAILED", "helper returned HTTP 302"},
      // Nested too deep to decode, like any undecodable refusal.
      {"too deep",
       {.status = 409,
        .body = R"({"code":"BUSY","x":)" + std::string(65, '[') + std::string(65, ']') + "}"},
       "ACTION_FAILED", "helper returned HTTP 409"},
  };
  // Each case gets its own directory and socket. The case's FakeHelper is destroyed, and its
  // socket unlinked, at the end of each iteration.
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string sock = dir.Join("h.sock");
    FakeHelper helper(sock, [&](const SeenRequest&) { return c.reply; });
    auto r = Client(sock, kTimeout, ::geteuid()).Execute(base::Context::Background(), "id", "reboot");
    ASSERT_FALSE(r) << c.name;
    // As<RemoteError> yields null for any other error kind, so a non-null pointer proves the
    // failure came from a helper answer rather than from transport or decoding.
    const auto* remote = r.error().As<RemoteError>();
    ASSERT_NE(remote, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(remote->Code(), c.code) << c.name;
    EXPECT_EQ(remote->HelperMessage(), c.message) << c.name;
    EXPECT_EQ(r.error().Message(), c.code + ": " + c.message) << c.name;
  }
}

// These are 200 answers that cannot be decoded: an empty body, a truncated object, a time that is
// not RFC 3339, a non-string status, a top-level array and 100000 nested arrays. Each must give a
// plain error prefixed "decode helper response: ", never a RemoteError.
TEST_F(ClientTest, UndecodableSuccessAnswer) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const char* body :
       {"", "{", R"({"executed_at":"yesterday"})", R"({"status":5})", "[1]", deep.c_str()}) {
    testutil::TempDir dir;
    const std::string sock = dir.Join("h.sock");
    FakeHelper helper(sock, [&](const SeenRequest&) { return Reply{.body = body}; });
    auto r = Client(sock, kTimeout, ::geteuid()).Execute(base::Context::Background(), "id", "reboot");
    ASSERT_FALSE(r) << body;
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(r.error().Message().rfind("decode helper response: ", 0), 0u) << r.error().Message();
    EXPECT_EQ(r.error().As<RemoteError>(), nullptr);
  }
}

// The body is kMaxAnswerBytes characters of string content plus its JSON wrapping, so it exceeds
// the limit. If the client reads no more than kMaxAnswerBytes, the string is left unterminated and
// parsing fails with "invalid JSON".
TEST_F(ClientTest, AnswersAreCutAt64KiB) {
  // A valid document that only fits when it is read whole.
  const std::string big = R"({"action":"collect_diagnostics","status":")" +
                          std::string(kMaxAnswerBytes, 'x') + "\"}";
  FakeHelper helper(Socket(), [&](const SeenRequest&) { return Reply{.body = big}; });
  auto r = Make().Execute(base::Context::Background(), "id", "collect_diagnostics");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "decode helper response: invalid JSON");
}

TEST_F(ClientTest, MissingOrDeadSocket) {
  // No socket file exists yet, so connect fails with ENOENT.
  auto missing = Make().Execute(base::Context::Background(), "id", "reboot");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "connect unix " + Socket() + ": no such file or directory");

  // A socket file that nobody listens on refuses the connection.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Binding without listening creates the socket file but no listener, so connecting gets
  // ECONNREFUSED. The file stays after close.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, Socket().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto refused = Make().Execute(base::Context::Background(), "id", "reboot");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "connect unix " + Socket() + ": connection refused");
}

TEST_F(ClientTest, TimeLimitAndCancellation) {
  // With hang set, the fake reads on and never answers, so only the client's own limit ends the
  // first call.
  FakeHelper helper(Socket(), [](const SeenRequest&) { return Reply{.hang = true}; });
  auto late = Make(150ms).Execute(base::Context::Background(), "id", "reboot");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::DeadlineExceeded())) << late.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return Make().Execute(ctx, "id", "reboot");
  });
  // The hung first request is still counted, so waiting for two requests means the second has
  // reached the helper. The cancel then hits a call in flight rather than one that never started.
  ASSERT_TRUE(helper.WaitForRequests(2));
  cancel();
  auto canceled = pending.get();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::Canceled())) << canceled.error().Message();
}

TEST_F(ClientTest, ConcurrentRequestsUseTheirOwnConnections) {
  // The first request is answered only after the second has arrived.
  std::promise<void> second_seen;
  auto released = second_seen.get_future().share();
  // The handler for "first" blocks, for up to 5 s, until the second request has been seen. Because
  // of that, the second call at 189 runs while the first connection is still held open by the
  // helper.
  FakeHelper helper(Socket(), [&](const SeenRequest& req) {
    if (req.body.find("\"first\"") != std::string::npos) {
      released.wait_for(5s);
    } else {
      second_seen.set_value();
    }
    return Reply{.body = R"({"action":"reboot","status":"ok"})"};
  });
  const Client client = Make();
  auto first = std::async(std::launch::async,
                          [&] { return client.Execute(base::Context::Background(), "first", "reboot"); });
  ASSERT_TRUE(helper.WaitForRequests(1));
  auto second = client.Execute(base::Context::Background(), "second", "reboot");
  EXPECT_TRUE(second) << second.error().Message();
  auto r = first.get();
  EXPECT_TRUE(r) << r.error().Message();
}

// Any user able to create the socket file could pose as the helper.
constexpr uid_t kOtherUser = 65534;

// A peer is accepted when it is root, or when it is the owner given to the Client. Otherwise the
// error names the serving uid, and also the owner when one was given. Serving as another uid needs
// the privilege to change the thread's effective uid. Cases that cannot get it are collected in
// not_run and reported as a skip after the others have run.
TEST_F(ClientTest, OnlyRootOrTheOwnerIsTheHelper) {
  struct Case {
    const char* name;
    uid_t served_by;
    std::optional<uid_t> owner;
    std::string refusal;  // empty when accepted
  };
  const Case cases[] = {
      {"root", 0, std::nullopt, ""},
      {"root beside an owner", 0, kOtherUser, ""},
      {"the owner", kOtherUser, kOtherUser, ""},
      {"another user", kOtherUser, std::nullopt, "served by uid 65534, not by root"},
      {"another user than the owner", kOtherUser, 1000,
       "served by uid 65534, not by root or uid 1000"},
  };
  std::string not_run;
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string sock = dir.Join("h.sock");
    FakeHelper helper(sock, c.served_by, [](const SeenRequest&) {
      return Reply{.body = R"({"action":"camera_reset","status":"done"})"};
    });
    if (!helper.Unavailable().empty()) {
      not_run += fmt::format("{}: {}; ", c.name, helper.Unavailable());
      continue;
    }
    auto r = Client(sock, kTimeout, c.owner)
                 .ResetCamera(base::Context::Background(), "op-1", "/dev/video0");
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(helper.Requests().size(), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "connect unix " + sock + ": the socket is " + c.refusal)
        << c.name;
    EXPECT_EQ(r.error().As<RemoteError>(), nullptr) << c.name;
    // The peer was connected to and given nothing: not even the head.
    ASSERT_TRUE(helper.WaitForClosedConnections(1)) << c.name;
    EXPECT_EQ(helper.BytesReceived(), 0u) << c.name;
    EXPECT_TRUE(helper.Requests().empty()) << c.name;
  }
  if (!not_run.empty()) GTEST_SKIP() << not_run;
}

TEST_F(ClientTest, ARefusedPeerIsLoggedOnceUntilTheHelperAnswers) {
  auto lines = std::make_shared<base::MemoryLogWriter>();
  // The client has no owner, so only root is accepted, and refusals are logged to memory.
  const Client client(Socket(), kTimeout, std::nullopt, base::Logger(lines, {}));
  auto reset = [&] { return client.ResetCamera(base::Context::Background(), "op", "/dev/video0"); };
  // Each call builds a fresh impostor on the same path. Its destructor unlinks the socket, which
  // lets the real helper at 261 and the later impostor bind there again.
  const auto impostor_calls = [&](int n) {
    FakeHelper impostor(Socket(), kOtherUser, [](const SeenRequest&) { return Reply{}; });
    if (!impostor.Unavailable().empty()) return false;
    for (int i = 0; i < n; ++i) EXPECT_FALSE(reset());
    return true;
  };
  if (!impostor_calls(3)) GTEST_SKIP() << "cannot serve as uid " << kOtherUser;
  // Three refused calls in a row log a single line, which names the uid and the socket path.
  ASSERT_EQ(lines->Lines().size(), 1u) << lines->Text();
  EXPECT_NE(lines->Text().find("served by uid 65534, not by root"), std::string::npos)
      << lines->Text();
  EXPECT_NE(lines->Text().find(Socket()), std::string::npos) << lines->Text();

  // The helper itself answers; an impostor after it is news again.
  {
    FakeHelper helper(Socket(), [](const SeenRequest&) {
      return Reply{.body = R"({"action":"camera_reset","status":"done"})"};
    });
    ASSERT_TRUE(reset());
  }
  ASSERT_TRUE(impostor_calls(2));
  EXPECT_EQ(lines->Lines().size(), 2u) << lines->Text();
}

TEST_F(ClientTest, ARefusedPeerFailsTheCameraReset) {
  FakeHelper impostor(Socket(), kOtherUser, [](const SeenRequest&) {
    return Reply{.body = R"({"action":"camera_reset","status":"done"})"};
  });
  if (!impostor.Unavailable().empty()) GTEST_SKIP() << impostor.Unavailable();
  // APICameraReset returns a callable that takes the context. The expected refusal names only
  // root, with no owner.
  auto r = APICameraReset(NewClient(Socket()), true, "/dev/video0")(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "connect unix " + Socket() + ": the socket is served by uid 65534, not by root");
  EXPECT_TRUE(impostor.Requests().empty());
}

// ToJSON leaves out absent times and diagnostics but always writes action and status. After
// decoding, 15:00+01:00 comes out as 14:00:00Z. The explicit null executed_at stays absent, and df
// is listed before uptime, the reverse of the input order.
TEST(ResultTest, JSONFormLeavesOutWhatIsAbsent) {
  Result bare{.Action = "reboot", .Status = "scheduled"};
  EXPECT_EQ(base::json::Compact(ToJSON(bare)), R"({"action":"reboot","status":"scheduled"})");

  auto full = DecodeResult(R"({"action":"collect_diagnostics","status":"collected",
      "collected_at":"2026-12-16T15:00:00+01:00","executed_at":null,
      "diagnostics":{"commands":{"uptime":{"output":"up 3 days"},"df":{"error":"exit status 1"}}}})");
  ASSERT_TRUE(full) << full.error().Message();
  // Times go out in UTC, whatever offset the helper wrote.
  EXPECT_EQ(base::json::Compact(ToJSON(*full)),
            R"({"action":"collect_diagnostics","status":"collected",)"
            R"("collected_at":"2026-12-16T14:00:00Z","diagnostics":{"commands":{)"
            R"("df":{"error":"exit status 1"},"uptime":{"output":"up 3 days"}}}})");
}

// Matching is exact: case, trailing spaces and unknown names all fail.
TEST(ActionTest, ValidNamesTheFiveActions) {
  for (const char* a : {"reboot", "camera_reset", "mesh_restart", "agent_restart", "collect_diagnostics"}) {
    EXPECT_TRUE(Valid(a)) << a;
  }
  for (const char* a : {"", "Reboot", "reboot ", "shutdown"}) EXPECT_FALSE(Valid(a)) << a;
}

// A disabled camera fails with "camera is disabled" before any request is sent. An empty device
// leaves out the "device" member, and each entry point stamps its own operation-id prefix.
TEST_F(ClientTest, CameraResetFunctionValues) {
  FakeHelper helper(Socket(), [](const SeenRequest&) {
    return Reply{.body = R"({"action":"camera_reset","status":"done"})"};
  });
  std::shared_ptr<const Client> client = std::make_shared<Client>(Socket(), kTimeout, ::geteuid());

  auto disabled = APICameraReset(client, false, "/dev/video0")(base::Context::Background());
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Message(), "camera is disabled");
  EXPECT_TRUE(helper.Requests().empty());

  // An enabled camera without a device still asks the helper.
  ASSERT_TRUE(APICameraReset(client, true, "")(base::Context::Background()));
  ASSERT_TRUE(PreviewCameraReset(client)(base::Context::Background(), "/dev/video2"));
  auto seen = helper.Requests();
  ASSERT_EQ(seen.size(), 2u);
  auto api = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(api["action"], "camera_reset");
  EXPECT_FALSE(api.contains("device"));
  EXPECT_TRUE(api["operation_id"].get<std::string>().starts_with("aging-camera-reset-"));
  auto preview = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(preview["device"], "/dev/video2");
  EXPECT_TRUE(preview["operation_id"].get<std::string>().starts_with("manufacturing-camera-reset-"));

  // The id is the prefix, a dash, and nanoseconds since the epoch: 1700000000 s becomes
  // 1700000000000000000.
  EXPECT_EQ(OperationID("aging-camera-reset", base::Time(std::chrono::seconds(1700000000))),
            "aging-camera-reset-1700000000000000000");

  // The helper's refusal reaches the caller.
  testutil::TempDir other;
  // This uses a separate directory, because the first helper still holds Socket().
  FakeHelper refusing(other.Join("h.sock"), [](const SeenRequest&) {
    return Reply{.status = 500, .body = R"({"code":"ACTION_FAILED","message":"no camera"})"};
  });
  auto refused = APICameraReset(std::make_shared<Client>(other.Join("h.sock"), kTimeout, ::geteuid()), true,
                                "/dev/video0")(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ACTION_FAILED: no camera");
}

}  // namespace
}  // namespace pylar::privileged
