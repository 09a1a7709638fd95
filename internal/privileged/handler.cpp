/*
 * Runs a system-action command through the privileged Client and turns its outcome into a
 * remoteops::Outcome. On success the outcome carries the decoded Result as JSON. On failure it
 * carries a code chosen by the error's kind, with a null result.
 */
#include "internal/privileged/handler.h"

#include <string_view>

namespace pylar::privileged {
namespace {

remoteops::Outcome Failed(std::string code, std::string message) {
  return remoteops::Outcome{.result = nullptr,
                            .failure = remoteops::Failure{.Code = std::move(code),
                                                          .Message = std::move(message)}};
}

// These codes pass through from a helper refusal; any other code, such as BUSY, becomes
// ACTION_FAILED.
bool KnownCode(std::string_view code) {
  return code == "ACTION_FAILED" || code == "ACTION_TIMEOUT" || code == "INVALID_ACTION" ||
         code == "DIAGNOSTICS_FAILED";
}

}  // namespace

remoteops::Outcome Handler::Apply(const base::Context& ctx, const remoteops::Command& command) {
  if (!client_) return Failed("HELPER_UNAVAILABLE", "privileged helper client is unavailable");
  auto r = client_->Execute(ctx, command.ID, command.Parameters.Action);
  if (r) return remoteops::Outcome{.result = ToJSON(*r), .failure = std::nullopt};
  const base::Error& err = r.error();
  if (const auto* remote = err.As<RemoteError>()) {
    return Failed(KnownCode(remote->Code()) ? remote->Code() : "ACTION_FAILED",
                  remote->HelperMessage());
  }
  // This is checked only after RemoteError, so a helper's own ACTION_TIMEOUT keeps the helper's
  // message, while the client's time limit or cancellation reports the error text.
  if (err.Is(base::DeadlineExceeded()) || err.Is(base::Canceled())) {
    return Failed("ACTION_TIMEOUT", err.Message());
  }
  // Everything else lands here, among it connect errors, a refused peer uid and undecodable
  // success answers.
  return Failed("HELPER_UNAVAILABLE", err.Message());
}

}  // namespace pylar::privileged
