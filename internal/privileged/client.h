// The agent's client of the privileged helper: one POST of an action to
// "/v1/actions" over the helper's Unix-domain socket.
//
// Every connection goes to the socket, whatever host the URL names (the URL
// carries the placeholder host "unix"). The client never retries; each
// caller decides.
//
// Whoever can create the socket file could pose as the helper, so the
// peer's credentials (SO_PEERCRED) are checked once connected and before
// anything is sent: only a socket served by root, or by the owner the client
// was given, is the helper. Any other peer gets nothing and the caller the
// error "connect unix <path>: the socket is served by uid <n>, not by root";
// the refusal is logged once, not at every call, until a real helper
// answers again.
//
// Errors:
//   - the helper's refusal (a status outside 200..299) is a RemoteError;
//   - the client's own time limit and the caller's context give errors whose
//     chain holds base::DeadlineExceeded() or base::Canceled();
//   - a missing socket or a refused connection: "connect unix <path>: <errno
//     text>"; an undecodable success answer: "decode helper response: ...".
//
// Thread-safety: any number of requests may run at once, each on its own
// connection; the only shared state is the note of the last refusal logged.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/privileged/types.h"

namespace pylar::privileged {

// Where start-up finds the helper.
inline constexpr const char* kSocketPath = "/run/pylar-privileged/helper.sock";
inline constexpr base::Duration kTimeout = std::chrono::seconds(15);
// Answers beyond this many bytes are cut off before they are decoded.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

class Client {
 public:
  // Use NewClient; `timeout` bounds one whole exchange. A socket served by
  // root is always accepted, one served by `owner` as well when it is set.
  Client(std::string socket, base::Duration timeout, std::optional<uid_t> owner = std::nullopt,
         base::Logger log = {});

  const std::string& Socket() const { return socket_; }
  base::Duration Timeout() const { return timeout_; }
  const std::optional<uid_t>& Owner() const { return owner_; }

  // One request; the answer decoded on success.
  base::Result<privileged::Result> Send(const base::Context& ctx, const Request& request) const;
  // One request without a device.
  base::Result<privileged::Result> Execute(const base::Context& ctx, std::string operation_id,
                                           privileged::Action action) const;
  // One camera_reset request with the device path; the answer is dropped.
  base::Status ResetCamera(const base::Context& ctx, std::string operation_id,
                           std::string device) const;

 private:
  // Whether a peer of uid `uid` may be sent a request.
  bool Trusted(uid_t uid) const;
  // Logs `refusal` unless the same peer's refusal was the last one logged.
  void NoteRefusal(std::int64_t peer, const base::Error& refusal) const;

  const std::string socket_;
  const base::Duration timeout_;
  const std::optional<uid_t> owner_;
  const base::Logger log_;
  // The uid of the last refused peer that was logged, kNoRefusal after an
  // accepted one.
  static constexpr std::int64_t kNoRefusal = -1;
  mutable std::atomic<std::int64_t> logged_refusal_{kNoRefusal};
};

// A client of the helper at `socket` with the 15-second limit that accepts
// only a socket served by root; refusals go to `log`.
std::shared_ptr<Client> NewClient(std::string socket, base::Logger log = {});

}  // namespace pylar::privileged
