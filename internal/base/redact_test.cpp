#include "internal/base/redact.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

TEST(RedactTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"a secret", "token t0ken, again t0ken", {"t0ken"}, "token [redacted], again [redacted]"},
      {"no secret", "nothing here", {}, "nothing here"},
      {"empty secrets", "abc", {"", ""}, "abc"},
      {"the longest at a position", "abc", {"a", "abc"}, "[redacted]"},
      {"overlapping", "abcd", {"ab", "bcd"}, "[redacted]"},
      {"overlapping, the shorter first", "xaab", {"aa", "ab"}, "x[redacted]"},
      {"one inside another", "xabcx", {"abc", "b"}, "x[redacted]x"},
      {"side by side", "abab", {"ab"}, "[redacted][redacted]"},
      {"a piece of the mark", "d", {"d", "e", "ed", "act", "[re"}, "[redacted]"},
      {"pieces of the mark around it", "ed d", {"d", "e", "ed", "act", "[re"},
       "[redacted] [redacted]"},
      {"the mark is left", "a [redacted] b", {"d", "e", "[", "]", "[redacted]"}, "a [redacted] b"},
      {"no match across the mark", "a[redacted]b", {"a[", "]b"}, "a[redacted]b"},
      {"a secret holding the mark", "ab[redacted]cd", {"b[redacted]c"},
       "a[redacted][redacted][redacted]d"},
      {"any byte", std::string("a\xff\0b", 4), {std::string_view("\xff\0", 2)}, "a[redacted]b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Redactor redact(c.secrets);
    const std::string once = redact(c.text);
    EXPECT_EQ(once, c.want);
    EXPECT_EQ(redact(once), once) << "a second pass";
  }
}

// What one pass must give, found the slow way: the bytes covered by some
// occurrence, between marks of the text, each stretch of overlapping
// occurrences one mark.
std::string Reference(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const auto hit = text.find(kRedacted, pos);
    const std::string_view seg = text.substr(pos, hit == std::string_view::npos ? hit : hit - pos);
    std::vector<bool> covered(seg.size()), straddled(seg.size() + 1);
    for (const std::string& s : secrets) {
      if (s.empty()) continue;
      for (auto at = seg.find(s); at != std::string_view::npos; at = seg.find(s, at + 1)) {
        for (std::size_t i = at; i < at + s.size(); ++i) covered[i] = true;
        for (std::size_t k = at + 1; k < at + s.size(); ++k) straddled[k] = true;
      }
    }
    for (std::size_t i = 0; i < seg.size(); ++i) {
      if (!covered[i]) {
        out += seg[i];
        continue;
      }
      out += kRedacted;
      while (i + 1 < seg.size() && covered[i + 1] && straddled[i + 1]) ++i;
    }
    if (hit == std::string_view::npos) return out;
    out += kRedacted;
    pos = hit + kRedacted.size();
  }
}

// Texts and secrets over a few letters of the mark, so that secrets overlap,
// nest and run into marks of the text.
TEST(RedactTest, AgreesWithTheSlowWayAndASecondPassChangesNothing) {
  std::mt19937 random(7);
  const std::string letters = "[reda]x";
  const auto word = [&](std::size_t max) {
    std::string w(std::uniform_int_distribution<std::size_t>(0, max)(random), ' ');
    for (char& c : w) c = letters[random() % letters.size()];
    return w;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> secrets(random() % 6);
    for (auto& s : secrets) s = word(4);
    std::string text;
    for (int k = random() % 5; k >= 0; --k) text += random() % 4 == 0 ? std::string(kRedacted) : word(12);
    const Redactor redact{std::span<const std::string>(secrets)};
    const std::string once = redact(text);
    ASSERT_EQ(once, Reference(text, secrets)) << text;
    ASSERT_EQ(redact(once), once) << text;
  }
}

}  // namespace
}  // namespace pylar::base
