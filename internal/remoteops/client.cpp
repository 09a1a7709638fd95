/*
 * Talks to the platform and to the upload store over libcurl. Claims, completions and failures go
 * through Exchange, which builds one authenticated JSON POST under BaseURL. Put builds a PUT to
 * the descriptor's URL carrying only the descriptor's headers. Both share CommonOptions for the
 * transfer limits and Run, which performs the transfer and turns its outcome into a Response.
 * Every transport error passes through a Redactor before it becomes text, and a non-2xx status
 * becomes a PlatformStatusError or an UploadStatusError. UploadRedactor gathers every spelling of
 * an upload descriptor's secrets, so the store's answers and libcurl's texts can be cleaned of
 * them.
 */
#include "internal/remoteops/client.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/redact.h"
#include "internal/platform/curl_request.h"
#include "internal/platform/provision.h"

namespace pylar::remoteops {
namespace {

namespace curl = platform::curl;
using base::Error;
using base::Errorf;

// Claim appends "claim" and CommandPath appends an escaped id and an action, so the trailing slash
// here joins them to the prefix.
constexpr std::string_view kCommandsPath = "/api/v1/device-commands/";

// The first bytes of an answer and its "Retry-After" header.
struct Answer {
  // `body` keeps at most `limit` bytes of the answer; Run reads its `full` flag to tell a stop at
  // the limit from a real write failure.
  explicit Answer(std::size_t limit) : body(limit) {}
  curl::BoundedBody body;
  std::string retry_after;
};

// libcurl calls this once per header line, status lines included, with `user` being the Answer set
// as CURLOPT_HEADERDATA. Returning anything other than `len` would abort the transfer, so every
// line is accepted.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // For example, a 100 Continue followed by a 503 keeps only the 503's Retry-After.
    a->retry_after.clear();  // the headers of an interim answer do not count
  } else if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                          base::ToLower(line.substr(0, colon)) == "retry-after") {
    // The name is matched without regard to case and the value is trimmed of surrounding white
    // space; a repeated header keeps the last value.
    a->retry_after = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return len;
}

// The PUT body being sent; `pos` is how much of `data` OnRead has handed to libcurl so far.
struct Body {
  std::string_view data;
  std::size_t pos = 0;
};

// This is libcurl's read callback: it copies at most size*n bytes starting at `pos`. Once `pos`
// reaches the end it returns 0, which libcurl takes as the end of the upload.
std::size_t OnRead(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Body*>(user);
  const std::size_t len = std::min(size * n, u->data.size() - u->pos);
  std::copy_n(u->data.data() + u->pos, len, buffer);
  u->pos += len;
  return len;
}

// libcurl reads a CURLOPT_TIMEOUT_MS of 0 as no limit at all, so any duration under a millisecond,
// zero or negative included, is raised to 1 ms; e.g. 500 µs truncates to 0 and becomes 1.
long TimeoutMillis(base::Duration d) {
  return std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Options both kinds of request share: no redirect is followed, the path
// goes out as it is written, and the exchange is limited as a whole.
bool CommonOptions(CURL* h, const std::string& url, Answer& answer, char* errbuf,
                   base::Duration timeout) {
  // The options are chained with &&, so the first one libcurl refuses ends the chain and the
  // caller reports it. PROTOCOLS_STR refuses any scheme but http and https, PATH_AS_IS keeps dot
  // segments from being merged away, and NOSIGNAL keeps libcurl's timeouts from using signals.
  // `errbuf` and `answer` must outlive the transfer, since libcurl keeps their addresses.
  return curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
         curl::ReadBodyInto(h, answer.body) &&
         curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, TimeoutMillis(timeout)) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
}

// The outcome of one transfer: `status` is 0 when no status line arrived, and `body` holds at most
// the Answer's limit.
struct Response {
  long status = 0;
  std::string body;
  std::string retry_after;
};

// Runs the prepared transfer. A transport failure gives the transfer error
// through `redact` (the context's error when it ended first); once a status
// is in, a body cut short is judged with what was read.
base::Result<Response> Run(const base::Context& ctx, CURL* h, Answer& answer, const char* errbuf,
                           const base::Redactor& redact) {
  // Each call makes its own multi handle, so calls share no libcurl handle.
  curl::Multi multi;
  if (multi.m == nullptr) return base::Fail(Error::New("build request: out of memory"));
  auto performed = curl::Perform(ctx, multi.m, h);
  if (!performed) return base::Fail(performed.error());
  const CURLcode result = *performed;
  Response r;
  // The response code stays 0 when no status line was received, e.g. on a refused connection;
  // body_cut relies on that.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  // A cut body counts only once a status has arrived. A partial or failed receive still yields the
  // status with the bytes read, and so does a write error raised because the bounded body filled
  // up (a 70 KiB refusal against a 64 KiB limit). A write error with the body not full is a
  // failure.
  const bool body_cut = r.status > 0 && (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR ||
                                         (result == CURLE_WRITE_ERROR && answer.body.full));
  if (result != CURLE_OK && !body_cut) {
    return base::Fail(Error::New(redact(curl::TransferError(result, errbuf))));
  }
  r.body = std::move(answer.body.data);
  r.retry_after = std::move(answer.retry_after);
  return r;
}

