// The state the client shares with the library's callbacks and its
// network thread, and the waiter of one delivery or report: the
// package's own, for the files that define the client's members
// (client.cpp for the connection and publication, operations.cpp for the
// remote operations).
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/mqtttransport/client.h"
#include "internal/mqtttransport/ledger.h"
#include "internal/mqtttransport/settings.h"
#include "internal/mqtttransport/tls.h"
#include "internal/remoteops/command.h"

namespace pylar::mqtttransport {

// One waiting delivery or report: the broker's publish acknowledgement and
// the outcome signal, which holds one value (the first wins).
struct Client::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool published = false;
  std::optional<base::Error> publish_err;
  bool done = false;
  std::optional<base::Error> err;

  void Published(std::optional<base::Error> e) {
    std::lock_guard lock(mu);
    if (published) return;
    published = true;
    publish_err = std::move(e);
    cv.notify_all();
  }
  void Deliver(std::optional<base::Error> e) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  // What a delivery held back waits on changed (an acknowledgement came).
  std::uint64_t nudges = 0;
  void Nudge() {
    std::lock_guard lock(mu);
    ++nudges;
    cv.notify_all();
  }
};

// Options.Uploader when it is empty: the remote operations' REST client,
// with no base address or token (uploads need neither) and 30 s.
std::shared_ptr<remoteops::OperationClient> DefaultUploader(const std::string& device_id);

// The library is never called with `mu` held: its callbacks take `mu`
// while the library holds locks of its own.
struct Client::State {
  using Clock = std::chrono::steady_clock;

  std::string device_id;
  std::string root;
  detail::Endpoint endpoint;
  base::Duration ack_timeout = kDefaultAckTimeout;
  base::Duration reconnect_base = std::chrono::seconds(1);
  base::Duration reconnect_max = std::chrono::seconds(30);
  base::Duration stable_after = std::chrono::seconds(10);
  base::Duration connect_timeout = std::chrono::seconds(30);
  base::RandomSource random;
  std::function<void()> before_library_publish, after_library_publish;
  std::function<base::Time()> now;
  base::Logger log;
  std::string uplink_topic, acks_topic, commands_topic, results_topic;

  mosquitto* mosq = nullptr;
  SSL_CTX* tls = nullptr;

  // A publication the broker has not acknowledged yet, by message id.
  struct Outgoing {
    std::shared_ptr<Waiter> waiter;  // none when nobody waits (any more)
    std::string result_id;           // a result report's command
    bool notice = false;             // the command-sync notice
    std::vector<std::uint64_t> seqs;  // an uplink batch's messages
  };
  // A command whose result exists: kept until its lease ends.
  struct Finished {
    std::string report;
    base::Time lease{};
    bool acknowledged = false;  // the platform's command_result_ack came
  };

  // Guards everything below up to the network thread's own fields.
  std::mutex mu;
  bool connected = false;
  // Close has failed the waiters for good.
  bool closed = false;
  // The command subscription of the connection up; its acknowledgement
  // lets the command-sync notice go.
  int commands_subscription = 0;
  std::condition_variable connected_cv;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> uplink_waiters;
  std::map<std::string, std::shared_ptr<Waiter>> result_waiters;
  std::map<int, Outgoing> outgoing;
  // Broker acknowledgements that overtook the registration of their id;
  // kept across reconnections, as the registration comes after them, while
  // a publication is between the library and its registration.
  std::set<int> acked_early;
  int registering = 0;
  // The highest sequence number this process has handed to the library: an
  // acknowledgement covers nothing beyond it.
  std::optional<std::uint64_t> published_through;
  bool beyond_logged = false;
  // Every message through this number is durably acknowledged by the
  // platform (its acknowledgements are cumulative).
  std::optional<std::uint64_t> persisted_through;
  // The copies of the messages and reports on their way to the platform.
  Ledger ledger{kDefaultAckTimeout};
  bool notice_in_flight = false;
  // Received, validated commands waiting for Claim (at most kCommandQueue).
  std::deque<remoteops::Command> commands;
  std::condition_variable commands_cv;
  // The commands queued or executing, with the end of their lease.
  std::map<std::string, base::Time> pending_commands;
  // The id that Claim last handed out and that was not reported yet.
  std::optional<std::string> claimed;
  std::map<std::string, Finished> finished;

