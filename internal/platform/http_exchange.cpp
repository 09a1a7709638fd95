/*
 * Makes an HTTP exchange through libcurl one hop at a time. OneHop builds a fresh easy handle for
 * a single request with automatic redirects turned off. It runs that handle on a shared or private
 * multi handle and returns the status, content type, kept body and resolved Location. Exchange
 * loops over hops under one deadline, passing each Location through RedirectTarget and the
 * caller's CheckRedirect before following it. It also switches from POST to GET where the status
 * calls for it, while the caller's callbacks supply each hop's headers and redact libcurl's error
 * texts.
 */
#include "internal/platform/http_exchange.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

namespace pylar::platform {
namespace {

using base::Fail;

// What one request yielded. redirect stays empty when the answer carries no Location.
struct Hop {
  long status = 0;
  std::string content_type;
  std::string body;
  std::string redirect;  // the Location resolved against the request's address
};

std::string Prefixed(std::string_view prefix, std::string_view text) {
  return fmt::format("{}: {}", prefix, text);
}

// One request, no redirect followed.
base::Result<Hop> OneHop(const base::Context& ctx, const HTTPExchange& req, CURLM* multi,
                         const std::string& url, bool post, base::Duration limit) {
  // Errors met while building the request are prefixed with BuildFailure rather than Failure,
  // which tells them apart from errors of a request that was actually made.
  const auto built = [&](std::string_view why) {
    return Fail(base::Error::New(Prefixed(req.BuildFailure, why)));
  };
  // Each hop gets a new easy handle, freed when the hop returns, so no option from an earlier hop
  // carries over. Reused connections live in the multi handle.
  curl::Easy easy;
  curl::Headers headers;
  if (easy.h == nullptr) return built("out of memory");
  if (req.Headers && !req.Headers(headers, url, post)) return built("out of memory");

  curl::BoundedBody received(req.MaxAnswerBytes);
  // libcurl writes into errbuf during Perform, and received is filled there too; both stay on this
  // frame until the hop has finished reading them.
  char errbuf[CURL_ERROR_SIZE] = {};
  // The time left, in whole milliseconds and at least 1. To libcurl, 0 would mean no timeout at
  // all.
  const long timeout_ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  CURL* h = easy.h;
  // Only http and https are allowed, and automatic following is off so that Exchange can judge
  // each redirect. NOSIGNAL keeps libcurl from using signals for its timeouts.
  bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
             curl::ReadBodyInto(h, received) &&
             curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (set && !req.CAFile.empty()) {
    set = curl_easy_setopt(h, CURLOPT_CAINFO, req.CAFile.c_str()) == CURLE_OK;
  }
  if (set && post) {
    // POSTFIELDS points at req.Body without copying it, so the body must outlive the hop. The
    // explicit size lets a body that contains NUL bytes pass whole.
    set = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(req.Body.size())) == CURLE_OK;
  }
  if (!set) return built("unsupported client option");

  auto performed = curl::Perform(ctx, multi, h);
  if (!performed) return Fail(performed.error().Wrap(req.Failure));
  const CURLcode result = *performed;

  Hop hop;
  // The status stays 0 when no status line arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  // Once the answer's status is in, a failure to read its body only cuts the
  // body short: the answer is judged with what was read.
  const bool body_cut =
      hop.status > 0 && (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
                         (result == CURLE_WRITE_ERROR && received.full));
  // Any other failure, or one that came before a status arrived, fails the hop. Its text goes
  // through the caller's Redact before it is quoted.
  if (result != CURLE_OK && !body_cut) {
    std::string text = curl::TransferError(result, errbuf);
    if (req.Redact) text = req.Redact(std::move(text));
    std::string message = Prefixed(req.Failure, text);
    // The caller may send less next time; only the limit ran out.
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return Fail(base::Error::WithCause(std::move(message), base::DeadlineExceeded()));
    }
    return Fail(base::Error::New(std::move(message)));
  }
  if (char* ct = nullptr; curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) {
    hop.content_type = ct;
  }
  // libcurl resolves the Location against url even though following is off, so a relative Location
  // comes back absolute.
  if (char* loc = nullptr; curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) {
    hop.redirect = loc;
  }
  hop.body = std::move(received.data);
  return hop;
}

}  // namespace

base::Result<HTTPAnswer> Exchange(const base::Context& ctx, const HTTPExchange& req) {
  // own holds a multi made for this call only, when the caller gave none. It is destroyed on
  // return, closing its connections.
  std::optional<curl::Multi> own;
  CURLM* multi = req.Multi;
  if (multi == nullptr) {
    own.emplace();
    multi = own->m;
    if (multi == nullptr) {
      return Fail(base::Error::New(Prefixed(req.BuildFailure, "out of memory")));
    }
  }
  // An address libcurl cannot parse fails in the exchange with libcurl's
  // own words, and no redirect of it is followed.
  std::optional<curl::Origin> current = curl::OriginOf(req.URL);
  std::string url = req.URL;
  bool post = true;
  // One deadline covers all hops, and each hop receives only what remains of it.
  const auto deadline = std::chrono::steady_clock::now() + req.Timeout;
  Hop hop;
  for (long redirects = 0;; ++redirects) {
    const base::Duration left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) {
      return Fail(base::Error::WithCause(Prefixed(req.Failure, "client timeout exceeded"),
                                         base::DeadlineExceeded()));
    }
    auto got = OneHop(ctx, req, multi, url, post, left);
    if (!got) return Fail(got.error());
    hop = std::move(*got);
    // The loop stops at a final answer, at a redirect without a Location, or when the first
    // address had no parsable origin.
    if (!curl::IsRedirect(hop.status) || hop.redirect.empty() || !current) break;

    // redirects counts the hops already followed. With MaxRedirects 10, ten redirects are followed
    // and the eleventh redirect answer fails; with 0, the first redirect answer fails.
    if (redirects >= req.MaxRedirects) {
      return Fail(base::Error::New(
          fmt::format("{}: stopped after {} redirects", req.Failure, req.MaxRedirects)));
    }
    auto next = curl::RedirectTarget(*current, hop.redirect, req.RedirectProtocols);
    if (!next) return Fail(next.error().Wrap(req.Failure));
    if (req.CheckRedirect) {
      if (auto allowed = req.CheckRedirect(*next, hop.redirect); !allowed) {
        return Fail(allowed.error());
      }
    }
    // 301, 302 and 303 repeat the request as a GET, as libcurl and browsers
    // do; a platform that wants the body again answers 307 or 308.
    if (hop.status != 307 && hop.status != 308) post = false;
    url = std::move(hop.redirect);
    // The next hop is judged against the origin that was just allowed, not against the first
    // address.
    current = std::move(*next);
  }
  return HTTPAnswer{hop.status, std::move(hop.content_type), std::move(hop.body)};
}

}  // namespace pylar::platform
