/*
 * Rewrites text records of the form "time=… level=… msg=… attrs" into the line logger's layout by
 * dropping the time and the keys. lineRecordWriter passes each record through lineRecord and
 * writes the result to a LineLogger it only borrows, and lineRecordLogger wraps that writer in a
 * base::Logger. A record that lacks time, level and msg in that order, or whose quoted message
 * never closes, is written unchanged.
 */
#include "cmd/pylar-modes/line_records.h"

#include <memory>

namespace pylar::modes {

namespace {

class lineRecordWriter : public base::LogWriter {
 public:
  explicit lineRecordWriter(base::LineLogger& log) : log_(log) {}
  void Write(std::string_view record) override { log_.Write(lineRecord(record)); }

 private:
  base::LineLogger& log_;
};

// Takes "key=" and the bare word after it from the front of `s`.
bool takeWord(std::string_view& s, std::string_view key, std::string_view& word) {
  if (!s.starts_with(key)) return false;
  s.remove_prefix(key.size());
  // A word ends at the first space or newline. With neither, it runs to the end and s is left
  // empty.
  const std::size_t end = s.find_first_of(" \n");
  word = s.substr(0, end);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  if (s.starts_with(' ')) s.remove_prefix(1);
  return true;
}

}  // namespace

std::string lineRecord(std::string_view record) {
  std::string_view rest = record;
  std::string_view time, level;
  if (!takeWord(rest, "time=", time) || !takeWord(rest, "level=", level) ||
      !rest.starts_with("msg=")) {
    return std::string(record);
  }
  rest.remove_prefix(4);
  std::string_view msg;
  if (rest.starts_with('"')) {
    std::size_t i = 1;
    bool escaped = false;
    // A backslash also skips the byte after it, so in msg="a\"b" the escaped quote does not end
    // the message.
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      if (rest[i] == '\\') {
        escaped = true;
        ++i;
      }
    }
    if (i >= rest.size()) return std::string(record);
    // Escapes stand for bytes that would break the line: keep them quoted.
    msg = escaped ? rest.substr(0, i + 1) : rest.substr(1, i - 1);
    rest.remove_prefix(i + 1);
  } else {
    const std::size_t end = rest.find_first_of(" \n");
    msg = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::string out;
  out.reserve(record.size());
  out.append(level);
  out += ' ';
  out.append(msg);
  // rest still starts with the separating space, so "time=T level=INFO msg=hi k=v\n" becomes "INFO
  // hi k=v\n".
  out.append(rest);
  return out;
}

base::Logger lineRecordLogger(base::LineLogger& log) {
  return base::Logger(std::make_shared<lineRecordWriter>(log), {});
}

}  // namespace pylar::modes
