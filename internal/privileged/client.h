// The agent's client of the privileged helper: one POST of an action to
// "/v1/actions" over the helper's Unix-domain socket.
//
// Every connection goes to the socket, whatever host the URL names (the URL
// carries the placeholder host "unix"). The client never retries; each
// caller decides.
//
// Errors:
//   - the helper's refusal (a status outside 200..299) is a RemoteError;
//   - the client's own time limit and the caller's context give errors whose
//     chain holds base::DeadlineExceeded() or base::Canceled();
//   - a missing socket or a refused connection: "connect unix <path>: <errno
//     text>"; an undecodable success answer: "decode helper response: ...".
//
// Thread-safety: the client holds no mutable state; any number of requests
// may run at once, each on its own connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/privileged/types.h"

namespace pylar::privileged {

// Where start-up finds the helper.
inline constexpr const char* kSocketPath = "/run/pylar-privileged/helper.sock";
inline constexpr base::Duration kTimeout = std::chrono::seconds(15);
// Answers beyond this many bytes are cut off before they are decoded.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

class Client {
 public:
  // Use NewClient; `timeout` bounds one whole exchange.
  Client(std::string socket, base::Duration timeout);

  const std::string& Socket() const { return socket_; }
  base::Duration Timeout() const { return timeout_; }

  // One request; the answer decoded on success.
  base::Result<privileged::Result> Send(const base::Context& ctx, const Request& request) const;
  // One request without a device.
  base::Result<privileged::Result> Execute(const base::Context& ctx, std::string operation_id,
                                           privileged::Action action) const;
  // One camera_reset request with the device path; the answer is dropped.
  base::Status ResetCamera(const base::Context& ctx, std::string operation_id,
                           std::string device) const;

 private:
  const std::string socket_;
  const base::Duration timeout_;
};

// A client of the helper at `socket` with the 15-second limit.
std::shared_ptr<Client> NewClient(std::string socket);

}  // namespace pylar::privileged
