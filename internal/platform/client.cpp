#include "internal/platform/client.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "internal/base/thread.h"
#include "internal/platform/readings.h"

namespace pylar::platform {
namespace {

using std::chrono::seconds;

constexpr base::Duration kDefaultHeartbeat = seconds(60);
constexpr base::Duration kDefaultTelemetry = seconds(60);
constexpr base::Duration kDefaultFlush = seconds(15);
constexpr std::int64_t kDefaultBatchSize = 100;
constexpr base::Duration kDefaultStaleAfter = seconds(30);
constexpr base::Duration kDefaultAlertCheck = seconds(1);
// At stop: the batch in flight and the final flush, together.
constexpr base::Duration kDefaultStopLimit = seconds(5);

base::Logger StderrLogger() {
  static const base::Logger logger(std::make_shared<base::FdLogWriter>(2), base::LogOptions{});
  return logger;
}

Options WithDefaults(Options o) {
  if (o.HeartbeatInterval == base::Duration::zero()) o.HeartbeatInterval = kDefaultHeartbeat;
  if (o.TelemetryInterval == base::Duration::zero()) o.TelemetryInterval = kDefaultTelemetry;
  if (o.FlushInterval == base::Duration::zero()) o.FlushInterval = kDefaultFlush;
  if (o.BatchSize == 0) o.BatchSize = kDefaultBatchSize;
  if (o.StaleAfter == base::Duration::zero()) o.StaleAfter = kDefaultStaleAfter;
  if (!o.Log) o.Log = StderrLogger();
  if (o.AlertCheckInterval == base::Duration::zero()) o.AlertCheckInterval = kDefaultAlertCheck;
  if (o.StopLimit == base::Duration::zero()) o.StopLimit = kDefaultStopLimit;
  return o;
}

std::map<std::string, core::Alert> KeyedAlerts(const std::vector<core::Alert>& alerts) {
  std::map<std::string, core::Alert> out;
  for (const auto& a : alerts) out.insert_or_assign(AlertKey(a), a);
  return out;
}

std::vector<Message> MessagesOf(const std::vector<Entry>& entries) {
  std::vector<Message> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.Msg);
  return out;
}

std::vector<Entry> EntriesWithSeqs(const std::vector<Entry>& entries,
                                   const std::vector<std::uint64_t>& seqs) {
  const std::set<std::uint64_t> wanted(seqs.begin(), seqs.end());
  std::vector<Entry> out;
  for (const auto& e : entries) {
    if (wanted.contains(e.Seq)) out.push_back(e);
  }
  return out;
}

}  // namespace

std::string AlertKey(const core::Alert& alert) { return alert.Code + "|" + alert.Instance; }

Client::Client(std::shared_ptr<core::Store> store, std::shared_ptr<Spool> spool,
               std::shared_ptr<Transport> tx, Options opts)
    : initial_(WithDefaults(std::move(opts))),
      opts_(initial_),
      log_(*initial_.Log),
      store_(std::move(store)),
      spool_(std::move(spool)),
      tx_(std::move(tx)),
      link_(dynamic_cast<LinkState*>(tx_.get())),
      batch_limit_(initial_.BatchSize) {}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::shared_ptr<core::Store> store, std::shared_ptr<Spool> spool,
                                  std::shared_ptr<Transport> tx, Options opts) {
  return std::make_shared<Client>(std::move(store), std::move(spool), std::move(tx),
                                  std::move(opts));
}