  // The network thread's stop, and the end of reconnecting at Close.
  std::mutex loop_mu;
  std::condition_variable loop_cv;
  bool closing = false;
  std::atomic<bool> stop{false};

  // The network thread's own: the attempt in progress.
  bool attempt_connected = false;
  Clock::time_point connected_at{};
  int connack_code = 0;
  HandshakeNotes handshake;
  // The library's last error line of the attempt (it may log from any
  // thread that calls it).
  std::mutex diag_mu;
  std::string library_error;

  base::Time Now() const { return now ? now() : std::chrono::system_clock::now(); }

  std::string Topic(std::string_view suffix) const { return detail::TopicName(root, device_id, suffix); }

  void FailWaiters(const base::Error& err) {
    std::lock_guard lock(mu);
    FailWaitersLocked(err);
  }
  void FailWaitersLocked(const base::Error& err) {
    for (auto& [seq, w] : uplink_waiters) w->Deliver(err);
    for (auto& [id, w] : result_waiters) w->Deliver(err);
  }

  // ---- Publications (mu held), in client.cpp.

  // The broker has the publication `mid`: the connection up carried it.
  void Acknowledged(int mid, const Outgoing& o);

  void NudgeUplinkWaiters() {
    for (auto& [seq, w] : uplink_waiters) w->Nudge();
  }

  // Before the library takes a publication, and after it returned.
  void Registering() { ++registering; }
  void Registered(int mid) {
    acked_early.erase(mid);
    // None of those left can belong to a publication still to be noted.
    if (--registering == 0) acked_early.clear();
  }

  // Notes a publication the library took, or keeps for the next
  // connection, with its copies.
  void Track(int mid, Outgoing o);

  // Publishes without waiting for anything; false when the library refused.
  bool PublishNoWait(const std::string& topic, const std::string& payload, Outgoing o);

  // The broker's acknowledgement of the publication `mid`.
  void OnPublish(int mid);

  // ---- Finished commands (mu held), in operations.cpp.

  // Forgets the commands whose lease ended by `at`, with their copies.
  void PruneFinished(base::Time at);

  // Keeps the report of a command received over this connection; one whose
  // lease is unknown (received before a restart) is not kept.
  void RememberResult(const std::string& id, const std::string& report);

  // The reports (id, report) that a new connection publishes again: the
  // platform has not acknowledged them, and no copy is on its way.
  std::vector<std::pair<std::string, std::string>> UnansweredResults();

  // The platform's command_result_ack of `operation`.
  void ResultAcknowledged(const std::string& operation);

  // ---- Library callbacks, on the network thread, in client.cpp but for
  // those of the commands (OnSubscribed, OnCommand) in operations.cpp.

  // Every connection subscribes again and publishes the results the
  // platform has not acknowledged; no outcome is awaited. Publications
  // that wait go out after all of these.
  void OnConnected();

  // The command-sync notice goes once the broker has the command
  // subscription: a command the platform sends when it sees the notice is
  // never lost for a subscription still on its way.
  void OnSubscribed(int mid);

  void NoteLibraryError(const char* text) {
    std::lock_guard lock(diag_mu);
    library_error = text != nullptr ? text : "";
  }

  // Returning from here is the end of the message: the library has
  // acknowledged it to the broker already, whatever becomes of it, so a
  // message that cannot be taken does not come back.
  void OnMessage(const mosquitto_message& msg);

  // Nothing is reported to the platform for a dropped command.
  void OnCommand(const std::string& topic, const std::string& payload, bool retained);

  // An acknowledgement or refusal of the platform on "acks".
  void OnAck(const std::string& payload);

  // ---- The network thread, in client.cpp.

  // Why the attempt in progress failed: what the broker or the TLS layer
  // said, else the library's error.
  std::string AttemptFailure(int rc, int err, bool timed_out);

  // Runs the library on the connection until it ends; rc and errno of the
  // end.
  std::pair<int, int> Serve(Clock::time_point attempt, bool& timed_out);

  // Connects, serves the connection and connects again, until Close; the
  // waits between attempts grow (see client.h).
  void Loop();
};

}  // namespace pylar::mqtttransport
