// The manufacturing test: one guided run at a time on its own task, its
// progress in the status document that pylar-modes draws.
//
// The agent's shutdown cancels a running run and waits for it with a limit
// (Shutdown) before it closes the devices; the run task can still outlive
// that wait, so it holds the manager and every role it uses through shared
// pointers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/wait_group.h"
#include "internal/manufacturingtest/profile.h"
#include "internal/manufacturingtest/roles.h"
#include "internal/manufacturingtest/status.h"
#include "internal/manufacturingtest/status_document.h"

namespace pylar::manufacturingtest {

// The pauses between attempts of the waiting steps; tests shorten them.
struct Periods {
  base::Duration Door = std::chrono::milliseconds(250);
  base::Duration Fans = std::chrono::seconds(1);
  base::Duration Sendings = std::chrono::seconds(1);
  base::Duration Vibration = std::chrono::milliseconds(250);
  base::Duration Light = std::chrono::seconds(1);
  base::Duration Serial = std::chrono::milliseconds(250);
  // How long a finished run waits for the camera's frame task after the
  // outputs are restored; a capture program stuck in the kernel must not
  // hold the run open.
  base::Duration CameraDrain = std::chrono::seconds(5);
};

struct Options {
  std::string ProfilePath;
  std::string StateDir;
  std::shared_ptr<manufacturingtest::MC300> MC300;
  std::shared_ptr<manufacturingtest::RelayBoard> RelayBoard;  // may be absent
  std::vector<std::shared_ptr<Sending>> Sendings;
  std::shared_ptr<manufacturingtest::Camera> Camera;    // may be absent
  std::shared_ptr<manufacturingtest::Carrier> Carrier;  // may be absent
  std::shared_ptr<manufacturingtest::Preflight> Preflight;
  int SendingPowerRelay = 0;
  bool CoilOnCutsSendingPower = false;
  std::vector<int> AudibleRelays;  // not read by the manager
  base::Logger Logger;  // the manager writes no log lines

  // The wall clock of the document's times and of run ids.
  std::function<base::Time()> Now;
  manufacturingtest::Periods Periods;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Fails with "manufacturing test dependencies are incomplete" without a
  // profile path, state directory, MC300 or preflight. Creates the state
  // directory and, when the state file shows an interrupted run, restores
  // the safe outputs on a task of its own.
  static base::Result<std::shared_ptr<Manager>> New(Options opts);

  manufacturingtest::Status Status() const;
  // `ctx` is the parent of the run's context: it must outlive the request.
  // A run task the system refuses fails the start and leaves the document
  // as it was.
  base::Result<manufacturingtest::Status> Start(const base::Context& ctx);
  base::Status Cancel();
  base::Status AssignSerial(const base::Context& ctx, const std::string& serial);

  // Ends when the recovery task of an interrupted run has finished (tests).
  void WaitRecovered();

  // At the agent's stop, before the devices close: cancels a running run,
  // refuses later starts ("manufacturing test is shutting down") and waits
  // up to `limit` for the run task and an interrupted run's recovery to
  // end. False when one of them had not ended by then.
  bool Shutdown(base::Duration limit);

 private:
  struct RunState;

  explicit Manager(Options opts);

  void run(std::shared_ptr<RunState> rs);
  std::optional<base::Error> steps(RunState& rs);
  std::optional<base::Error> preflight(RunState& rs);
  std::optional<base::Error> runCheck(RunState& rs, std::string_view id, const Check& check,
                                      const std::function<CheckResult(const base::Context&)>& fn);
  std::optional<base::Error> cameraStep(RunState& rs);
  std::optional<base::Error> serialPrepare(RunState& rs, bool required);
  std::optional<base::Error> serialWait(RunState& rs);
  std::optional<base::Error> serialReadBack(RunState& rs);
  std::optional<base::Error> commissioningStep(RunState& rs);

  // The operator-facing hardware steps and the closed-door guard.
  std::optional<base::Error> waitDoor(RunState& rs, bool open, base::Duration limit, std::string_view prompt);
  std::optional<base::Error> withDoorGuard(RunState& rs,
                                           const std::function<std::optional<base::Error>(const base::Context&)>& step);
  std::optional<base::Error> guardDoorClosed(const base::Context& ctx);
  std::optional<base::Error> closedDoorChecks(RunState& rs, const base::Context& ctx);
  std::optional<base::Error> testFans(RunState& rs, const base::Context& ctx);
  std::optional<base::Error> testSendingPower(RunState& rs, const base::Context& ctx);
  std::optional<base::Error> waitSendings(RunState& rs, const base::Context& ctx, bool on);
  std::optional<base::Error> waitVibration(RunState& rs, const base::Context& ctx);
  std::optional<base::Error> lightChecks(RunState& rs, const base::Context& ctx);
  std::optional<base::Error> waitLight(RunState& rs, const base::Context& ctx, const std::function<bool(double)>& meets);

  std::optional<base::Error> restoreSafe(const base::Context& ctx, bool fans, bool screen_power);
  void recover(const std::string& local_run_id);

  const Options opts_;
  std::unique_ptr<StatusDocument> doc_;
  // Guards the start and end of runs, `cancel_` and `stopping_`.
  mutable std::mutex mu_;
  base::CancelFunc cancel_;
  bool stopping_ = false;
  base::WaitGroup runs_;  // the run task
  base::WaitGroup recovery_;
};

// A new manager; see Manager::New.
inline base::Result<std::shared_ptr<Manager>> NewManager(Options opts) { return Manager::New(std::move(opts)); }

// The text of every error, one per line; a cancellation of the first still
// counts as one.
base::Error joinErrors(const base::Error& first, const base::Error& next);

}  // namespace pylar::manufacturingtest