void Client::Run(const base::Context& ctx) {
  SeedAlerts();
  const auto now = base::Ticker::Clock::now();
  base::Ticker heartbeat(opts_.HeartbeatInterval, now);
  base::Ticker telemetry(opts_.TelemetryInterval, now);
  base::Ticker flush(opts_.FlushInterval, now);
  base::Ticker alerts(opts_.AlertCheckInterval, now);
  log_.Info("platform client started", {{"transport", tx_->Name()},
                                        {"heartbeat", opts_.HeartbeatInterval},
                                        {"telemetry", opts_.TelemetryInterval}});
  Enqueue(kHeartbeat);

  // Exchanges are not cut by the end of the run, only by the stop limit.
  auto [send_ctx, cut_sends] = base::WithCancel(base::Context::Background());
  AskFlush();
  auto delivery = base::StartThread([this, link = ctx, send = send_ctx] { Deliver(link, send); });
  if (!delivery) {
    // Still delivering, as best it can: from this loop, between samples.
    log_.Error("platform delivery task refused; delivering from the sampling loop",
               {{"err", delivery.error()}});
    if (!LinkDown()) Flush(send_ctx);
  }

  // Wakes Next when the run ends.
  base::DoneHook wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  for (;;) {
    std::shared_ptr<IntervalUpdate> update;
    const Event ev = Next(ctx, heartbeat, telemetry, flush, alerts, update);
    if (ev == Event::kDone) break;
    switch (ev) {
      case Event::kUpdate: {
        const auto at = base::Ticker::Clock::now();
        heartbeat = base::Ticker(update->heartbeat, at);
        telemetry = base::Ticker(update->telemetry, at);
        opts_.HeartbeatInterval = update->heartbeat;
        opts_.TelemetryInterval = update->telemetry;
        {
          std::lock_guard lock(mu_);
          update->done = true;
        }
        cv_.notify_all();
        log_.Info("platform intervals updated",
                  {{"heartbeat", opts_.HeartbeatInterval}, {"telemetry", opts_.TelemetryInterval}});
        break;
      }
      case Event::kFlush:
        if (delivery) {
          AskFlush();
        } else if (!LinkDown()) {
          Flush(send_ctx);
        }
        break;
      case Event::kAlertCheck:
        CheckAlertTransitions();
        break;
      case Event::kTelemetry:
        Enqueue(kTelemetry);
        break;
      case Event::kHeartbeat:
        Enqueue(kHeartbeat);
        break;
      case Event::kDone:
        break;
    }
  }
  wake.Reset();
  // The next start takes the event's alerts as reported: one last try to
  // store it, and otherwise a word on what is lost.
  if (pending_event_) {
    if (auto added = SpoolPendingEvent(); !added) {
      std::string alerts;
      for (const auto& a : pending_event_->Alerts) {
        if (!alerts.empty()) alerts += ", ";
        alerts += a.Code + "|" + a.Instance + " " + a.State;
      }
      log_.Warn("alert event lost at stop", {{"seq", pending_event_->Seq},
                                              {"count", pending_event_->Alerts.size()},
                                              {"alerts", alerts},
                                              {"err", added.error()}});
    }
  }

  // The run context has ended. The batch in flight keeps waiting for its
  // acknowledgement: cut, it would be sent again by the final flush while
  // the platform may have stored it already. The stop limit bounds both.
  auto [final_ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.StopLimit);
  base::DoneHook cut = final_ctx.OnDone([cut_sends = cut_sends] { cut_sends(); });
  if (delivery) {
    {
      std::lock_guard lock(flush_mu_);
      stopping_ = true;
    }
    flush_cv_.notify_all();
    delivery->join();
  }
  if (!LinkDown()) Flush(final_ctx);
  cut.Reset();
  cancel();
  cut_sends();
  log_.Info("platform client stopped");
}

void Client::AskFlush() {
  {
    std::lock_guard lock(flush_mu_);
    flush_asked_ = true;
  }
  flush_cv_.notify_all();
}

bool Client::LinkDown() const { return link_ != nullptr && !link_->Connected(); }

void Client::Deliver(const base::Context& link, const base::Context& send) {
  for (;;) {
    {
      std::unique_lock lock(flush_mu_);
      flush_cv_.wait(lock, [this] { return flush_asked_ || stopping_; });
      // A flush asked for before the stop still runs; the final one follows.
      if (!flush_asked_) return;
      flush_asked_ = false;
    }
    // Nothing can go while the link is down: wait for it rather than read
    // and encode batches at every flush.
    if (LinkDown() && !link_->WaitConnected(link)) return;
    Flush(send);
  }
}

