// The platform client: the agent's one task that reports the cabinet to
// the remote platform.
//
// On its own timers it writes heartbeat and telemetry messages into the
// spool, compares the current alerts with those it last reported and
// writes one event when any appeared or cleared, and hands the oldest
// spooled messages in batches to the transport. A message leaves the spool
// only when the transport reports it delivered (or refused for good), so
// delivery is at least once across failures and restarts. One whose file
// cannot be deleted then (a disk remounted read-only) is not sent again in
// this run; its deletion is tried again at each flush.
//
// Delivery runs on a task of its own, fed by the flush timer, so that a
// slow or hanging platform delays sending, never sampling. After a
// delivery that ran out of time the next batch is half as large (down to
// one message), and it grows back with each success: a link too slow for a
// full batch within the exchange limit still moves the backlog. While a
// transport that tells its link state (LinkState) is down, delivery waits
// for the link instead of reading batches that cannot go.
//
//   auto client = NewClient(store, spool, transport, {.PylarID = id, ...});
//   client->Run(ctx);   // on its own task, until ctx ends
//
// Thread-safety: Run owns the sampling fields and is meant to be called
// once; the delivery task it starts owns the delivery state. UpdateIntervals
// may be called from any thread; it reaches the running task only through a
// hand-over under the client's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/ticker.h"
#include "internal/core/alerts.h"
#include "internal/core/store.h"
#include "internal/platform/interval_updater.h"
#include "internal/platform/message.h"
#include "internal/platform/spool.h"
#include "internal/platform/transport.h"

namespace pylar::platform {

// Only a zero value is replaced by its default.
struct Options {
  std::string PylarID;
  std::string AgentVersion;
  base::Duration HeartbeatInterval{0};  // 60 s
  base::Duration TelemetryInterval{0};  // 60 s
  base::Duration FlushInterval{0};      // 15 s
  std::int64_t BatchSize = 0;           // 100
  base::Duration StaleAfter{0};         // 30 s
  // None means standard error at info level.
  std::optional<base::Logger> Log;
  // How often alerts are compared: 1 s. Shorter only in tests.
  base::Duration AlertCheckInterval{0};
  // How long a stop waits for the batch in flight and the final flush,
  // together: 5 s. Shorter only in tests.
  base::Duration StopLimit{0};
};

class Client : public IntervalUpdater {
 public:
  // Use NewClient.
  Client(std::shared_ptr<core::Store> store, std::shared_ptr<Spool> spool,
         std::shared_ptr<Transport> tx, Options opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

  // The loop: seeds the known alerts, spools a heartbeat and starts the
  // delivery task with a first flush, then serves its timers and interval
  // updates until ctx ends. The end of ctx does not abort a batch in
  // flight: it keeps waiting for its acknowledgement, and a final flush
  // follows, both within one stop limit of 5 s, so that shutdown neither
  // sends a batch twice nor hangs on a dead platform. A batch the limit
  // cuts off stays in the spool.
  void Run(const base::Context& ctx);

  // Hands both intervals to the running loop and waits until it has
  // restarted its heartbeat and telemetry timers with them. Until Run
  // serves its loop (not started yet, in its start steps) the hand-over
  // waits, bounded only by ctx; a delivery under way does not hold it.
  // Returns ctx's error when ctx ends first.
  base::Status UpdateIntervals(const base::Context& ctx, base::Duration heartbeat,
                               base::Duration telemetry) override;

  // The options with the defaults filled in, as NewClient left them (the
  // intervals change later only inside Run).
  const Options& InitialOptions() const { return initial_; }

 private:
  struct IntervalUpdate {
    base::Duration heartbeat;
    base::Duration telemetry;
    bool taken = false;  // guarded by mu_
    bool done = false;   // guarded by mu_
  };
  enum class Event { kDone, kUpdate, kHeartbeat, kTelemetry, kFlush, kAlertCheck };

  // Blocks until an event is ready; several ready ones take turns.
  Event Next(const base::Context& ctx, base::Ticker& heartbeat, base::Ticker& telemetry,
             base::Ticker& flush, base::Ticker& alerts, std::shared_ptr<IntervalUpdate>& update);

  void SeedAlerts();
  void Enqueue(std::string_view kind);
  void CheckAlertTransitions();

  // The delivery task: a flush each time one is asked for, until stopped.
  // `link` ends a wait for a link that is down (the run's context); `send`
  // bounds the exchanges (the stop limit only).
  void Deliver(const base::Context& link, const base::Context& send);
  // Asks the delivery task for a flush; one already asked for stands.
  void AskFlush();
  // Whether the transport tells that its link is down.
  bool LinkDown() const;
  void Flush(const base::Context& ctx);
  // Takes what the transport refused for good out of the spool, logging
  // each sequence number; false when it names nothing of the batch.
  bool DropRefused(const std::vector<Entry>& batch, const RefusedError& refused);
  // Deletes delivered (or refused) entries; those whose deletion fails are
  // remembered, not sent again in this run and deleted at a later flush.
  // The failure is logged once until the deletions work again.
  void Acknowledge(const std::vector<Entry>& entries);
  void RetryRemovals();
  // Adds the pending event to the spool; once stored, its alerts become
  // the reported ones.
  base::Status SpoolPendingEvent();
  void DeliveryFailed(const base::Error& err);

  const Options initial_;
  Options opts_;  // owned by Run
  const base::Logger log_;
  const std::shared_ptr<core::Store> store_;
  const std::shared_ptr<Spool> spool_;
  const std::shared_ptr<Transport> tx_;

  // Null when the transport does not tell its link state.
  LinkState* const link_;

  // Owned by Run.
  std::map<std::string, core::Alert> last_alerts_;
  std::optional<Message> pending_event_;
  std::map<std::string, core::Alert> pending_alert_state_;
  unsigned turn_ = 0;

  // Owned by the delivery task (by Run before it starts and after it ends).
  bool connected_ = true;
  std::int64_t batch_limit_;  // the next batch's size, up to BatchSize
  // Handed over but not deleted from the spool (a read-only disk).
  std::vector<Entry> unremoved_;
  std::set<std::uint64_t> unremoved_seqs_;
  bool ack_failing_ = false;

  // The hand-over of flushes to the delivery task.
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  bool flush_asked_ = false;  // guarded by flush_mu_
  bool stopping_ = false;     // guarded by flush_mu_

  // The hand-over of interval updates: at most one offered at a time.
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<IntervalUpdate> offer_;  // guarded by mu_
};

// Fills the option defaults; does no input or output.
std::shared_ptr<Client> NewClient(std::shared_ptr<core::Store> store, std::shared_ptr<Spool> spool,
                                  std::shared_ptr<Transport> tx, Options opts);

// The key under which an alert is remembered: code, "|", instance.
std::string AlertKey(const core::Alert& alert);

}  // namespace pylar::platform
