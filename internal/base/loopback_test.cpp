#include "internal/base/loopback.h"

#include <gtest/gtest.h>

#include <string>

namespace pylar::base {
namespace {

TEST(IsLoopbackHostTest, OnlyLiteralLoopbackAddressesAndLocalhost) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.1.2", true},
      {"localhost", true},
      {"LocalHost", false},  // spelt as the resolver files spell it
      {"::1", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:7f00:2]", true},
      {"127.evil.example", false},
      {"127.0.0.1.example", false},
      {"localhost.example", false},
      {"localhost.", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"10.0.0.1", false},
      {"::", false},
      {"::ffff:10.0.0.1", false},
      {"[::1", false},
      {"127.1", false},  // inet_aton's short forms are not written addresses
      {"", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace pylar::base
