/*
 * Tests the value encoder of json.h and the bracket-depth check NestsDeeperThan. Most tests are
 * tables: each case runs Quote, Compact or Indented and compares the text byte for byte. The
 * expected strings pin down the escaping rules, the replacement of bad UTF-8, the number forms,
 * the output for scalars with no JSON form, and key order. That order is insertion order for Value
 * and sorted order for plain nlohmann::json.
 */
#include "internal/base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace pylar::base::json {
namespace {

using namespace std::string_literals;

TEST(JsonTest, EscapesStringsLikeGo) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  // Cases that hold a NUL byte use the s suffix, so that the std::string keeps the bytes after it.
  // A plain literal would end the text at the \0.
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      // Other control characters as \u00XX, \b and \f included; DEL is left alone.
      {"\x01\x08\x0c\x1f\x7f"s, "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"nul\0x"s, R"("nul\u0000x")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      // Valid multi-byte text passes through unchanged.
      {"gr\u00fc\u00df \u20ac \U0001F600", "\"gr\u00fc\u00df \u20ac \U0001F600\""},
  };
  for (const auto& c : cases) {
    // The input is streamed on failure so that the failing case can be told apart.
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

// Each bad byte becomes its own U+FFFD, not one per broken sequence. The overlong three-byte form
// gives three, and a three-byte sequence cut after two bytes gives two. A valid sequence before a
// bad byte is kept.
TEST(JsonTest, ReplacesEachInvalidUtf8ByteAndNeverThrows) {
  struct Case {
    std::string in;
    std::string_view want;
    std::string_view why;
  };
  // "a\xff" "b" is split so the b is not read as part of the hex escape.
  const Case cases[] = {
      {"a\xff" "b", R"("a\ufffdb")", "byte that never starts a sequence"},
      {"\x80", R"("\ufffd")", "lone continuation byte"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", "overlong two-byte form"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")", "overlong three-byte form"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "surrogate half"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "above U+10FFFF"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")", "sequence cut short"},
      {"end\xe2\x82", R"("end\ufffd\ufffd")", "sequence cut by the end of the text"},
      {"\xe2\x82\xac\xff", "\"\u20ac\\ufffd\"", "valid sequence then a bad byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.why;
  }
  // A document holding such text is written, where dump() would throw.
  Value doc = {{"name", "bad\xff"}};
  // The replacement applies to member values inside a document, not only to a bare Quote.
  EXPECT_EQ(Compact(doc), R"({"name":"bad\ufffd"})");
}

// AppendString adds the quoted form after what is already in the string and leaves that text
// alone.
TEST(JsonTest, AppendStringAppends) {
  std::string out = "x=";
  AppendString(out, "<1>");
  EXPECT_EQ(out, R"(x="\u003c1\u003e")");
}

// The boundaries show up in the table: 1e20 is written in plain digits and 1e21 in exponent form,
// and 1e-6 is written as 0.000001 while 1e-7 is 1e-7. 0.1 + 0.2 gives 0.30000000000000004 because
// that is its shortest exact form. Float32(0.1f) gives 0.1, not the long expansion of the widened
// value. -0.0 keeps its sign.
TEST(JsonTest, WritesNumbersInTheShortestExactForm) {
  struct Case {
    Value in;
    std::string_view want;
  };
  const Case cases[] = {
      {Float32(0.35f), "0.35"},
      {Float32(0.1f), "0.1"},
      {Float32(25.5f), "25.5"},
      {Float32(1e-7f), "1e-7"},
      {Float32(3.4028235e38f), "3.4028235e+38"},
      {0.35, "0.35"},
      {0.1 + 0.2, "0.30000000000000004"},
      {50.0, "50"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e20, "100000000000000000000"},
      {123456789012.5, "123456789012.5"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0, "0"},
      {-7, "-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(c.in), c.want);
  }
}

// Float32 returns a double. NaN, both infinities and the sign of -0 survive the widening.
TEST(JsonTest, Float32KeepsNonFiniteValues) {
  EXPECT_TRUE(std::isnan(Float32(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(Float32(std::numeric_limits<float>::infinity()),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(Float32(-std::numeric_limits<float>::infinity()),
            -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::signbit(Float32(-0.0f)));
}

// Binary and discarded values have no JSON form and come out as null. Indented ends even a bare
// scalar with a newline.
TEST(JsonTest, WritesOtherScalars) {
  EXPECT_EQ(Compact(Value(true)), "true");
  EXPECT_EQ(Compact(Value(false)), "false");
  EXPECT_EQ(Compact(Value(nullptr)), "null");
  EXPECT_EQ(Compact(Value::binary({1, 2, 3})), "null");
  EXPECT_EQ(Compact(Value(Value::value_t::discarded)), "null");
  EXPECT_EQ(Indented(Value("a")), "\"a\"\n");
}

// Value writes members in the order they were first assigned, not sorted.
TEST(JsonTest, KeepsInsertionOrderForOrderedValues) {
  Value v;
  v["zeta"] = 1;
  v["alpha"] = 2;
  v["mid"] = 3;
  EXPECT_EQ(Compact(v), R"({"zeta":1,"alpha":2,"mid":3})");
}

// For plain nlohmann::json the keys come out sorted at every level, in both Compact and Indented.
// Escaping and Float32 forms still apply.
TEST(JsonTest, SortsKeysForPlainValues) {
  nlohmann::json v;
  v["zeta"] = 1;
  v["alpha"] = {{"b", 2}, {"a", Float32(0.35f)}};
  v["mid"] = nlohmann::json::array({"<", 50.0});
  EXPECT_EQ(Compact(v), R"({"alpha":{"a":0.35,"b":2},"mid":["\u003c",50],"zeta":1})");
  EXPECT_EQ(Indented(v),
            "{\n"
            "  \"alpha\": {\n"
            "    \"a\": 0.35,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"mid\": [\n"
            "    \"\\u003c\",\n"
            "    50\n"
            "  ],\n"
            "  \"zeta\": 1\n"
            "}\n");
}

// Empty containers stay as {} and [] even when indented. Each non-empty one puts every member on
// its own line, two spaces deeper than its parent.
TEST(JsonTest, IndentsNestedDocumentsLikeMarshalIndent) {
  Value v;
  v["name"] = "panel & co";
  v["empty_object"] = Value::object();
  v["empty_array"] = Value::array();
  v["items"] = Value::array({1, Value::object({{"k", nullptr}}), Value::array({true})});
  v["nested"] = {{"inner", {{"deep", 25.5}}}};
  EXPECT_EQ(Indented(v), R"({
  "name": "panel \u0026 co",
  "empty_object": {},
  "empty_array": [],
  "items": [
    1,
    {
      "k": null
    },
    [
      true
    ]
  ],
  "nested": {
    "inner": {
      "deep": 25.5
    }
  }
}
)");
  EXPECT_EQ(Compact(v),
            R"({"name":"panel \u0026 co","empty_object":{},"empty_array":[],)"
            R"("items":[1,{"k":null},[true]],"nested":{"inner":{"deep":25.5}}})");
  EXPECT_EQ(Indented(Value::object()), "{}\n");
  EXPECT_EQ(Indented(Value::array()), "[]\n");
}

// Keys are escaped like values. Parsing the output gives back U+FFFD for the bad byte and null for
// NaN, so the text is valid JSON.
TEST(JsonTest, EscapesKeysAndOutputParsesBack) {
  Value v;
  v["<key>\n"] = "\xff";
  v["n"] = std::numeric_limits<double>::quiet_NaN();
  std::string text = Compact(v);
  EXPECT_EQ(text, R"({"\u003ckey\u003e\n":"\ufffd","n":null})");
  Value back = Value::parse(text);
  EXPECT_EQ(back["<key>\n"], "\uFFFD");
  EXPECT_TRUE(back["n"].is_null());
}

}  // namespace
}  // namespace pylar::base::json

// This test sits outside the anonymous namespace, hence the using-declaration. The expected
// results imply a default limit of 64 levels: 64 openers are not too deep, but 65 are. Any closer
// lowers the depth whatever its kind. For example "[" plus 32 "{" reaches 33, "]" drops it to 32,
// and 40 "[" then reach 72, which is too deep. A backslash inside a string skips the next
// character, so \" stays inside the string while \\" ends it.
TEST(JsonTest, NestsDeeperThanCountsBracketsOutsideStrings) {
  using pylar::base::json::NestsDeeperThan;
  struct Case {
    std::string text;
    bool deep;
  } cases[] = {
      {std::string(64, '[') + std::string(64, ']'), false},
      {std::string(65, '['), true},
      {std::string(65, '{'), true},
      {"[" + std::string(32, '{') + "]" + std::string(40, '['), true},
      // Closers bring the depth down again.
      {"[[]]" + std::string(64, '['), false},
      // Brackets in strings, escaped quotes included, do not count.
      {"[\"" + std::string(100, '[') + "\"]", false},
      {"[\"\\\"" + std::string(100, '{') + "\"]", false},
      {"[\"\\\\\"" + std::string(70, '[') + "]", true},
      {"", false},
      {"not json at all }}}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NestsDeeperThan(c.text), c.deep) << c.text.substr(0, 80);
  }
  // The second argument replaces the default limit. "[[[" reaches 3, which is past 2, while "[[]]"
  // peaks at 2, which is not.
  EXPECT_TRUE(NestsDeeperThan("[[[", 2));
  EXPECT_FALSE(NestsDeeperThan("[[]]", 2));
}
