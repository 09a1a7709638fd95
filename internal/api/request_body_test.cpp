/*
 * Checks ReadStrictBody with one-member lists. Accepted bodies are read only up to the end of
 * their first value. Refusals are matched by the start of their reason, so the parser's wording
 * after that start may vary.
 */
#include "internal/api/request_body.h"

#include <string>

#include <gtest/gtest.h>

namespace pylar::api {
namespace {

// Each list holds one member: a bool door flag or a string serial.
constexpr BodyMember kDoor[] = {{"door_open", BodyMember::Kind::kBool}};
constexpr BodyMember kSerial[] = {{"serial", BodyMember::Kind::kString}};

TEST(ReadStrictBody, AcceptsKnownMembersAndStopsAfterTheFirstValue) {
  struct Case {
    std::string body;
    bool door_open;
  };
  // Trailing text and a second object are never read. A null member counts as missing, so the
  // default false is read. The 64 trailing brackets are counted but pass, since only more than 64
  // levels is refused.
  const Case cases[] = {
      {R"({"door_open": true})", true},
      {"{}", false},
      {R"({"door_open": null})", false},
      {R"( {"door_open": true} trailing bytes are never read)", true},
      {R"({"door_open": false}{"door_open": true})", false},
      {R"({"door_open": true} )" + std::string(64, '[') + std::string(64, ']'), true},
  };
  for (const auto& c : cases) {
    auto got = ReadStrictBody(c.body, kDoor);
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().Message();
    EXPECT_EQ(got->value("door_open", false), c.door_open) << c.body;
  }
  auto serial = ReadStrictBody(R"({"serial": "12345678"})", kSerial);
  ASSERT_TRUE(serial.has_value());
  EXPECT_EQ((*serial)["serial"], "12345678");
}

TEST(ReadStrictBody, Refusals) {
  struct Case {
    std::string body;
    std::string_view want;  // start of the reason
  };
  // Inside the object the same 64 brackets nest 65 deep with the object's brace, one level too
  // many. The 100 000 open braces are refused by the count before any parse.
  const Case cases[] = {
      {"", "parse error at line 1, column 1"},
      {"   ", "parse error"},
      {R"({"door_open": true, "x": 1})", "unknown field \"x\""},
      {R"({"door_open": "yes"})", "field \"door_open\" must be a bool, got a string"},
      {R"({"door_open": 1})", "field \"door_open\" must be a bool, got a number"},
      {"[true]", "the body must be a JSON object, got an array"},
      {"null", "the body must be a JSON object, got null"},
      {R"({"door_open": tru)", "parse error"},
      {R"({"door_open": true, "x": )" + std::string(64, '[') + std::string(64, ']') + "}",
       "JSON nests deeper than 64 levels"},
      {std::string(100'000, '{'), "JSON nests deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto got = ReadStrictBody(c.body, kDoor);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.body << ": " << got.error().Message();
  }
  // A number given for a string member gets the whole message, not just its start.
  auto wrong = ReadStrictBody(R"({"serial": 12345678})", kSerial);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "field \"serial\" must be a string, got a number");
}

}  // namespace
}  // namespace pylar::api