// One JSON POST under the base URL.
base::Result<Response> Exchange(const base::Context& ctx, const Client& c, const std::string& path,
                                const std::string& body) {
  curl::Easy easy;
  curl::Headers headers;
  if (easy.h == nullptr) return base::Fail(Error::New("build request: out of memory"));
  // Both values are checked before any header is built, so a DeviceID or Token that
  // ValidHeaderValue rejects fails with the header's name and nothing is sent.
  if (!curl::ValidHeaderValue(c.DeviceID)) {
    return base::Fail(Error::New("build request: invalid header field value for \"X-Device-ID\""));
  }
  if (!curl::ValidHeaderValue(c.Token)) {
    return base::Fail(Error::New("build request: invalid header field value for \"Authorization\""));
  }
  // "Name;" sends a header with an empty value; "Expect:" stops the
  // 100-continue wait.
  const bool built = headers.Add("Content-Type: application/json") &&
                     headers.Add(c.DeviceID.empty() ? "X-Device-ID;" : "X-Device-ID: " + c.DeviceID) &&
                     headers.Add("Authorization: Bearer " + c.Token) && headers.Add("Expect:");
  if (!built) return base::Fail(Error::New("build request: out of memory"));
  Answer answer(kMaxPlatformAnswerBytes);
  char errbuf[CURL_ERROR_SIZE] = {};
  // NewClient strips every trailing slash from BaseURL and each path starts with one, so the join
  // has exactly one slash.
  const std::string url = c.BaseURL + path;
  CURL* h = easy.h;
  // `body`, `headers`, `answer` and `errbuf` all stay alive until Run returns, which libcurl needs
  // because POSTFIELDS, HTTPHEADER and ERRORBUFFER keep pointers rather than copies.
  const bool set =
      CommonOptions(h, url, answer, errbuf, c.Timeout) &&
      curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  if (!set) return base::Fail(Error::New("build request: unsupported client option"));
  // The redactor removes the token and any password in BaseURL from the transfer error text.
  return Run(ctx, h, answer, errbuf, base::Redactor{c.Token, curl::URLPassword(c.BaseURL)});
}

// The error of a non-2xx answer of the platform.
Error PlatformError(const Response& r, const Client& c) {
  // The body is trimmed and cleaned of the token before it is stored, so Message's later cut
  // cannot keep a fragment of it: a token straddling the quoting limit is already a mark by then.
  return Error::Make<PlatformStatusError>(
      r.status, base::Redact(base::TrimSpace(r.body), {c.Token}));
}

bool Success(long status) { return status >= 200 && status <= 299; }

// A report whose answer is ignored unless it is not a 2xx.
base::Status Report(const base::Context& ctx, const Client& c, const std::string& path,
                    const std::string& body) {
  // Used by Complete and Fail; the body of a 2xx is dropped. A 3xx counts as a refusal because
  // CommonOptions turns redirects off.
  auto r = Exchange(ctx, c, path, body);
  if (!r) return base::Fail(r.error());
  if (!Success(r->status)) return base::Fail(PlatformError(*r, c));
  return {};
}

// Builds {"supported_types":[...]} in the order of kSupportedTypes, as compact JSON.
std::string ClaimBody() {
  base::json::Value types = base::json::Value::array();
  for (std::string_view t : kSupportedTypes) types.push_back(std::string(t));
  base::json::Value body = base::json::Value::object();
  body["supported_types"] = std::move(types);
  return base::json::Compact(body);
}

}  // namespace

std::string PlatformStatusError::Message() const {
  // The body is cut by curl::Excerpt only here, when the text is made; Body() still returns all
  // that was stored.
  if (body_.empty()) return fmt::format("platform operation returned {}", status_);
  return fmt::format("platform operation returned {}: {}", status_, curl::Excerpt(body_));
}

std::string UploadStatusError::Message() const {
  // An empty code, e.g. from a non-XML answer, drops the parenthesis.
  if (code_.empty()) return fmt::format("upload screenshot returned {}", status_);
  return fmt::format("upload screenshot returned {} (storage code {})", status_, code_);
}

