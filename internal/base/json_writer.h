// A streaming JSON writer for documents that are written often and are big
// enough that building them as values first costs more than writing them.
//
// The output is byte for byte what Compact and Indented of json.h give for
// the same document: the same escaping and number forms, and, when
// indented, two spaces per level, ": " after keys and "{}" / "[]" for empty
// containers. Members come out in the order they are written.
//
//   std::string out;
//   json::Writer w(out, /*indent=*/true);
//   w.BeginObject();
//   w.Key("ok");
//   w.Bool(true);
//   w.EndObject();
//   w.Finish();  // the trailing newline of Indented
//
// The writer does not check the order of the calls. REQUIRES: one value
// at the top, a Key before each member value of an object and none inside
// arrays, every Begin closed by the End of its kind; otherwise the text is
// not JSON. A Writer appends to `out`, which must outlive it; it is not
// safe for use by several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pylar::base::json {

class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The name of the next member of the current object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // NaN and the infinities are written as null.
  void Double(double d);
  // A 32-bit reading in its own shortest form, as json::Float32 stores it.
  void Float32(float f);
  void Bool(bool b);
  void Null();

  // Ends the document: the trailing newline when indented, nothing when
  // compact.
  void Finish();

 private:
  // Separator and indentation before a value or a key.
  void BeforeValue();
  void NewLine(int depth);

  std::string& out_;
  const bool indent_;
  int depth_ = 0;
  // The innermost open container has nothing in it yet.
  bool empty_ = true;
  // A key was written and its value comes next.
  bool after_key_ = false;
};

}  // namespace pylar::base::json
