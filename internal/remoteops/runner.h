// The remote-operations runner: the agent's one worker for remote
// operations. It claims commands through an OperationClient, hands each to
// the component that executes it and reports completion or failure. A
// capture stays in the Store from the moment it is taken until the
// platform has acknowledged its completion, and every step resumes a
// pending capture before it claims anything new. A capture that has ended
// is remembered in the Store: a copy of its command claimed later is
// answered with the report it had (or dropped), never run again. An upload
// or a completion refused for good (a 4xx other than 408 and 429) ends the
// capture at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/remoteops/command.h"
#include "internal/remoteops/handlers.h"
#include "internal/remoteops/operation_client.h"
#include "internal/remoteops/store.h"

namespace pylar::remoteops {

// What one step asks of the loop: how long to wait before the next one,
// and the error that ended it, if any.
struct StepResult {
  base::Duration wait{};
  std::optional<base::Error> error;
};

// A plain record that start-up fills in; Run is its only task. The
// components it holds are called from that task only.
class Runner {
 public:
  std::shared_ptr<OperationClient> Client;
  std::shared_ptr<remoteops::Capturer> Capturer;  // always set by start-up
  std::shared_ptr<CameraCapturer> Camera;         // absent without a camera
  remoteops::Store Store;
  base::Logger Log;
  base::Duration Interval = std::chrono::seconds(10);
  std::shared_ptr<ConfigurationHandler> Configuration;  // may be absent
  std::shared_ptr<SystemActionHandler> SystemActions;   // may be absent

  // Seams for tests; empty means the system clock and a uniform random
  // draw from [0, n].
  std::function<base::Time()> Now;
  std::function<std::int64_t(std::int64_t n)> Random;

  // Restores the stored configuration once, then runs one step at once and
  // further steps after jittered waits until the context ends.
  void Run(const base::Context& ctx);

  // One step: resume the pending capture, or claim and execute a command.
  StepResult Step(const base::Context& ctx);

 private:
  // Resumes `p`; the error never quotes its upload URL.
  StepResult Resume(const base::Context& ctx, Pending p);
  StepResult ResumeCapture(const base::Context& ctx, Pending& p);
  StepResult Handle(const base::Context& ctx, const std::string& kind, const Command& command,
                    base::Duration wait);
  StepResult TakeCapture(const base::Context& ctx, const Command& command, base::Duration wait);
  // Fails a capture whose upload was refused for good, and clears it.
  StepResult EndRefusedUpload(const base::Context& ctx, Pending& p, const base::Error& e);
  // Keeps the end of a capture in the store. That record is only a memory
  // of answers given: a write that fails is logged, and the capture goes
  // all the same, so that it never holds up the commands after it.
  void Remember(const Finished& f);
  // The stored end of `id`, if it has one (none when it cannot be read).
  std::optional<Finished> FinishedEntry(const std::string& id);
  // Answers a copy of a finished command with its stored report, or drops it.
  StepResult Answer(const base::Context& ctx, const Finished& f, base::Duration wait);
  base::Time Clock() const;

  // The PNG of the pending capture, by command id, once it has been read.
  std::optional<std::pair<std::string, std::string>> png_;
};

// The longest sleep between two steps, whatever the platform or the
// configuration asks for.
inline constexpr base::Duration kMaxWait = std::chrono::hours(1);

// The sleep for a wait of d: within ±20 % of d (d − d/5 + r, r drawn from
// [0, 2·(d/5)] by `random`) and at most kMaxWait; a wait of zero or less
// sleeps 1 s.
base::Duration Jitter(base::Duration d, const std::function<std::int64_t(std::int64_t)>& random);

// The completion body of a capture: captured_at (UTC), display, width,
// height, size_bytes, sha256 and camera_id (left out when empty).
base::json::Value CompletionJSON(std::string_view png, std::int64_t display, std::int64_t width,
                                 std::int64_t height, base::Time captured_at,
                                 std::string_view camera_id);

// Builds the completion of a capture and reports it with Complete.
base::Status ExecuteCompletion(const base::Context& ctx, OperationClient& client,
                               const std::string& id, std::string_view png, std::int64_t display,
                               std::int64_t width, std::int64_t height, base::Time captured_at,
                               std::string_view camera_id);

}  // namespace pylar::remoteops
