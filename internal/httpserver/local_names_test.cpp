#include "internal/httpserver/local_names.h"

#include <gtest/gtest.h>

namespace pylar::httpserver {
namespace {

TEST(LocalNamesTest, HostAndOrigin) {
  // The empty entry is dropped; "::1" counts only in brackets.
  const LocalNames names({"cabinet.lan", "::1", ""});
  struct Case {
    const char* value;
    bool host;    // accepted as a Host
    bool origin;  // accepted after "http://" as an Origin
  };
  // Each case expects the same answer for Host and for Origin, because Origin runs the same check
  // on what follows the scheme.
  const Case cases[] = {
      {"127.0.0.1:8730", true, true},
      {"127.0.0.1", true, true},
      {"127.9.8.7:1", true, true},
      {"localhost:8730", true, true},
      {"LocalHost", true, true},
      {"[::1]:8730", true, true},
      {"[::1]", true, true},
      {"cabinet.lan:8740", true, true},
      {"CABINET.LAN", true, true},
      {"localhost:", true, true},
      {"evil.example:8730", false, false},
      {"evil.example", false, false},
      {"localhost.evil.example", false, false},
      {"128.0.0.1", false, false},
      {"10.0.0.5:8730", false, false},
      {"[::2]:8730", false, false},
      {"::1", false, false},  // an IPv6 host needs its brackets
      {"127.0.0.1:http", false, false},
      {"127.0.0.1:123456", false, false},
      {"127.0.0.1@evil.example", false, false},
      {"[::1", false, false},
      {":8730", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names.Host(c.value), c.host) << c.value;
    EXPECT_EQ(names.Origin(std::string("http://") + c.value), c.origin) << c.value;
  }
  EXPECT_TRUE(names.Host(""));  // no Host header at all
  EXPECT_TRUE(names.Origin("https://localhost:8740"));
  EXPECT_TRUE(names.Origin("HTTP://127.0.0.1:8740"));
  // Covers a missing scheme, an unaccepted scheme, a path or trailing slash, and names that merely
  // begin with an accepted one.
  for (const char* bad : {"null", "", "http://", "file://", "http://127.0.0.1:8740/",
                          "http://127.0.0.1:8740/x", "ws://127.0.0.1:8740", "127.0.0.1:8740",
                          "http://evil.example", "http://cabinet.lan.evil.example"}) {
    EXPECT_FALSE(names.Origin(bad)) << bad;
  }
  // Without names of its own only the loopback ones pass.
  EXPECT_FALSE(LocalNames().Host("cabinet.lan"));
  // Loopback names pass without any configured hosts.
  EXPECT_TRUE(LocalNames().Host("localhost:1"));
}

}  // namespace
}  // namespace pylar::httpserver
