/*
 * Wraps libcurl for the agent's clients. Handle owners run global initialisation once and clean up
 * when destroyed, and a write callback keeps only a bounded prefix of an answer's body. Perform
 * drives one easy handle on a multi handle until it finishes or a context ends. Around these sit
 * string helpers for error texts, excerpts and URL passwords, and origin parsing that
 * RedirectTarget uses to decide whether a Location may be followed.
 */
#include "internal/platform/curl_request.h"

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace pylar::platform::curl {
namespace {

// libcurl's write callback, where size*n is the chunk length. Any return other than len makes
// libcurl end the transfer with CURLE_WRITE_ERROR. Since nothing past limit is ever appended, room
// cannot underflow. For example, with limit 512, 500 bytes kept and a 20-byte chunk, room is 12:
// those 12 bytes are appended, full is set and 0 is returned.
std::size_t OnBodyData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<BoundedBody*>(user);
  const std::size_t len = size * n;
  const std::size_t room = b->limit - b->data.size();
  if (len <= room) {
    b->data.append(data, len);
    return len;
  }
  b->data.append(data, room);
  b->full = true;
  return 0;  // stops the transfer; the status is already known
}

}  // namespace

bool ReadBodyInto(CURL* h, BoundedBody& body) {
  return curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBodyData) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
}

void GlobalInit() {
  static std::once_flag once;
  // call_once runs curl_global_init only once, even when handles are first built on several
  // threads at the same moment.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy::Easy() {
  GlobalInit();
  h = curl_easy_init();
}

Easy::~Easy() {
  if (h != nullptr) curl_easy_cleanup(h);
}

Multi::Multi() {
  GlobalInit();
  m = curl_multi_init();
}

Multi::~Multi() {
  if (m != nullptr) curl_multi_cleanup(m);
}

bool Headers::Add(const std::string& line) {
  // On failure curl_slist_append returns null and leaves the old list as it was, so list keeps
  // owning it and the destructor still frees it.
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  // The view is given length 3 so that it holds the NUL byte; a plain C string would end before
  // it.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

base::Result<CURLcode> Perform(const base::Context& ctx, CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return base::Fail(base::Error::New("cannot start transfer"));
  }
  // The context's end wakes the poll at once instead of at its next tick.
  base::DoneHook hook = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  // result holds the easy handle's completion code and failure holds any reason to stop early; the
  // loop ends as soon as either is set.
  std::optional<CURLcode> result;
  std::optional<base::Error> failure;
  while (!result) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      failure = base::Error::New(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    // This drains every queued message. Messages for other easy handles on the same multi are
    // consumed here without effect.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    if (result) break;
    if (ctx.Done()) {
      failure = ctx.Err().value_or(base::Canceled());
      break;
    }
    // Waits up to 1000 ms for socket activity, or until the hook's wakeup arrives.
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      failure = base::Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  // The hook is dropped first, so a context that ends after this call can no longer wake the
  // multi.
  hook.Reset();
  curl_multi_remove_handle(multi, easy);
  if (failure) return base::Fail(*failure);
  return *result;
}

std::string_view Excerpt(std::string_view body) {
  if (body.size() <= kMaxQuotedBytes) return body;
  std::size_t cut = kMaxQuotedBytes;
  // Back to the first byte of the character at the cut.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return body.substr(0, cut);
}

std::string_view URLPassword(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string_view::npos ? std::string_view::npos : end);
  if (at == std::string_view::npos || at < start) return {};
  auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon >= at) return {};
  return url.substr(colon + 1, at - colon - 1);
}

std::string TransferError(CURLcode code, const char* errbuf) {
  return errbuf != nullptr && errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
}

std::optional<Origin> OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags) {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK || out == nullptr) {
      return std::string();
    }
    std::string s(out);
    curl_free(out);
    return s;
  };
  return Origin{base::ToLower(part(CURLUPART_SCHEME, 0)), base::ToLower(part(CURLUPART_HOST, 0)),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

base::Result<Origin> RedirectTarget(const Origin& from, const std::string& to,
                                    std::string_view allowed) {
  auto next = OriginOf(to);
  if (!next) return base::Fail(base::Error::New("invalid redirect address"));
  if (*next == from) return *next;
  // A different origin passes only when a comma-separated entry of allowed, trimmed and
  // lowercased, equals the new scheme; the host is not checked. For example, " HTTPS,http" lets an
  // https target through on its first entry.
  while (!allowed.empty()) {
    const auto comma = allowed.find(',');
    if (base::ToLower(base::TrimSpace(allowed.substr(0, comma))) == next->scheme) return *next;
    if (comma == std::string_view::npos) break;
    allowed.remove_prefix(comma + 1);
  }
  return base::Fail(base::Errorf("redirect to scheme {} refused", base::Quote(next->scheme)));
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace pylar::platform::curl
