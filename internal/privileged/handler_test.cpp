/*
 * Tests Handler::Apply against a FakeHelper on a temporary socket. A successful helper answer must
 * become the compact completion body. Helper refusals must map onto the known failure codes, with
 * unknown codes narrowed to ACTION_FAILED. No client, no socket or a foreign-uid socket must give
 * HELPER_UNAVAILABLE, while a hanging helper or a canceled context must give ACTION_TIMEOUT.
 */
#include "internal/privileged/handler.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/privileged/fake_helper.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::privileged {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelper;
using testing::Reply;
using testing::SeenRequest;

// Builds a system-action command; its ID is sent verbatim as the operation id, so "cmd/1" appears
// unchanged in the request body.
remoteops::Command Action(std::string id, std::string action) {
  remoteops::Command c;
  c.ID = std::move(id);
  c.Type = std::string(remoteops::kSystemAction);
  c.Parameters.Action = std::move(action);
  return c;
}

TEST(HandlerTest, CompletesWithTheHelpersResult) {
  testutil::TempDir dir;
  FakeHelper helper(dir.Join("h.sock"), [](const SeenRequest&) {
    // The unknown member "unknown" must be dropped, because the completion body is rebuilt from
    // the decoded Result rather than copied.
    return Reply{.body = R"({"action":"agent_restart","status":"scheduled","unknown":[1]})"};
  });
  Handler h(std::make_shared<Client>(dir.Join("h.sock"), kTimeout, ::geteuid()));
  auto out = h.Apply(base::Context::Background(), Action("cmd/1", "agent_restart"));
  ASSERT_FALSE(out.failure) << out.failure->Code << ": " << out.failure->Message;
  // Absent times and diagnostics stay out of the completion body.
  EXPECT_EQ(base::json::Compact(out.result), R"({"action":"agent_restart","status":"scheduled"})");
  auto seen = helper.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"operation_id":"cmd/1","action":"agent_restart"})");
}

TEST(HandlerTest, FailureCodes) {
  struct Case {
    const char* name;
    Reply reply;
    const char* code;
    const char* message;
  };
  // Known codes keep the helper's code and message, while BUSY becomes ACTION_FAILED. A bodiless
  // 500 gets the status-based message. An undecodable 200 is not a refusal at all, so it is
  // reported as HELPER_UNAVAILABLE with the decode error.
  const Case cases[] = {
      {"known code", {.status = 409, .body = R"({"code":"INVALID_ACTION","message":"not now"})"},
       "INVALID_ACTION", "not now"},
      {"diagnostics", {.status = 500, .body = R"({"code":"DIAGNOSTICS_FAILED","message":"df"})"},
       "DIAGNOSTICS_FAILED", "df"},
      {"helper timeout", {.status = 504, .body = R"({"code":"ACTION_TIMEOUT","message":"slow"})"},
       "ACTION_TIMEOUT", "slow"},
      {"other code", {.status = 409, .body = R"({"code":"BUSY","message":"later"})"}, "ACTION_FAILED",
       "later"},
      {"empty body", {.status = 500}, "ACTION_FAILED", "helper returned HTTP 500"},
      {"undecodable success", {.status = 200, .body = "{"}, "HELPER_UNAVAILABLE",
       "decode helper response: invalid JSON"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    FakeHelper helper(dir.Join("h.sock"), [&](const SeenRequest&) { return c.reply; });
    Handler h(std::make_shared<Client>(dir.Join("h.sock"), kTimeout, ::geteuid()));
    auto out = h.Apply(base::Context::Background(), Action("id", "reboot"));
    ASSERT_TRUE(out.failure) << c.name;
    EXPECT_EQ(out.failure->Code, c.code) << c.name;
    EXPECT_EQ(out.failure->Message, c.message) << c.name;
    // Every failure carries a null result.
    EXPECT_TRUE(out.result.is_null()) << c.name;
  }
}

TEST(HandlerTest, UnreachableOrSlowHelper) {
  auto none = Handler(nullptr).Apply(base::Context::Background(), Action("id", "reboot"));
  ASSERT_TRUE(none.failure);
  EXPECT_EQ(none.failure->Code, "HELPER_UNAVAILABLE");
  EXPECT_EQ(none.failure->Message, "privileged helper client is unavailable");

  testutil::TempDir dir;
  const std::string sock = dir.Join("h.sock");
  // No socket exists yet at this point; the FakeHelper is only created below, and this client is
  // built without an owner argument.
  auto missing = Handler(std::make_shared<Client>(sock, kTimeout))
                     .Apply(base::Context::Background(), Action("id", "reboot"));
  ASSERT_TRUE(missing.failure);
  EXPECT_EQ(missing.failure->Code, "HELPER_UNAVAILABLE");
  EXPECT_EQ(missing.failure->Message, "connect unix " + sock + ": no such file or directory");

  FakeHelper helper(sock, [](const SeenRequest&) { return Reply{.hang = true}; });
  // With a 100ms limit against a hanging helper, the client's DeadlineExceeded maps to
  // ACTION_TIMEOUT, and the base error text appears in the message.
  auto late = Handler(std::make_shared<Client>(sock, 100ms, ::geteuid()))
                  .Apply(base::Context::Background(), Action("id", "collect_diagnostics"));
  ASSERT_TRUE(late.failure);
  EXPECT_EQ(late.failure->Code, "ACTION_TIMEOUT");
  EXPECT_NE(late.failure->Message.find("context deadline exceeded"), std::string::npos)
      << late.failure->Message;

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is canceled before Apply runs, and it still maps to ACTION_TIMEOUT.
  cancel();
  auto canceled = Handler(std::make_shared<Client>(sock, kTimeout, ::geteuid())).Apply(ctx, Action("id", "reboot"));
  ASSERT_TRUE(canceled.failure);
  EXPECT_EQ(canceled.failure->Code, "ACTION_TIMEOUT");
  EXPECT_NE(canceled.failure->Message.find("context canceled"), std::string::npos)
      << canceled.failure->Message;
}

TEST(HandlerTest, ASocketOfAnotherUserIsNoHelper) {
  testutil::TempDir dir;
  const std::string sock = dir.Join("h.sock");
  // Serving as uid 65534 needs the privilege to change the thread's uid; without it the test is
  // skipped. The impostor must receive no request at all.
  FakeHelper impostor(sock, 65534, [](const SeenRequest&) {
    return Reply{.body = R"({"action":"reboot","status":"scheduled"})"};
  });
  if (!impostor.Unavailable().empty()) GTEST_SKIP() << impostor.Unavailable();
  auto out = Handler(NewClient(sock)).Apply(base::Context::Background(), Action("id", "reboot"));
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->Code, "HELPER_UNAVAILABLE");
  EXPECT_EQ(out.failure->Message,
            "connect unix " + sock + ": the socket is served by uid 65534, not by root");
  EXPECT_TRUE(impostor.Requests().empty());
}

}  // namespace
}  // namespace pylar::privileged