Client::Event Client::Next(const base::Context& ctx, base::Ticker& heartbeat,
                           base::Ticker& telemetry, base::Ticker& flush, base::Ticker& alerts,
                           std::shared_ptr<IntervalUpdate>& update) {
  struct Source {
    Event ev;
    base::Ticker* ticker;
  };
  const Source sources[] = {{Event::kUpdate, nullptr},
                            {Event::kFlush, &flush},
                            {Event::kAlertCheck, &alerts},
                            {Event::kTelemetry, &telemetry},
                            {Event::kHeartbeat, &heartbeat}};
  constexpr unsigned kSources = std::size(sources);

  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.Done()) return Event::kDone;
    const auto now = base::Ticker::Clock::now();
    bool ready[kSources] = {};
    bool any = false;
    auto wake = base::Ticker::Clock::time_point::max();
    for (unsigned i = 0; i < kSources; ++i) {
      if (sources[i].ticker == nullptr) {
        ready[i] = offer_ != nullptr && !offer_->taken;
      } else {
        ready[i] = sources[i].ticker->Poll(now);
        wake = std::min(wake, sources[i].ticker->Next());
      }
      any = any || ready[i];
    }
    if (any) {
      // The first ready source after the one served last turn: a busy
      // source cannot starve the others.
      for (unsigned k = 0; k < kSources; ++k) {
        const unsigned i = (turn_ + k) % kSources;
        if (!ready[i]) continue;
        turn_ = i + 1;
        if (sources[i].ticker == nullptr) {
          offer_->taken = true;
          update = std::move(offer_);
          cv_.notify_all();
        } else {
          sources[i].ticker->Take();
        }
        return sources[i].ev;
      }
    }
    cv_.wait_until(lock, wake);
  }
}

base::Status Client::UpdateIntervals(const base::Context& ctx, base::Duration heartbeat,
                                     base::Duration telemetry) {
  auto update = std::make_shared<IntervalUpdate>();
  update->heartbeat = heartbeat;
  update->telemetry = telemetry;
  const auto ended = [&ctx] { return base::Fail(ctx.Err().value_or(base::Canceled())); };

  base::DoneHook wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // One offer at a time: a second caller waits for the slot.
  cv_.wait(lock, [&] { return ctx.Done() || offer_ == nullptr; });
  if (ctx.Done()) return ended();
  offer_ = update;
  cv_.notify_all();
  cv_.wait(lock, [&] { return ctx.Done() || update->taken; });
  if (!update->taken) {
    offer_.reset();
    cv_.notify_all();
    return ended();
  }
  cv_.wait(lock, [&] { return ctx.Done() || update->done; });
  if (!update->done) return ended();
  return {};
}

void Client::SeedAlerts() {
  const base::Time now = std::chrono::system_clock::now();
  const core::Snapshot snap = store_->Snapshot();
  for (const auto& a : core::Alerts(snap, opts_.StaleAfter, now)) {
    last_alerts_.insert_or_assign(AlertKey(a), a);
  }
}

void Client::Enqueue(std::string_view kind) {
  const base::Time now = std::chrono::system_clock::now();
  const core::Snapshot snap = store_->Snapshot();
  Message msg;
  msg.PylarID = opts_.PylarID;
  msg.Seq = spool_->NextSeq();
  msg.Kind = std::string(kind);
  msg.At = now;
  msg.AgentVersion = opts_.AgentVersion;
  if (kind != kHeartbeat) {
    msg.Readings = readingsFrom(snap, opts_.StaleAfter, now);
    msg.Host = hostReadingsFrom(snap, now);
    for (const auto& a : core::Alerts(snap, opts_.StaleAfter, now)) {
      msg.Alerts.push_back(OpenAlert(a));
    }
  }
  if (auto added = spool_->Add(msg); !added) {
    // The number stays unused; the next tick builds a new message.
    log_.Error("failed to spool message", {{"kind", kind}, {"err", added.error()}});
  }
}

void Client::CheckAlertTransitions() {
  // Nothing newer is reported until the older event is stored, so the
  // platform never sees transitions out of order.
  if (pending_event_ && !SpoolPendingEvent()) return;

  const base::Time now = std::chrono::system_clock::now();
  const core::Snapshot snap = store_->Snapshot();
  const std::vector<core::Alert> current_list = core::Alerts(snap, opts_.StaleAfter, now);
  std::map<std::string, core::Alert> current = KeyedAlerts(current_list);

  std::vector<Alert> alerts;
  for (const auto& a : current_list) {
    if (!last_alerts_.contains(AlertKey(a))) alerts.push_back(OpenAlert(a));
  }
  // The map iterates in ascending byte order of the keys.
  for (const auto& [key, a] : last_alerts_) {
    if (!current.contains(key)) alerts.push_back(ClearedAlert(a));
  }
  if (alerts.empty()) {
    last_alerts_ = std::move(current);
    return;
  }

  Message event;
  event.PylarID = opts_.PylarID;
  event.Seq = spool_->NextSeq();
  event.Kind = std::string(kEvent);
  event.At = now;
  event.AgentVersion = opts_.AgentVersion;
  event.Readings = readingsFrom(snap, opts_.StaleAfter, now);
  event.Host = hostReadingsFrom(snap, now);
  event.Alerts = std::move(alerts);
  if (auto added = spool_->Add(event); !added) {
    log_.Error("failed to spool event", {{"err", added.error()}});
    pending_event_ = std::move(event);
    pending_alert_state_ = std::move(current);
    return;
  }
  last_alerts_ = std::move(current);
  log_.Info("alert transition", {{"count", event.Alerts.size()}, {"seq", event.Seq}});
}

