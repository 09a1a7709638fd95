#include "internal/privileged/client.h"

#include <curl/curl.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace pylar::privileged {
namespace {

using base::Errorf;
using base::Fail;

constexpr const char* kURL = "http://unix/v1/actions";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Answer {
  std::string body;
  bool full = false;
};

std::size_t OnData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  const std::size_t len = size * n;
  const std::size_t room = kMaxAnswerBytes - a->body.size();
  if (len <= room) {
    a->body.append(data, len);
    return len;
  }
  a->body.append(data, room);
  a->full = true;
  return 0;  // stops the transfer; what was read is judged
}

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct Multi {
  CURLM* m = curl_multi_init();
  ~Multi() {
    if (m != nullptr) curl_multi_cleanup(m);
  }
};

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  bool Add(const char* line) {
    curl_slist* next = curl_slist_append(list, line);
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

base::Error PostError(std::string_view reason) { return Errorf("post {}: {}", kURL, reason); }

}  // namespace

Client::Client(std::string socket, base::Duration timeout)
    : socket_(std::move(socket)), timeout_(timeout) {
  GlobalInit();
}

std::shared_ptr<Client> NewClient(std::string socket) {
  return std::make_shared<Client>(std::move(socket), kTimeout);
}

base::Result<Result> Client::Send(const base::Context& ctx, const Request& request) const {
  const std::string body = EncodeRequest(request);
  Easy easy;
  Multi multi;
  Headers headers;
  if (easy.h == nullptr || multi.m == nullptr || !headers.Add("Content-Type: application/json") ||
      !headers.Add("Expect:")) {
    return Fail(base::Error::New("build helper request: out of memory"));
  }
  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  const long timeout_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count());
  CURL* h = easy.h;
  const bool set =
      curl_easy_setopt(h, CURLOPT_URL, kURL) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      // One connection per request: concurrent callers never wait for each other.
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  if (!set) return Fail(base::Error::New("build helper request: unsupported client option"));
  if (curl_multi_add_handle(multi.m, h) != CURLM_OK) {
    return Fail(base::Error::New("build helper request: cannot start transfer"));
  }
  // The context's end wakes the poll at once.
  CURLM* m = multi.m;
  base::DoneHook hook = ctx.OnDone([m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  std::optional<base::Error> failure;
  for (bool finished = false; !finished;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      failure = PostError(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) {
      failure = ctx.Err().value_or(base::Canceled()).Wrap(fmt::format("post {}", kURL));
      break;
    }
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      failure = PostError(curl_multi_strerror(mc));
      break;
    }
  }
  hook.Reset();
  curl_multi_remove_handle(m, h);
  if (failure) return Fail(*failure);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool body_cut = status > 0 && result == CURLE_WRITE_ERROR && answer.full;
  if (result != CURLE_OK && !body_cut) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return Fail(base::Error::WithCause(
          fmt::format("post {}: {} (helper gave no answer within {})", kURL,
                      base::DeadlineExceeded().Message(), base::FormatDuration(timeout_)),
          base::DeadlineExceeded()));
    }
    if (result == CURLE_COULDNT_CONNECT) {
      long os_errno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) {
        return Fail(base::FromErrno(static_cast<int>(os_errno),
                                    fmt::format("connect unix {}", socket_)));
      }
    }
    return Fail(PostError(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
  }

  if (status >= 200 && status <= 299) {
    auto decoded = DecodeResult(answer.body);
    if (!decoded) return Fail(decoded.error().Wrap("decode helper response"));
    return decoded;
  }
  auto refusal = DecodeErrorResponse(answer.body);
  if (!refusal || refusal->Code.empty()) {
    return Fail(base::Error::Make<RemoteError>("ACTION_FAILED",
                                               fmt::format("helper returned HTTP {}", status)));
  }
  return Fail(base::Error::Make<RemoteError>(std::move(refusal->Code), std::move(refusal->Message)));
}

base::Result<Result> Client::Execute(const base::Context& ctx, std::string operation_id,
                                     privileged::Action action) const {
  return Send(ctx, Request{.OperationID = std::move(operation_id), .Action = std::move(action)});
}

base::Status Client::ResetCamera(const base::Context& ctx, std::string operation_id,
                                 std::string device) const {
  auto r = Send(ctx, Request{.OperationID = std::move(operation_id),
                             .Action = std::string(kActionCameraReset),
                             .Device = std::move(device)});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace pylar::privileged