base::Duration RetryAfter(std::string_view value) {
  value = base::TrimSpace(value);
  // Only the delta-seconds form is read; an HTTP date, a sign, a dot or any other character gives
  // the default wait.
  if (value.empty()) return kDefaultClaimWait;
  // Counting stops just past the longest wait: any longer number, however
  // many digits, waits that long.
  constexpr std::int64_t kCap =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxClaimWait).count();
  std::int64_t seconds = 0;
  for (char ch : value) {
    if (ch < '0' || ch > '9') return kDefaultClaimWait;
    // Clamping to kCap + 1 after every digit keeps `seconds` from overflowing. With the one-hour
    // cap kCap is 3600, so "9223372036" climbs to 3601, stays there, and the final min gives one
    // hour. Leading zeros add nothing: "0030" is 30 s.
    seconds = std::min(seconds * 10 + (ch - '0'), kCap + 1);
  }
  // Zero, all zeros included, falls back to the default wait rather than asking for an immediate
  // retry.
  if (seconds < 1) return kDefaultClaimWait;
  return std::min<base::Duration>(std::chrono::seconds(seconds), kMaxClaimWait);
}

std::string CommandPath(std::string_view id, std::string_view action) {
  // EscapePathSegment keeps a "/" in the id from adding a segment, and keeps "." or ".." from
  // acting as dot segments.
  return std::string(kCommandsPath) + platform::EscapePathSegment(id) + "/" + std::string(action);
}

// Upper-cases the first letter and each letter after a "-", lower-cases every other letter, and
// passes other bytes unchanged; e.g. "x-AMZ-acl" gives "X-Amz-Acl".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    upper = ch == '-';
  }
  return out;
}

std::string StorageErrorCode(std::string_view body) {
  pugi::xml_document doc;
  // A parse failure or an empty body gives "".
  if (!doc.load_buffer(body.data(), body.size())) return "";
  pugi::xml_node root = doc.document_element();
  if (!root) return "";
  // Only a `Code` child of the root counts; a root without one gives "".
  return root.child("Code").text().get();
}

// Every trailing slash is removed, so a base ending in "//" loses both and the paths can be
// appended with their own leading slash.
Client NewClient(std::string base_url, std::string device_id, std::string token,
                 base::Duration timeout) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  Client c;
  c.BaseURL = std::move(base_url);
  c.DeviceID = std::move(device_id);
  c.Token = std::move(token);
  c.Timeout = timeout;
  return c;
}

ClaimResult Client::Claim(const base::Context& ctx) {
  ClaimResult out;
  // The default wait is set first, so a transport failure, which has no Retry-After, still returns
  // 10 s.
  out.wait = kDefaultClaimWait;
  auto r = Exchange(ctx, *this, std::string(kCommandsPath) + "claim", ClaimBody());
  if (!r) {
    out.error = r.error();
    return out;
  }
  // The wait is taken before the status is judged, so refusals and decode failures honour
  // Retry-After too.
  out.wait = RetryAfter(r->retry_after);
  // 204 means no command; the body is not read.
  if (r->status == 204) return out;
  if (!Success(r->status)) {
    out.error = PlatformError(*r, *this);
    return out;
  }
  auto command = DecodeCommand(r->body);
  if (!command) {
    out.error = command.error().Wrap("decode platform operation");
    return out;
  }
  // The injected clock is used when set, so expiries can be checked against a fixed time.
  const base::Time now = Now ? Now() : std::chrono::system_clock::now();
  if (auto valid = command->Validate(now); !valid) {
    out.error = valid.error();
    return out;
  }
  out.command = std::move(*command);
  return out;
}

base::Status Client::Complete(const base::Context& ctx, const std::string& id,
                              const base::json::Value& result) {
  return Report(ctx, *this, CommandPath(id, "complete"), base::json::Compact(result));
}

base::Status Client::Fail(const base::Context& ctx, const std::string& id,
                          const Failure& failure) {
  return Report(ctx, *this, CommandPath(id, "failure"), base::json::Compact(FailureToJSON(failure)));
}

