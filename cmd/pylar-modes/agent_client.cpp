#include "cmd/pylar-modes/agent_client.h"

#include <chrono>

#include "internal/base/quote.h"
#include "internal/platform/curl_request.h"

namespace pylar::modes {
namespace {

namespace curl = platform::curl;

// Keeps the code and reason of the last status line ("HTTP/1.1 404 Not
// Found"), so that an interim 100 Continue is replaced by the final one.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto* status = static_cast<std::string*>(user);
    line = base::TrimSpace(line);
    const std::size_t blank = line.find(' ');
    *status = blank == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(blank)));
  }
  return size * n;
}

}  // namespace

agentClient::agentClient(std::string base, std::string token, base::Duration limit)
    : base_(std::move(base)), token_(std::move(token)), limit_(limit) {
  curl::GlobalInit();
}

base::Result<agentAnswer> agentClient::Do(const agentRequest& req) const {
  const std::string url = base_ + std::string(req.Path);
  const bool post = req.Method == "POST";
  // Go's url.Error shape: 'Get "http://host/path": reason'.
  auto fail = [&](std::string_view reason) {
    return base::Fail(
        base::Errorf("{} {}: {}", post ? "Post" : "Get", base::Quote(url), reason));
  };
  curl::Easy easy;
  if (easy.h == nullptr) return fail("cannot create a request");

  curl::Headers headers;
  bool set = true;
  if (!req.ContentType.empty()) set = headers.Add("Content-Type: " + std::string(req.ContentType));
  if (req.WithToken && !token_.empty()) {
    set = set && headers.Add("X-Pylar-Control-Token: " + token_);
  }
  // No 100-continue round trip for our small bodies.
  set = set && headers.Add("Expect:");

  agentAnswer answer;
  // An answer past the limit ends the transfer at once, so at most the
  // limit plus one read is ever held.
  curl::BoundedBody body(kMaxAgentAnswerBytes);
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long limit_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count());
  CURL* c = easy.h;
  set = set && curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
        curl::ReadBodyInto(c, body) &&
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.StatusLine) == CURLE_OK &&
        // A declared length above the limit ends the transfer before its body.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(kMaxAgentAnswerBytes)) == CURLE_OK &&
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
  if (rc == CURLE_FILESIZE_EXCEEDED || body.full) return fail(kAnswerTooLarge);
  if (rc != CURLE_OK) return fail(curl::TransferError(rc, errbuf));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.Code);
  if (answer.StatusLine.empty()) answer.StatusLine = std::to_string(answer.Code);
  answer.Body = std::move(body.data);
  return answer;
}

}  // namespace pylar::modes
