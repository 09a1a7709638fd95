// One request to the platform and the redirects it leads to, as delivery
// and provisioning both make it: libcurl follows nothing itself, so that
// each hop is judged here before it is taken.
//
// Common to both: at most `MaxRedirects` hops, all within one limit of
// time; a redirect on the first address's own scheme, host and port is
// always followed, elsewhere only to a scheme listed in `RedirectProtocols`
// (never from https down to http); 301, 302 and 303 repeat the request as
// a GET, 307 and 308 repeat it as it was. What each caller adds (its
// headers, which hop may carry its secret, its own refusals of a hop) comes
// through the callbacks.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/platform/curl_request.h"

namespace pylar::platform {

struct HTTPExchange {
  std::string URL;
  // POSTed to the first address, and again after a 307 or 308; the
  // caller's, for the length of the call.
  std::string_view Body;
  // The prefix of the errors of a request that was made ("post to platform")
  // and of one that could not be built ("build request").
  std::string_view Failure;
  std::string_view BuildFailure;
  // The first bytes of the final answer's body that are kept.
  std::size_t MaxAnswerBytes = 0;
  // The limit of the whole exchange, redirects included; ctx bounds it too.
  base::Duration Timeout{0};
  long MaxRedirects = 10;
  std::string RedirectProtocols = "https";
  // Roots to trust besides the system's; empty: the system's alone.
  std::string CAFile;
  // Keeps connections between exchanges; null: one for this exchange only.
  CURLM* Multi = nullptr;
  // Adds the headers of a request to `url`, made as a POST or not; false
  // when out of memory.
  std::function<bool(curl::Headers&, const std::string& url, bool post)> Headers;
  // The caller's own judgement of a hop the common rules allow, to
  // `location` on `next`.
  std::function<base::Status(const curl::Origin& next, const std::string& location)> CheckRedirect;
  // Takes the caller's secrets out of a text libcurl wrote.
  std::function<std::string(std::string)> Redact;
};

// The final answer: not a redirect, or one that is not followed (no
// Location, or a first address whose origin cannot be told).
struct HTTPAnswer {
  long status = 0;
  std::string content_type;
  std::string body;  // its first MaxAnswerBytes
};

// Makes the exchange. Errors carry the prefixes given: "<Failure>: client
// timeout exceeded", "<Failure>: stopped after %d redirects", "<Failure>:
// <libcurl's text>", "<BuildFailure>: out of memory". A limit that ran out
// (the exchange's own or ctx's deadline) is an error that Is
// base::DeadlineExceeded, whatever its text.
base::Result<HTTPAnswer> Exchange(const base::Context& ctx, const HTTPExchange& req);

}  // namespace pylar::platform