base::Status Client::Put(const base::Context& ctx, const remoteops::Upload& upload,
                         std::string_view png) {
  // Every refusal of the descriptor gives the same text, naming neither header nor value.
  const auto invalid = [] {
    return base::Fail(Error::New("upload screenshot: invalid screenshot upload descriptor"));
  };
  curl::Easy easy;
  curl::Headers headers;
  if (easy.h == nullptr) return base::Fail(Error::New("upload screenshot: out of memory"));
  bool has_expect = false;
  bool has_accept = false;
  bool built = true;
  // A later spelling of the same name replaces an earlier one: one value each.
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : upload.Headers) {
    // A header that ValidUploadHeader rejects ends the call before any request is made.
    if (!ValidUploadHeader(name, value)) return invalid();
    // Because names are canonicalised first, "content-type" and "Content-Type" collapse to one
    // entry and the later one wins.
    canonical[CanonicalHeaderName(name)] = value;
  }
  // The map orders headers by canonical name, so they go out sorted. An empty value is written as
  // "Name;", libcurl's form for a header with no value.
  for (const auto& [name, value] : canonical) {
    has_expect = has_expect || name == "Expect";
    has_accept = has_accept || name == "Accept";
    built = built && headers.Add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Nothing of ours: no 100-continue wait and no default Accept.
  if (!has_expect) built = built && headers.Add("Expect:");
  // "Accept:" with nothing after the colon removes libcurl's own Accept header instead of sending
  // one.
  if (!has_accept) built = built && headers.Add("Accept:");
  if (!built) return base::Fail(Error::New("upload screenshot: out of memory"));

  // The store's answer is read only for its error Code, so a smaller limit applies than for the
  // platform.
  Answer answer(kMaxStorageAnswerBytes);
  char errbuf[CURL_ERROR_SIZE] = {};
  // `body` must stay alive through Run, since CURLOPT_READDATA points at it.
  Body body{png, 0};
  CURL* h = easy.h;
  // INFILESIZE gives libcurl the length to send as Content-Length instead of a chunked upload.
  const bool set =
      CommonOptions(h, upload.URL, answer, errbuf, Timeout) &&
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_READDATA, &body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(png.size())) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK;
  if (!set) return base::Fail(Error::New("upload screenshot: unsupported client option"));

  // Each text of the store is redacted once, here, and the code cut after.
  const base::Redactor redact = UploadRedactor({upload});
  // The same redactor cleans both libcurl's error text and the storage code, covering the URL, its
  // query values and the header values.
  auto r = Run(ctx, h, answer, errbuf, redact);
  if (!r) return base::Fail(r.error().Wrap("upload screenshot"));
  if (Success(r->status)) return {};
  // Redacting before Excerpt means a secret straddling the 512-byte cut is gone before the cut can
  // leave a fragment of it.
  return base::Fail(Error::Make<UploadStatusError>(
      r->status, std::string(curl::Excerpt(redact(StorageErrorCode(r->body))))));
}

namespace {

// `s` with each "%XX" replaced by its byte; a "%" without two hexadecimal
// digits stays as it is.
std::string PercentDecoded(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // `i + 2 < size` makes sure both digits exist: "a%2" keeps its "%2", while "%2B" becomes "+".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]);
      const int lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Any byte may result, NUL included.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

base::Redactor UploadRedactor(std::initializer_list<std::reference_wrapper<const Upload>> uploads) {
  std::vector<std::string> secrets;
  // Each piece as written, decoded, and as a JSON string's text.
  const auto add = [&secrets](std::string_view piece) {
    // Empty pieces, e.g. the password of a URL without one, add nothing.
    if (piece.empty()) return;
    for (std::string form : {std::string(piece), PercentDecoded(piece)}) {
      const std::string quoted = base::json::Quote(form);
      secrets.push_back(quoted.substr(1, quoted.size() - 2));
      secrets.push_back(std::move(form));
    }
  };
  for (const Upload& upload : uploads) {
    const std::string_view url = upload.URL;
    // The whole URL goes in first, then its path from the first "/" after "://" onward, so a quote
    // of only the path and query is also caught.
    add(url);
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
      if (const auto path = url.find('/', scheme + 3); path != std::string_view::npos) {
        add(url.substr(path));
      }
    }
    add(curl::URLPassword(url));
    // The query ends at "#", so a fragment is never part of a value. The value after "=" in each
    // "&"-separated field is added on its own, while a field without "=" adds nothing beyond the
    // whole query.
    if (const auto q = url.find('?'); q != std::string_view::npos) {
      std::string_view query = url.substr(q + 1);
      query = query.substr(0, query.find('#'));
      add(query);
      while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view field = query.substr(0, amp);
        if (const auto eq = field.find('='); eq != std::string_view::npos) {
          add(field.substr(eq + 1));
        }
        // The last field has no "&", so the loop ends by emptying `query`.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      }
    }
    // Only header values are added, so names such as X-Amz-Security-Token stay readable.
    for (const auto& [name, value] : upload.Headers) add(value);
  }
  return base::Redactor(std::span<const std::string>(secrets));
}

std::string RedactUpload(std::string_view text, const Upload& upload) {
  // A new redactor is built on every call.
  return UploadRedactor({upload})(text);
}

}  // namespace pylar::remoteops
