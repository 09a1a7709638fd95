// The pieces every libcurl client of the agent shares: handles that clean
// up after themselves, header lists, a transfer that ends at once when its
// context ends, and the quoting of a peer's answer in error texts.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace pylar::platform::curl {

// curl_global_init, once per process; the handles below call it.
void GlobalInit();

struct Easy {
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* h = nullptr;  // nullptr when out of memory
};

struct Multi {
  Multi();
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  CURLM* m = nullptr;  // nullptr when out of memory
};

struct Headers {
  Headers() = default;
  ~Headers() { curl_slist_free_all(list); }
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  // False when out of memory. "Name:" removes a header libcurl would add,
  // "Name;" sends it with an empty value.
  bool Add(const std::string& line);
  curl_slist* list = nullptr;
};

// The first `limit` bytes of an answer's body. A peer may send any amount:
// once more than `limit` arrives the transfer is stopped (CURLE_WRITE_ERROR
// with `full` set) and the answer is judged with what was kept.
struct BoundedBody {
  explicit BoundedBody(std::size_t limit) : limit(limit) {}
  std::size_t limit;
  std::string data;
  bool full = false;
};

// Points the transfer's body at `body`; false when libcurl refuses.
bool ReadBodyInto(CURL* h, BoundedBody& body);

// The most of a peer's answer an error text or a log line quotes.
inline constexpr std::size_t kMaxQuotedBytes = 512;

// The first kMaxQuotedBytes of `body`, cut before a character that would
// not fit whole. Redact secrets before cutting: a secret cut in two would
// no longer be found.
std::string_view Excerpt(std::string_view body);

// A header value that cannot split the request: no CR, LF or NUL.
bool ValidHeaderValue(std::string_view v);

// Runs the transfer of `easy` on `multi` until it is done; returns its
// result code. When the context ends first the transfer is abandoned and
// the context's error is returned; a failure of the multi interface gives
// its text. `easy` is removed from `multi` on every path.
base::Result<CURLcode> Perform(const base::Context& ctx, CURLM* multi, CURL* easy);

// The password of the URL's user-info part, or empty.
std::string_view URLPassword(std::string_view url);

// The text of a failed transfer: the error buffer when libcurl filled it,
// its generic text otherwise. Pass the result through base::Redact: the
// buffer can quote the URL.
std::string TransferError(CURLcode code, const char* errbuf);

// Where an address leads: scheme and host in lower case, and the port (the
// scheme's default when none is written).
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// The origin of `url`, or none when libcurl cannot parse it.
std::optional<Origin> OriginOf(const std::string& url);

// Whether a redirect answered by `from` may be followed to `to`: within the
// same origin always, so plain http may move on its own host; to another
// origin only with a scheme listed in `allowed` (comma-separated, "https"
// for the agent), so never from https down to http nor across hosts over
// http. Gives the new origin, or "invalid redirect address" or "redirect to
// scheme %q refused". Secrets that must not leave the first origin are the
// caller's to withhold.
base::Result<Origin> RedirectTarget(const Origin& from, const std::string& to,
                                    std::string_view allowed);

// The statuses whose Location is followed.
bool IsRedirect(long status);

}  // namespace pylar::platform::curl
