/*
 * Implements Writer by appending straight to the caller's string. Every key and value goes through
 * BeforeValue, which chooses the comma and line break from depth_, empty_ and after_key_. Begin
 * raises the depth and marks the new container empty. End lowers it and puts the closer on its own
 * line only after a member, which yields {} and [] for empty containers.
 */
#include "internal/base/json_writer.h"

#include "internal/base/json.h"
#include "internal/base/json_format.h"

namespace pylar::base::json {

// The state needs no stack: a container that is closed always leaves its
// parent non-empty, and a new one always starts empty.
void Writer::BeforeValue() {
  // A value right after its key stays on the key's line, with no comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value needs no separator and no line break.
  if (depth_ == 0) return;
  if (!empty_) out_ += ',';
  empty_ = false;
  NewLine(depth_);
}

void Writer::NewLine(int depth) {
  if (indent_) internal::AppendNewLine(out_, depth);
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  ++depth_;
  empty_ = true;
}

void Writer::EndObject() {
  --depth_;
  // An empty container closes straight after its opener, as {} or [].
  if (!empty_) NewLine(depth_);
  out_ += '}';
  // The closed container is itself a member of its parent, so the parent is no longer empty.
  empty_ = false;
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  ++depth_;
  empty_ = true;
}

void Writer::EndArray() {
  --depth_;
  if (!empty_) NewLine(depth_);
  out_ += ']';
  empty_ = false;
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  // This copies ": " when indenting and only the colon when compact.
  out_.append(": ", indent_ ? 2 : 1);
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  internal::AppendInt(out_, v);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  internal::AppendInt(out_, v);
}

void Writer::Double(double d) {
  BeforeValue();
  internal::AppendDouble(out_, d);
}

void Writer::Float32(float f) { Double(json::Float32(f)); }

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Finish() {
  if (indent_) out_ += '\n';
}

}  // namespace pylar::base::json