base::Status Client::SpoolPendingEvent() {
  auto added = spool_->Add(*pending_event_);
  if (!added) return added;
  last_alerts_ = std::move(pending_alert_state_);
  log_.Info("alert transition",
            {{"count", pending_event_->Alerts.size()}, {"seq", pending_event_->Seq}});
  pending_event_.reset();
  pending_alert_state_.clear();
  return {};
}

void Client::Acknowledge(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  auto acked = spool_->Ack(entries);
  if (acked) return;
  for (const auto& e : entries) {
    // The file's path is all a later deletion needs.
    if (unremoved_seqs_.insert(e.Seq).second) unremoved_.push_back({e.Seq, e.Path, {}});
  }
  if (!ack_failing_) log_.Error("failed to ack spool entries", {{"err", acked.error()}});
  ack_failing_ = true;
}

void Client::RetryRemovals() {
  if (unremoved_.empty()) return;
  // One failing deletion ends the call: a read-only disk costs one call a
  // flush.
  if (!spool_->Ack(unremoved_)) return;
  log_.Info("spool ack recovered", {{"count", unremoved_.size()}});
  unremoved_.clear();
  unremoved_seqs_.clear();
  ack_failing_ = false;
}

void Client::Flush(const base::Context& ctx) {
  RetryRemovals();
  for (;;) {
    // A limit that has passed sends nothing, not even a first request.
    if (ctx.Done()) return;
    const std::int64_t limit = batch_limit_;
    // Delivered entries that could not be deleted are not sent again.
    auto pending = spool_->Pending(limit, unremoved_seqs_);
    if (!pending) {
      log_.Error("failed to read spool", {{"err", pending.error()}});
      return;
    }
    const std::vector<Entry>& batch = *pending;
    if (batch.empty()) return;

    auto sent = tx_->Send(ctx, MessagesOf(batch));
    if (!sent) {
      const base::Error& err = sent.error();
      if (const auto* refused = err.As<RefusedError>()) {
        // Nothing was sent; what can never pass leaves the spool and the
        // rest goes out at once.
        if (DropRefused(batch, *refused)) continue;
        // Names nothing of this batch: retrying at once would spin.
        DeliveryFailed(err);
        return;
      }
      if (const auto* partial = err.As<PartialDeliveryError>()) {
        // The leading part was acknowledged durably; only the rest waits.
        Acknowledge(EntriesWithSeqs(batch, partial->Delivered()));
      }
      if (err.Is(base::DeadlineExceeded()) && !ctx.Done()) {
        // The exchange ran out of time: on a slow link the same batch would
        // run out again at every flush, and the backlog would never move.
        batch_limit_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(batch.size()) / 2);
      }
      DeliveryFailed(err);
      return;
    }

    if (!connected_) {
      auto len = spool_->Len();
      log_.Info("platform delivery recovered", {{"pending", len ? *len : std::int64_t{0}}});
      connected_ = true;
    }
    // Back towards full batches, a quarter at a time, so that a slow link
    // settles near what it can carry without timing out at every other
    // exchange.
    batch_limit_ = std::min(opts_.BatchSize, limit + limit / 4 + 1);
    Acknowledge(batch);
    if (static_cast<std::int64_t>(batch.size()) < limit) return;
  }
}

bool Client::DropRefused(const std::vector<Entry>& batch, const RefusedError& refused) {
  const std::vector<Entry> dropped = EntriesWithSeqs(batch, refused.Seqs());
  if (dropped.empty()) return false;
  for (const auto& e : dropped) {
    log_.Error("dropping message refused by transport", {{"seq", e.Seq},
                                                         {"kind", e.Msg.Kind},
                                                         {"transport", tx_->Name()},
                                                         {"err", refused.Message()}});
  }
  Acknowledge(dropped);
  return true;
}

void Client::DeliveryFailed(const base::Error& err) {
  if (!connected_) return;
  log_.Warn("platform delivery failing, buffering to disk",
            {{"err", err}, {"transport", tx_->Name()}});
  connected_ = false;
}

}  // namespace pylar::platform
