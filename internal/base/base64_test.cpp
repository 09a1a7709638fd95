/*
 * Checks Base64 against the RFC 4648 test vectors, covering each padding length, plus three high
 * bytes whose encoding contains the '/' digit.
 */
#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace pylar::base {
namespace {

TEST(Base64Test, RFC4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xd8\xff", 3), "/9j/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64(in), want) << in;
}

}  // namespace
}  // namespace pylar::base
