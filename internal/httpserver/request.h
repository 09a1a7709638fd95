// The records a handler of our HTTP servers works on: the request as the
// server accepted it and the answer the handler fills in.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace pylar::httpserver {

// One header or query field.
struct Field {
  std::string Name;
  std::string Value;
};

// A request that passed the server's limits (see Limits in server.h).
struct Request {
  // As sent: "GET", "HEAD", "POST", ...
  std::string Method;
  // The percent-decoded path, without the query.
  std::string Path;
  // The query fields in their order, names and values percent-decoded; a
  // field without "=" has an empty value.
  std::vector<Field> Query;
  // The header fields in their order, names as sent.
  std::vector<Field> Headers;
  // The body as sent, never decoded: a request with a Content-Encoding
  // never reaches a handler. At most Limits::MaxBodyBytes long.
  std::string Body;
  // Ends when the server gives up waiting for the handler at shutdown.
  base::Context Ctx = base::Context::Background();

  // The first header field named `name` (compared without case); empty
  // when there is none.
  std::string Header(std::string_view name) const;
  // The first query field named `name` (compared exactly); nothing when
  // there is none.
  std::optional<std::string> QueryValue(std::string_view name) const;
};

// The answer. The server adds Content-Length and Date itself, and sends
// no body to a HEAD request (Content-Length still gives the body's size).
struct Response {
  int Status = 200;
  // Sent in this order.
  std::vector<Field> Headers;
  std::string Body;

  // Replaces every header field named `name` (compared without case).
  void SetHeader(std::string_view name, std::string value);
  // The first header field named `name`; empty when there is none.
  std::string Header(std::string_view name) const;
  // Status, body and the Content-Type "text/plain; charset=utf-8".
  void SetText(int status, std::string text);
};

// Fills `res` for `req`. Runs on one of the server's handler threads, many
// at once; it may block (its request then holds one handler thread, never
// the server's network threads). An exception it throws becomes a 500.
using Handler = std::function<void(const Request& req, Response& res)>;

}  // namespace pylar::httpserver
