// The service's HTTP client of the agent's loopback API.
//
// Every path is appended as text to the base URL. Each exchange (connect,
// request and the whole answer) is bounded by one time limit. Redirects are
// not followed: the control-token header would go with them. Only http and
// https URLs are used.
//
// Thread-safe: each call uses a handle of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace pylar::modes {

// The most of an answer that is read: past it the call fails with
// kAnswerTooLarge and reading stops at once.
inline constexpr std::size_t kMaxAgentAnswerBytes = 1 << 20;
inline constexpr std::string_view kAnswerTooLarge = "agent answer larger than 1 MiB";

// The part of an answer's body that a message or a log line quotes.
inline std::string_view quotedBody(std::string_view body) { return body.substr(0, 1024); }

struct agentAnswer {
  long Code = 0;
  std::string StatusLine;  // "404 Not Found"
  std::string Body;

  bool OK() const { return Code == 200; }
  bool Success() const { return Code >= 200 && Code < 300; }
};

struct agentRequest {
  std::string_view Method = "GET";  // "GET" or "POST"
  std::string_view Path{};
  std::string_view Body{};       // POSTs without a body send Content-Length: 0
  std::string_view ContentType{};  // empty: no Content-Type header
  bool WithToken = false;        // sends the control-token header when one is set
};

class agentClient {
 public:
  agentClient(std::string base, std::string token, base::Duration limit);

  // Any answer the agent gives, whatever its status; an error only when no
  // whole answer arrived: 'Get "<url>": <reason>', the reason being
  // kAnswerTooLarge for an answer (or a Content-Length) above
  // kMaxAgentAnswerBytes.
  base::Result<agentAnswer> Do(const agentRequest& req) const;

  const std::string& Base() const { return base_; }

 private:
  std::string base_;
  std::string token_;
  base::Duration limit_;
};

}  // namespace pylar::modes
