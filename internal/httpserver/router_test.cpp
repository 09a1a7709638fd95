/*
 * Tests the router's answers case by case: a sample router with one quick GET route and two
 * blocking routes on another path is asked by method and path, and each answer's status, body,
 * Allow header and Quick verdict are checked. A second test checks query and header lookups on
 * requests and header replacement on responses.
 */
#include "internal/httpserver/router.h"

#include <gtest/gtest.h>

namespace pylar::httpserver {
namespace {

// The GET route is kQuick while POST and PUT default to kMayBlock, so Quick is false only for
// those two.
Router Sample() {
  Router r;
  r.Handle("GET", "/status", [](const Request&, Response& res) { res.SetText(200, "status\n"); },
           Runs::kQuick);
  r.Handle("POST", "/mode/aging", [](const Request& req, Response& res) {
    // The cases send no query, so this answers "none".
    res.SetText(204, req.QueryValue("mode").value_or("none"));
  });
  r.Handle("PUT", "/mode/aging", [](const Request&, Response& res) { res.Status = 202; });
  return r;
}

TEST(RouterTest, RoutesByMethodAndExactPath) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* allow;
    bool quick;  // answered without a handler thread
  };
  // Allow for /mode/aging is "POST, PUT" with no HEAD, as that path has no GET route; "/status/"
  // and "/Status" get 404 since matching is exact and case-sensitive.
  const Case cases[] = {
      {"GET", "/status", 200, "status\n", "", true},
      {"HEAD", "/status", 200, "status\n", "", true},  // the server drops the body
      {"POST", "/status", 405, "Method Not Allowed\n", "GET, HEAD", true},
      {"DELETE", "/status", 405, "Method Not Allowed\n", "GET, HEAD", true},
      {"BREW", "/status", 405, "Method Not Allowed\n", "GET, HEAD", true},
      {"POST", "/mode/aging", 204, "none", "", false},
      {"PUT", "/mode/aging", 202, "", "", false},
      {"GET", "/mode/aging", 405, "Method Not Allowed\n", "POST, PUT", true},
      {"HEAD", "/mode/aging", 405, "Method Not Allowed\n", "POST, PUT", true},
      {"GET", "/status/", 404, "404 page not found\n", "", true},
      {"GET", "/Status", 404, "404 page not found\n", "", true},
      {"POST", "/nope", 404, "404 page not found\n", "", true},
      {"GET", "", 404, "404 page not found\n", "", true},
  };
  const Router r = Sample();
  for (const Case& c : cases) {
    Request req;
    req.Method = c.method;
    req.Path = c.path;
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.Status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.Body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(res.Header("Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(r.Quick(req), c.quick) << c.method << " " << c.path;
    if (c.status >= 400) {
      EXPECT_EQ(res.Header("content-type"), "text/plain; charset=utf-8") << c.method << " " << c.path;
    }
  }
}

TEST(RouterTest, QueryAndHeaderLookups) {
  Request req;
  req.Query = {{"mode", "2"}, {"mode", "3"}, {"flag", ""}};
  req.Headers = {{"X-Pylar-Control-Token", "a"}, {"x-pylar-control-token", "b"}};
  // With a repeated name the first value wins; query names match case-sensitively, header names
  // ignoring case.
  EXPECT_EQ(req.QueryValue("mode"), "2");
  EXPECT_EQ(req.QueryValue("flag"), "");
  EXPECT_EQ(req.QueryValue("Mode"), std::nullopt);
  EXPECT_EQ(req.Header("x-PYLAR-control-token"), "a");
  EXPECT_EQ(req.Header("missing"), "");

  Response res;
  res.SetHeader("Content-Type", "a");
  // Same name in another case replaces the value instead of adding a field.
  res.SetHeader("content-type", "b");
  ASSERT_EQ(res.Headers.size(), 1u);
  EXPECT_EQ(res.Header("Content-Type"), "b");
}

}  // namespace
}  // namespace pylar::httpserver
