#include "cmd/pylar-modes/agent_client.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "internal/base/quote.h"

namespace pylar::modes {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where an answer is collected. An answer past the limit ends the transfer
// at once (curl takes a short count as a write error), so at most the limit
// plus one read is ever held.
struct answerSink {
  agentAnswer* answer;
  bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<answerSink*>(user);
  const std::size_t len = size * n;
  if (sink->answer->Body.size() + len > kMaxAgentAnswerBytes) {
    sink->tooLarge = true;
    return 0;
  }
  sink->answer->Body.append(data, len);
  return len;
}

bool headerIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// Keeps the code and reason of the last status line ("HTTP/1.1 404 Not
// Found"), so that an interim 100 Continue is replaced by the final one. A
// declared length above the limit ends the transfer before its body.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<answerSink*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    line = base::TrimSpace(line);
    const std::size_t blank = line.find(' ');
    sink->answer->StatusLine =
        blank == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(blank)));
  } else if (headerIs(line, "content-length")) {
    const std::string_view value = base::TrimSpace(line.substr(line.find(':') + 1));
    unsigned long long length = 0;
    const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), length);
    if ((err == std::errc() && length > kMaxAgentAnswerBytes) || err == std::errc::result_out_of_range) {
      sink->tooLarge = true;
      return 0;
    }
  }
  return size * n;
}

struct easyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct listDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

agentClient::agentClient(std::string base, std::string token, base::Duration limit)
    : base_(std::move(base)), token_(std::move(token)), limit_(limit) {
  globalInit();
}

base::Result<agentAnswer> agentClient::Do(const agentRequest& req) const {
  const std::string url = base_ + std::string(req.Path);
  const bool post = req.Method == "POST";
  // Go's url.Error shape: 'Get "http://host/path": reason'.
  auto fail = [&](std::string_view reason) {
    return base::Fail(
        base::Errorf("{} {}: {}", post ? "Post" : "Get", base::Quote(url), reason));
  };
  std::unique_ptr<CURL, easyDeleter> h(curl_easy_init());
  if (!h) return fail("cannot create a request");

  std::unique_ptr<curl_slist, listDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  if (!req.ContentType.empty()) add_header("Content-Type: " + std::string(req.ContentType));
  if (req.WithToken && !token_.empty()) add_header("X-Pylar-Control-Token: " + token_);
  // No 100-continue round trip for our small bodies.
  add_header("Expect:");

  agentAnswer answer;
  answerSink sink{&answer};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long limit_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count());
  CURL* c = h.get();
  bool set = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit_ms) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK;
  if (set && post) {
    set = curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(req.Body.size())) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, std::string(req.Body).c_str()) == CURLE_OK;
  }
  if (!set) return fail("cannot build the request");
  const CURLcode rc = curl_easy_perform(c);
  if (sink.tooLarge) return fail(kAnswerTooLarge);
  if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.Code);
  if (answer.StatusLine.empty()) answer.StatusLine = std::to_string(answer.Code);
  return answer;
}

}  // namespace pylar::modes
