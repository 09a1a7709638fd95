// The remote operations over MQTT: the commands received, the finished ones
// kept for redeliveries and unanswered results, and the client's members
// for the runner.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mqtttransport/client.h"
#include "internal/mqtttransport/report.h"
#include "internal/mqtttransport/state.h"
#include "internal/remoteops/client.h"
#include "internal/remoteops/command.h"

namespace pylar::mqtttransport {
namespace {

using Clock = std::chrono::steady_clock;

// Finished commands remembered for redeliveries and unacknowledged results.
constexpr std::size_t kMaxFinished = 256;
// The most of a command id that a log line carries: ids come from the
// platform and have no length limit of their own.
constexpr std::size_t kMaxLoggedIDBytes = 128;

std::string LogID(std::string_view id) { return std::string(id.substr(0, kMaxLoggedIDBytes)); }

}  // namespace

// ---- Commands received.

void Client::State::OnSubscribed(int mid) {
  bool notice = false;
  {
    std::lock_guard lock(mu);
    if (mid != commands_subscription) return;
    commands_subscription = 0;
    // A copy the broker did not acknowledge is sent again by the library.
    notice = !notice_in_flight;
  }
  if (notice) {
    PublishNoWait(results_topic, CommandSyncNotice(),
                  {.waiter = nullptr, .result_id = {}, .notice = true, .seqs = {}});
  }
}

void Client::State::OnCommand(const std::string& topic, const std::string& payload, bool retained) {
  auto command = remoteops::DecodeCommand(payload);
  if (retained) {
    // The broker hands a retained command out again at every
    // subscription: executing it would repeat it at every reconnection.
    if (command) {
      log.Warn("retained MQTT command ignored",
               {{"topic", topic}, {"command_id", LogID(command->ID)}});
    }
    return;
  }
  const base::Time now = Now();
  if (!command || !command->Validate(now)) return;
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu);
    PruneFinished(now);
    if (auto it = finished.find(command->ID); it != finished.end()) {
      // Delivered again after it ran: the platform is without its result,
      // which it gets again instead of a second run, unless a copy still
      // waits for the broker (it goes when the connection recovers).
      it->second.lease = std::max(it->second.lease, command->LeaseExpiresAt);
      if (!it->second.acknowledged && ledger.ReportInFlight(command->ID)) return;
      answer = it->second.report;
    } else {
      if (pending_commands.contains(command->ID)) return;  // a copy is queued or executing
      if (commands.size() >= kCommandQueue) return;         // a later delivery is taken
      pending_commands[command->ID] = command->LeaseExpiresAt;
      commands.push_back(std::move(*command));
    }
  }
  if (answer) {
    PublishNoWait(results_topic, *answer, {.waiter = nullptr, .result_id = command->ID, .notice = false, .seqs = {}});
    return;
  }
  commands_cv.notify_all();
}

// ---- Finished commands (mu held).

void Client::State::PruneFinished(base::Time at) {
  for (auto it = finished.begin(); it != finished.end();) {
    if (it->second.lease > at) {
      ++it;
      continue;
    }
    ledger.ForgetReport(it->first);
    it = finished.erase(it);
  }
}

void Client::State::RememberResult(const std::string& id, const std::string& report) {
  auto lease = pending_commands.find(id);
  if (lease == pending_commands.end()) return;
  PruneFinished(Now());
  if (!finished.contains(id) && finished.size() >= kMaxFinished) {
    auto oldest = finished.begin();
    for (auto it = finished.begin(); it != finished.end(); ++it) {
      if (it->second.lease < oldest->second.lease) oldest = it;
    }
    ledger.ForgetReport(oldest->first);
    finished.erase(oldest);
  }
  Finished& f = finished[id];
  // Copies of another report of it say nothing of this one.
  if (f.report != report) ledger.ForgetReport(id);
  f.report = report;
  f.lease = std::max(f.lease, lease->second);
  f.acknowledged = false;
}

std::vector<std::pair<std::string, std::string>> Client::State::UnansweredResults() {
  PruneFinished(Now());
  std::vector<std::pair<std::string, std::string>> again;
  for (const auto& [id, f] : finished) {
    if (!f.acknowledged && !ledger.ReportInFlight(id)) again.emplace_back(id, f.report);
  }
  return again;
}

