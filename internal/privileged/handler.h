// Executes "system-action/v1" remote operations through the privileged
// helper and maps the outcome to the failure codes the platform knows.
#pragma once

#include <memory>

#include "internal/privileged/client.h"
#include "internal/remoteops/handlers.h"

namespace pylar::privileged {

class Handler final : public remoteops::SystemActionHandler {
 public:
  // `client` may be null: every command then fails with HELPER_UNAVAILABLE.
  explicit Handler(std::shared_ptr<const Client> client) : client_(std::move(client)) {}

  // Sends the command's action with the command id as operation id. The
  // helper's Result is the completion body. Failures:
  //   - the helper refused: its code when it is ACTION_FAILED, ACTION_TIMEOUT,
  //     INVALID_ACTION or DIAGNOSTICS_FAILED, otherwise ACTION_FAILED, with
  //     the helper's message;
  //   - the time limit or the context ended: ACTION_TIMEOUT;
  //   - no client, no helper, or an unreadable answer: HELPER_UNAVAILABLE.
  remoteops::Outcome Apply(const base::Context& ctx, const remoteops::Command& command) override;

 private:
  std::shared_ptr<const Client> client_;
};

}  // namespace pylar::privileged
