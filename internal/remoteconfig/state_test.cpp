/*
 * Table-driven tests pin Merge's replacement rules and the state file's exact text, round trip and
 * refusal messages, including the depth limit checked before parsing.
 */
#include "internal/remoteconfig/state.h"

#include <gtest/gtest.h>

#include "internal/remoteconfig/merge.h"

namespace pylar::remoteconfig {
namespace {

TEST(MergeTest, ObjectsMergeAndEverythingElseIsReplaced) {
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
      // Nested objects merge key by key.
      {R"({"brightness":{"mode":"manual","percent":{"A":10,"B":20}}})",
       R"({"brightness":{"percent":{"B":30}}})",
       R"({"brightness":{"mode":"manual","percent":{"A":10,"B":30}}})"},
      // null is stored; the key stays.
      {R"({"brightness":{"mode":"manual"}})", R"({"brightness":null})", R"({"brightness":null})"},
      // An object replaces a non-object and the other way round.
      {R"({"a":null})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {R"({"a":{"x":1}})", R"({"a":[1,2]})", R"({"a":[1,2]})"},
      // Arrays are replaced whole, never merged.
      {R"({"a":[1,2,3]})", R"({"a":[4]})", R"({"a":[4]})"},
  };
  for (const auto& c : cases) {
    Config target = Config::parse(c.target);
    Merge(target, Config::parse(c.patch));
    EXPECT_EQ(target, Config::parse(c.want)) << c.target << " + " << c.patch;
  }
}

TEST(MergeTest, TheMergedCopyIsIndependentOfThePatch) {
  Config patch = Config::parse(R"({"fan_control":{"mode":"manual"}})");
  Config target = Config::object();
  Merge(target, patch);
  // Changing the patch after the merge must not reach the target, because the assignment in Merge
  // stores a copy of the patch's value.
  patch["fan_control"]["mode"] = "automatic";
  EXPECT_EQ(target["fan_control"]["mode"], "manual");
}

TEST(StateTest, DecodeAndEncodeRoundTrip) {
  // The largest uint64 value shows the revision survives encoding without narrowing. The unsorted
  // keys z, a, y and b show the output sorts keys at every level.
  State s{.Revision = 18446744073709551615u,
          .Desired = Config::parse(R"({"z":1,"a":{"y":2,"b":3}})"),
          .Applied = Config::object()};
  const std::string text = EncodeState(s);
  // Exact file text: two-space indent, the three members in fixed order, sorted inner keys and a
  // trailing newline.
  EXPECT_EQ(text, R"({
  "config_revision": 18446744073709551615,
  "desired_config": {
    "a": {
      "b": 3,
      "y": 2
    },
    "z": 1
  },
  "applied_config": {}
}
)");
  auto back = DecodeState(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
}

TEST(StateTest, DecodeRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // An empty text fails at byte 1. The truncated object is 21 characters long and fails at byte
  // 22, one past its end.
  const Case cases[] = {
      {"", "invalid JSON at byte 1"},
      {R"({"config_revision":1,)", "invalid JSON at byte 22"},
      {"[]", "state is array, not an object"},
      {R"({"config_revision":1e400,"desired_config":{},"applied_config":{}})",
       "invalid JSON: number out of range"},
      {"null", "configuration state is incomplete"},
      {R"({"config_revision":1,"desired_config":{}})", "configuration state is incomplete"},
      {R"({"config_revision":1,"desired_config":null,"applied_config":{}})",
       "configuration state is incomplete"},
      {R"({"config_revision":"1","desired_config":{},"applied_config":{}})",
       "member \"config_revision\" is string, not an unsigned integer"},
      {R"({"config_revision":-1,"desired_config":{},"applied_config":{}})",
       "member \"config_revision\" is -1, not an unsigned integer"},
      {R"({"config_revision":1.5,"desired_config":{},"applied_config":{}})",
       "member \"config_revision\" is 1.5, not an unsigned integer"},
      {R"({"config_revision":1,"desired_config":"x","applied_config":{}})",
       "member \"desired_config\" is string, not an object"},
  };
  for (const auto& c : cases) {
    auto s = DecodeState(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Message(), c.error) << c.text;
  }
  // Too deep is refused before parsing, even where the JSON is broken.
  const auto nested = [](std::size_t levels, std::string_view tail) {
    // The outer object is one level and the levels-1 brackets add the rest, so nested(65, ...)
    // nests 65 deep. An empty tail leaves the object unclosed.
    return R"({"config_revision":1,"applied_config":{},"desired_config":)" +
           std::string(levels - 1, '[') + std::string(levels - 1, ']') + std::string(tail);
  };
  // The second and third texts are also broken JSON, which shows the depth count runs before
  // parsing and apart from it.
  const std::string refused[] = {nested(65, "}"), nested(100000, ""), std::string(100000, '{')};
  for (const std::string& text : refused) {
    auto s = DecodeState(text);
    ASSERT_FALSE(s) << text.substr(0, 80);
    EXPECT_EQ(s.error().Message(), base::json::kTooDeep);
  }
  // 64 levels pass the count and are decoded.
  auto deepest = DecodeState(nested(64, "}"));
  // At exactly 64 levels decoding goes on and stops at the type check, because desired_config
  // holds an array.
  ASSERT_FALSE(deepest);
  EXPECT_EQ(deepest.error().Message(), "member \"desired_config\" is array, not an object");

  // A missing revision is 0; unknown keys are ignored.
  auto s = DecodeState(R"({"desired_config":{},"applied_config":{"a":1},"other":true})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Revision, 0u);
  EXPECT_EQ(s->Applied, Config::parse(R"({"a":1})"));
}

}  // namespace
}  // namespace pylar::remoteconfig
