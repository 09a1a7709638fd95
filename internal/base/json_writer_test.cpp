/*
 * Checks that Writer writes byte for byte what Compact and Indented write. Replay walks a Value
 * and makes the matching Writer call for each node, and Written runs it in one mode. This lets
 * each table case be compared against the value encoder for both modes. Further tests nest past
 * the depths AppendNewLine copies from its fixed line, and make calls by hand, Float32 included,
 * into a string that already holds text.
 */
#include "internal/base/json_writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace pylar::base::json {
namespace {

using namespace std::string_literals;

// Writes `v` through the Writer, call for call.
void Replay(Writer& w, const Value& v) {
  using nlohmann::detail::value_t;
  // The default branch covers null, and also binary and discarded values, which the value encoder
  // writes as null too.
  switch (v.type()) {
    case value_t::object:
      w.BeginObject();
      // items() yields members in the Value's own order, so the Key calls follow the order that
      // Compact writes.
      for (const auto& [key, member] : v.items()) {
        w.Key(key);
        Replay(w, member);
      }
      w.EndObject();
      break;
    case value_t::array:
      w.BeginArray();
      for (const auto& item : v) Replay(w, item);
      w.EndArray();
      break;
    // get_ref reads the stored string without copying it.
    case value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case value_t::boolean: w.Bool(v.get<bool>()); break;
    case value_t::number_integer: w.Int(v.get<std::int64_t>()); break;
    case value_t::number_unsigned: w.Uint(v.get<std::uint64_t>()); break;
    case value_t::number_float: w.Double(v.get<double>()); break;
    default: w.Null(); break;
  }
}

std::string Written(const Value& v, bool indent) {
  std::string out;
  Writer w(out, indent);
  Replay(w, v);
  // Finish adds the trailing newline that Indented ends with, and nothing in compact mode.
  w.Finish();
  return out;
}

TEST(JsonWriterTest, WritesWhatTheValueEncoderWrites) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Value doc;
  };
  // The cases cover empty containers at the top and inside, bare scalars, escaping in keys, bad
  // UTF-8, and both boundaries of the double forms. They also cover non-finite doubles, which must
  // come out as null, and integers at their limits.
  const Case cases[] = {
      {"empty object", Value::object()},
      {"empty array", Value::array()},
      {"bare scalar", "text"},
      {"null at the top", nullptr},
      {"flat object in insertion order",
       Value{{"z", 1}, {"a", true}, {"m", nullptr}, {"b", false}}},
      {"escaping in keys and values",
       Value{{"say \"hi\"\n", "<a href=\"x\">&amp;</a>"},
             {"ctl", "\x01\x1f\t\r\\"},
             {"nul", "a\0b"s},
             {"bad utf-8", "x\xff\xe2\x82y"},
             {"separators", "line\u2028para\u2029"},
             {"\u00fc\u20ac", "gr\u00fc\u00df \U0001F600"}}},
      {"integers at their limits",
       Value::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::max(),
                     std::numeric_limits<std::uint64_t>::max()})},
      {"doubles in every form",
       Value::array({50.0, 0.1, -2.5, 1e-6, 1e-7, 1.5e-300, 123456789.125, 1e20, 1e21,
                     -1e21, 0.0, -0.0, std::nan(""), kInf, -kInf,
                     std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()})},
      {"32-bit readings as stored", Value::array({Float32(0.35f), Float32(23.4f), Float32(1e-7f),
                                                  Float32(3.4e38f), Float32(-0.0f)})},
      {"empty containers inside", Value{{"o", Value::object()},
                                        {"a", Value::array()},
                                        {"l", Value::array({Value::object(), Value::array()})}}},
      {"nesting several levels",
       Value{{"a", Value::array({Value{{"b", Value::array({1, Value::array({2, 3})})}},
                                 Value{{"c", Value{{"d", Value{{"e", "deep"}}}}}}, nullptr})},
             {"after", 1}}},
      {"array of scalars then an object",
       Value::array({1, "two", 3.5, true, nullptr, Value{{"k", "v"}}})},
  };
  for (const Case& c : cases) {
    // The compact run must equal Compact and the indented run must equal Indented.
    EXPECT_EQ(Written(c.doc, false), Compact(c.doc)) << c.what;
    EXPECT_EQ(Written(c.doc, true), Indented(c.doc)) << c.what;
  }
}

// Past the depths the indentation is copied for, it is filled in.
TEST(JsonWriterTest, IndentsDeepNesting) {
  // Forty levels means indents of up to 80 spaces, which sends AppendNewLine through its fill
  // branch.
  constexpr int kDepth = 40;
  Value doc = 1;
  std::string want = "1";
  // The document is built from the inside out: each pass wraps the last one in {"k": ...}, and the
  // expected text gets a matching pad. With d = 39 the pad is 78 spaces, so the innermost "k" line
  // is indented 80. d = 0 gives the outer braces no indent.
  for (int d = kDepth - 1; d >= 0; --d) {
    doc = Value{{"k", std::move(doc)}};
    const std::string pad(static_cast<std::size_t>(d) * 2, ' ');
    want = "{\n" + pad + "  \"k\": " + want + "\n" + pad + "}";
  }
  want += "\n";
  EXPECT_EQ(Indented(doc), want);
  EXPECT_EQ(Written(doc, true), want);
}

// The calls a caller makes by hand, including Float32, against the text
// Indented gives for the same document built as a value.
TEST(JsonWriterTest, HandWrittenDocument) {
  for (bool indent : {false, true}) {
    // The writer appends, so the "kept " prefix must survive at the front.
    std::string out = "kept ";  // the writer appends
    Writer w(out, indent);
    w.BeginObject();
    w.Key("id");
    w.String("pylar-1");
    w.Key("readings");
    w.BeginArray();
    // Float32 must give the float's own shortest form, for example 0.35 for 0.35f.
    for (float f : {0.35f, 1200.0f}) {
      w.BeginObject();
      w.Key("value");
      w.Float32(f);
      w.Key("valid");
      w.Bool(true);
      w.EndObject();
    }
    w.EndArray();
    w.Key("none");
    w.BeginArray();
    w.EndArray();
    w.Key("age");
    w.Null();
    w.Key("count");
    w.Uint(7);
    w.Key("offset");
    w.Int(-3);
    w.Key("nan");
    // A NaN float must come out as null, as the value encoder writes it.
    w.Float32(std::nanf(""));
    w.EndObject();
    w.Finish();

    Value want = Value::object();
    want["id"] = "pylar-1";
    want["readings"] = Value::array({Value{{"value", Float32(0.35f)}, {"valid", true}},
                                     Value{{"value", Float32(1200.0f)}, {"valid", true}}});
    want["none"] = Value::array();
    want["age"] = nullptr;
    // 7u makes an unsigned value, matching the Uint call.
    want["count"] = 7u;
    want["offset"] = -3;
    want["nan"] = Float32(std::nanf(""));
    EXPECT_EQ(out, "kept " + (indent ? Indented(want) : Compact(want))) << indent;
  }
  // This checks the exact text directly, so the test does not rest only on agreement with
  // Indented.
  std::string out;
  Writer w(out, true);
  w.BeginObject();
  w.Key("value");
  w.Float32(0.35f);
  w.EndObject();
  w.Finish();
  EXPECT_EQ(out, "{\n  \"value\": 0.35\n}\n");
}

}  // namespace
}  // namespace pylar::base::json