void Client::State::ResultAcknowledged(const std::string& operation) {
  if (auto it = result_waiters.find(operation); it != result_waiters.end()) {
    it->second->Deliver(std::nullopt);
  }
  if (auto it = finished.find(operation); it != finished.end()) {
    it->second.acknowledged = true;
    ledger.ForgetReport(operation);
  }
}

// ---- The runner's side.

std::shared_ptr<remoteops::OperationClient> DefaultUploader(const std::string& device_id) {
  return std::make_shared<remoteops::Client>(remoteops::NewClient("", device_id, "", std::chrono::seconds(30)));
}

remoteops::ClaimResult Client::Claim(const base::Context& ctx) {
  State& st = *st_;
  base::DoneHook hook = ctx.OnDone([&st] {
    std::lock_guard lock(st.mu);
    st.commands_cv.notify_all();
  });
  std::optional<remoteops::Command> command;
  {
    std::unique_lock lock(st.mu);
    // The runner claims again only when it no longer executes what it took
    // before: an unreported command is released, so a redelivery is taken.
    if (st.claimed) {
      st.pending_commands.erase(*st.claimed);
      st.claimed.reset();
    }
    st.commands_cv.wait_for(lock, kClaimWait, [&] { return !st.commands.empty() || ctx.Done(); });
    if (!st.commands.empty() && !ctx.Done()) {
      command = std::move(st.commands.front());
      st.commands.pop_front();
      st.claimed = command->ID;
    }
  }
  hook.Reset();
  if (ctx.Done() && !command) {
    return {.command = std::nullopt, .wait = base::Duration::zero(),
            .error = ctx.Err().value_or(base::Canceled())};
  }
  if (!command) return {.command = std::nullopt, .wait = kClaimWait, .error = std::nullopt};
  if (auto valid = command->Validate(st.Now()); !valid) {
    std::lock_guard lock(st.mu);
    st.pending_commands.erase(command->ID);
    st.claimed.reset();
    return {.command = std::nullopt, .wait = kClaimWait, .error = valid.error()};
  }
  return {.command = std::move(command), .wait = kClaimWait, .error = std::nullopt};
}

base::Status Client::Complete(const base::Context& ctx, const std::string& id,
                              const base::json::Value& result) {
  return PublishResult(ctx, id, "complete", result);
}

base::Status Client::Fail(const base::Context& ctx, const std::string& id,
                          const remoteops::Failure& failure) {
  return PublishResult(ctx, id, "failure", remoteops::FailureToJSON(failure));
}

base::Status Client::Put(const base::Context& ctx, const remoteops::Upload& upload,
                         std::string_view png) {
  return uploader_->Put(ctx, upload, png);
}

base::Status Client::PublishResult(const base::Context& ctx, const std::string& id,
                                   std::string_view status, const base::json::Value& result) {
  State& st = *st_;
  // Declared before the guard below, which reads it when it goes.
  std::shared_ptr<Waiter> w;
  struct Release {
    State& st;
    const std::string& id;
    const std::shared_ptr<Waiter>& w;
    ~Release() {
      std::lock_guard lock(st.mu);
      st.pending_commands.erase(id);
      if (st.claimed == id) st.claimed.reset();
      if (w == nullptr) return;
      if (auto it = st.result_waiters.find(id); it != st.result_waiters.end() && it->second == w) {
        st.result_waiters.erase(it);
      }
    }
  } release{st, id, w};
  auto report = ResultReport(id, status, result);
  if (!report) return base::Fail(report.error());
  w = std::make_shared<Waiter>();
  bool carried = false;
  {
    std::lock_guard lock(st.mu);
    auto it = st.finished.find(id);
    const bool same = it != st.finished.end() && it->second.report == *report;
    // The same report again (the runner tries again after a failure): the
    // platform has it, or a copy of it still counts.
    if (same && it->second.acknowledged) return {};
    carried = same && st.connected && st.ledger.CarriesReport(id, Clock::now());
    // Kept before it is published: whatever becomes of this report, a
    // redelivery gets it and the next connection sends it when unanswered.
    if (!same) st.RememberResult(id, *report);
    st.result_waiters[id] = w;
  }
  if (!carried) {
    if (auto published = Publish(ctx, st.results_topic, *report, w, id); !published) return published;
  }
  return Wait(ctx, w, "command result acknowledgement");
}

}  // namespace pylar::mqtttransport
