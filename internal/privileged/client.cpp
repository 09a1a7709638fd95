/*
 * Sends one JSON action to the privileged helper over its Unix socket, using libcurl through
 * curl::Perform. A PeerCheck on Send's stack links two callbacks. NoteSocket records the socket
 * when libcurl creates it, and CheckPeer reads that socket's peer uid once it is connected and
 * aborts the transfer unless Client::Trusted accepts the uid. After the transfer, Send checks for
 * a peer refusal first, then libcurl's result code, and only then the HTTP status. It decodes a
 * 2xx answer as a Result and any other answer as a RemoteError. Execute and ResetCamera only build
 * the Request for Send.
 */
#include "internal/privileged/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/curl_request.h"

namespace pylar::privileged {
namespace {

namespace curl = platform::curl;
using base::Errorf;
using base::Fail;

// The host "unix" is never resolved, because CURLOPT_UNIX_SOCKET_PATH sends the connection to the
// socket file.
constexpr const char* kURL = "http://unix/v1/actions";

base::Error PostError(std::string_view reason) { return Errorf("post {}: {}", kURL, reason); }

// The refused peer whose credentials could not be read.
constexpr std::int64_t kUnreadablePeer = -2;

// What the peer check of one exchange saw. libcurl hands the socket over
// before connecting it; the check runs once it is connected, before the
// request goes out.
struct PeerCheck {
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::function<bool(uid_t)> trusted;
  // Set when the peer was refused: its uid, or kUnreadablePeer.
  std::optional<std::int64_t> refused_uid{};
  // EBADF when NoteSocket never saw a socket; otherwise the errno left by getsockopt.
  int cred_errno = 0;
  // Set only when CheckPeer let the request go out; Send uses it to reset the refusal note.
  bool accepted = false;
};

// libcurl calls this after it creates the socket and before it connects; returning CURL_SOCKOPT_OK
// lets the connection go ahead.
int NoteSocket(void* data, curl_socket_t fd, curlsocktype) {
  static_cast<PeerCheck*>(data)->fd = fd;
  return CURL_SOCKOPT_OK;
}

// libcurl runs this once the connection is up and before the request is sent, so an aborted check
// means no request bytes reach the peer. The abort also makes the transfer end in an error, which
// Send reads through refused_uid.
int CheckPeer(void* data, char*, char*, int, int) {
  auto& check = *static_cast<PeerCheck*>(data);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (check.fd == CURL_SOCKET_BAD ||
      ::getsockopt(check.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    check.cred_errno = check.fd == CURL_SOCKET_BAD ? EBADF : errno;
    check.refused_uid = kUnreadablePeer;
    return CURL_PREREQFUNC_ABORT;
  }
  if (check.trusted(cred.uid)) {
    check.accepted = true;
    return CURL_PREREQFUNC_OK;
  }
  check.refused_uid = cred.uid;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

// libcurl's global setup has to happen before any easy or multi handle is created in Send.
Client::Client(std::string socket, base::Duration timeout, std::optional<uid_t> owner,
               base::Logger log)
    : socket_(std::move(socket)), timeout_(timeout), owner_(owner), log_(std::move(log)) {
  curl::GlobalInit();
}

// With no owner, only a socket served by root passes Trusted.
std::shared_ptr<Client> NewClient(std::string socket, base::Logger log) {
  return std::make_shared<Client>(std::move(socket), kTimeout, std::nullopt, std::move(log));
}

// Root is always trusted; the owner only when one is set. With owner 1000, uids 0 and 1000 pass
// and 1001 is refused.
bool Client::Trusted(uid_t uid) const { return uid == 0 || (owner_ && uid == *owner_); }

void Client::NoteRefusal(std::int64_t peer, const base::Error& refusal) const {
  // exchange stores this peer and returns the one logged before. Refusals by uid 1001, then 1001,
  // then 1002 log the first and the third; an accepted exchange in between resets the note, so
  // 1001 would be logged again.
  if (logged_refusal_.exchange(peer) == peer) return;
  log_.Warn("privileged helper socket refused: not served by the helper's owner",
            {{"socket", socket_}, {"error", refusal}});
}

base::Result<Result> Client::Send(const base::Context& ctx, const Request& request) const {
  // CURLOPT_POSTFIELDS does not copy the data, so body has to outlive the transfer, which ends
  // inside this method.
  const std::string body = EncodeRequest(request);
  curl::Easy easy;
  curl::Multi multi;
  curl::Headers headers;
  // An empty "Expect:" header stops libcurl from adding "Expect: 100-continue" to the POST.
  if (easy.h == nullptr || multi.m == nullptr || !headers.Add("Content-Type: application/json") ||
      !headers.Add("Expect:")) {
    return Fail(base::Error::New("build helper request: out of memory"));
  }
  curl::BoundedBody answer(kMaxAnswerBytes);
  char errbuf[CURL_ERROR_SIZE] = {};
  // Truncates to whole milliseconds, so the 15-second kTimeout becomes 15000.
  const long timeout_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count());
  CURL* h = easy.h;
  // check lives on this stack frame and libcurl holds a pointer to it, so it must not outlive
  // Perform, and it does not.
  PeerCheck check{.trusted = [this](uid_t uid) { return Trusted(uid); }};
  const bool set =
      curl_easy_setopt(h, CURLOPT_URL, kURL) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
      curl::ReadBodyInto(h, answer) &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      // One connection per request: concurrent callers never wait for each other.
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, NoteSocket) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &check) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, CheckPeer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &check) == CURLE_OK;
  if (!set) return Fail(base::Error::New("build helper request: unsupported client option"));
  auto performed = curl::Perform(ctx, multi.m, h);
  if (!performed) {
    // When the caller's context has ended, Wrap keeps the error chain, so DeadlineExceeded or
    // Canceled can still be found. Any other Perform failure is reduced to its text.
    if (ctx.Done()) return Fail(performed.error().Wrap(fmt::format("post {}", kURL)));
    return Fail(PostError(performed.error().Message()));
  }
  const CURLcode result = *performed;
  // A refused peer is reported before the result code is looked at, since the abort made that code
  // an error too.
  if (check.refused_uid) {
    const std::int64_t peer = *check.refused_uid;
    // An owner of 0, or no owner, is shown as plain "root"; owner 1000 reads "root or uid 1000".
    const std::string owners =
        owner_ && *owner_ != 0 ? fmt::format("root or uid {}", *owner_) : std::string("root");
    base::Error refusal =
        peer == kUnreadablePeer
            ? base::FromErrno(check.cred_errno,
                              fmt::format("connect unix {}: read peer credentials", socket_))
            : Errorf("connect unix {}: the socket is served by uid {}, not by {}", socket_, peer,
                     owners);
    NoteRefusal(peer, refusal);
    return Fail(std::move(refusal));
  }
  if (check.accepted) logged_refusal_.store(kNoRefusal);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A status arrived, but the answer overflowed kMaxAnswerBytes. This is treated as success and
  // the first kMaxAnswerBytes bytes are decoded.
  const bool body_cut = status > 0 && result == CURLE_WRITE_ERROR && answer.full;
  if (result != CURLE_OK && !body_cut) {
    // Builds the error with DeadlineExceeded as its cause, so callers that search the chain see
    // the client's own time limit as a deadline.
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return Fail(base::Error::WithCause(
          fmt::format("post {}: {} (helper gave no answer within {})", kURL,
                      base::DeadlineExceeded().Message(), base::FormatDuration(timeout_)),
          base::DeadlineExceeded()));
    }
    if (result == CURLE_COULDNT_CONNECT) {
      long os_errno = 0;
      // A missing socket file or a refused connection leaves the OS errno here, which gives the
      // "connect unix <path>: <errno text>" form.
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) {
        return Fail(base::FromErrno(static_cast<int>(os_errno),
                                    fmt::format("connect unix {}", socket_)));
      }
    }
    // libcurl's detailed error text is preferred over the generic text for the code.
    return Fail(PostError(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
  }

  if (status >= 200 && status <= 299) {
    auto decoded = DecodeResult(answer.data);
    if (!decoded) return Fail(decoded.error().Wrap("decode helper response"));
    return decoded;
  }
  // A non-2xx answer without a decodable error, or with an empty code, becomes ACTION_FAILED. For
  // example, HTTP 500 with an empty body gives "helper returned HTTP 500".
  auto refusal = DecodeErrorResponse(answer.data);
  if (!refusal || refusal->Code.empty()) {
    return Fail(base::Error::Make<RemoteError>("ACTION_FAILED",
                                               fmt::format("helper returned HTTP {}", status)));
  }
  return Fail(base::Error::Make<RemoteError>(std::move(refusal->Code), std::move(refusal->Message)));
}

base::Result<Result> Client::Execute(const base::Context& ctx, std::string operation_id,
                                     privileged::Action action) const {
  // The Request is built without setting Device.
  return Send(ctx, Request{.OperationID = std::move(operation_id), .Action = std::move(action)});
}

base::Status Client::ResetCamera(const base::Context& ctx, std::string operation_id,
                                 std::string device) const {
  // Only the status is kept; a decoded Result is dropped.
  auto r = Send(ctx, Request{.OperationID = std::move(operation_id),
                             .Action = std::string(kActionCameraReset),
                             .Device = std::move(device)});
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace pylar::privileged
