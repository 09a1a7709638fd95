// The MQTT link to the platform: one connection to the broker carries the
// message batches up ("uplink") with the platform's durable
// acknowledgements down ("acks"), and the remote operations: commands down
// ("commands"), their results up ("command-results"). The client is both
// the platform Transport and the runner's OperationClient; artefacts go by
// HTTP to their upload address, not over MQTT.
//
// Topics are <root>/<device id>/<suffix>; everything is QoS 1 and never
// retained, and every payload the agent publishes is compact JSON:
//
//   uplink           agent -> platform  one batch envelope
//   acks             platform -> agent  {"type":"uplink_ack"|"uplink_nack"|"command_result_ack",
//                                        "device_id", "persisted_through_seq",
//                                        "operation_id", "code", "message"}
//   commands         platform -> agent  one remote-operation command
//   command-results  agent -> platform  the command-sync notice, command results
//
// The session at the broker is persistent (clean-session off) and the
// protocol is pinned to MQTT 3.1.1. The library is libmosquitto, driven by
// a network thread of our own that connects in the background and
// reconnects: every connection subscribes again and, once the broker has
// acknowledged the command subscription, publishes the command-sync notice
// again, so that a platform that answers the notice with a command never
// loses it. The wait before an attempt, the first connection's too, starts
// at 1 s and doubles after each failed attempt and each connection that
// ended within 10 s of its CONNACK, up to 30 s; only a connection that
// lasted resets it. Every wait is spread by ±20 %, so that a fleet that
// lost its broker at one moment does not come back at one moment. An
// attempt without a CONNACK within 30 s is given up. A lost connection
// fails every delivery that waits at once; the platform client then keeps
// the batch in its spool and sends it again, with the same sequence
// numbers. A batch or result report is not published again while a copy
// of it counts (ledger.h): one the library still holds unacknowledged by
// the broker goes again by itself at the next connection, so an outage
// adds at most one copy per reconnection however often the batch is tried
// meanwhile; one the broker took counts for the acknowledgement time-out
// on that connection, after which the platform may have lost it and the
// next try publishes it again; each further copy without an answer of the
// platform counts twice as long, up to minutes, so that a platform away for
// long finds a few copies queued, not one per time-out. An "uplink_ack"
// covers at most the highest sequence number this process published (the
// rest is ignored, logged once). A failed connection attempt is logged with
// its reason (a refused CONNACK, the TLS verification error, the socket
// error) once for a run of like failures.
//
// TLS ("ssl" and "mqtts" brokers) verifies the broker's certificate and its
// host name against the system's trusted roots plus the CA file.
//
// Secrets: the password travels only in the connection's CONNECT packet;
// error texts carry the broker URL with its password redacted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/jitter.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/mqtttransport/nagle.h"
#include "internal/mqtttransport/settings.h"
#include "internal/platform/transport.h"
#include "internal/remoteops/operation_client.h"

namespace pylar::mqtttransport {

// The wait for a broker or platform acknowledgement when the configured one
// is not positive.
inline constexpr base::Duration kDefaultAckTimeout = std::chrono::seconds(30);
// Received commands waiting to be claimed; one more is dropped.
inline constexpr std::size_t kCommandQueue = 16;
// The longest Claim waits for a command, and the wait it asks for after.
inline constexpr base::Duration kClaimWait = std::chrono::seconds(1);
// The largest command or acknowledgement taken; a larger one is dropped
// with a warning.
inline constexpr std::size_t kMaxIncomingBytes = std::size_t{1} << 20;

// Knobs of the connection that only tests and benchmarks change.
struct Options {
  // Connection attempts, the first one's too: the first wait, the longest,
  // and how long a connection must last for the wait to start again from
  // the first. Every wait is spread by ±20 %.
  base::Duration ReconnectBase = std::chrono::seconds(1);
  base::Duration ReconnectMax = std::chrono::seconds(30);
  base::Duration StableAfter = std::chrono::seconds(10);
  // From the start of an attempt to its CONNACK: a peer that accepts and
  // never answers, or stalls the TLS handshake, is left after it.
  base::Duration ConnectTimeout = std::chrono::seconds(30);
  // The draws that spread the waits; empty means base::UniformRandom.
  base::RandomSource Random;
  // The clock of the envelope's sent_at and of command validation; empty
  // means the system clock.
  std::function<base::Time()> Now;
  // Put hands artefacts to it; none means the remote operations' REST
  // client, with no base address or token (uploads need neither) and 30 s.
  std::shared_ptr<remoteops::OperationClient> Uploader;
  // Where dropped commands and acknowledgements and the connection's
  // failures are reported.
  base::Logger Log;
  // Tests only: runs on the publishing task between the client's look at
  // the connection and the library's taking a publication, and between
  // that and the client's noting its message id.
  std::function<void()> BeforeLibraryPublish;
  std::function<void()> AfterLibraryPublish;
};

class Client : public platform::Transport,
               public platform::LinkState,
               public remoteops::OperationClient {
 public:
  // Use New.
  Client();
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string Name() const override { return "mqtt"; }

  // Whether a connection is up (from its CONNACK to its loss).
  bool Connected() const override;
  // True at once while a connection is up, else at the next CONNACK;
  // false when ctx ends or the client is closed first.
  bool WaitConnected(const base::Context& ctx) override;

  // Checks the batch as the HTTPS transport does (1 to 100 messages, each
  // with this device's id, sequence numbers strictly increasing), publishes
  // its envelope on "uplink" and waits for an "uplink_ack" that covers the
  // batch's last sequence number. Each of the two waits (the broker's
  // publish acknowledgement, then the platform's) ends at the
  // acknowledgement time-out, at the end of ctx, or when the connection is
  // lost. The envelope holds the batch from its oldest message the
  // platform has not acknowledged: never a tail without its head. While a
  // copy of one of those messages counts, nothing is published: the
  // delivery waits, for the acknowledgement time-out at most, until the
  // platform acknowledges the batch (success) or none of its copies counts
  // any more (the platform acknowledged them, or their time ran out), and
  // then publishes at once from the oldest message still unacknowledged. A
  // batch the platform has acknowledged already, after its delivery
  // stopped waiting, succeeds at once. Messages of another device come
  // back as a RefusedError naming them, and nothing is published.
  base::Status Send(const base::Context& ctx,
                    const std::vector<platform::Message>& messages) override;

  // Waits at most a second for a received command; the wait asked for is
  // one second. A command is validated again at the current time: one that
  // no longer passes comes back as the error. The end of ctx gives its
  // error and no wait.
  remoteops::ClaimResult Claim(const base::Context& ctx) override;
  // Publish the result report on "command-results" and wait for the
  // platform's "command_result_ack" of the operation:
  //   {"id", "operation_id", "schema_version":1, "status":"complete"|"failure",
  //    ...the members of the result (or the failure)}, keys ascending.
  // A result member of a report member's name replaces it. The same report
  // again is not published while a copy of it counts, and succeeds at once
  // once the platform has acknowledged it.
  base::Status Complete(const base::Context& ctx, const std::string& id,
                        const base::json::Value& result) override;
  base::Status Fail(const base::Context& ctx, const std::string& id,
                    const remoteops::Failure& failure) override;
  // By HTTP to the descriptor's address.
  base::Status Put(const base::Context& ctx, const remoteops::Upload& upload,
                   std::string_view png) override;

  // Disconnects when connected, allowing 1000 ms for work in progress,
  // and stops connecting; deliveries and reports still waiting then fail
  // at once with "MQTT client closed". The client is not used afterwards.
  void Close();

  // The full topic of a suffix ("uplink", "acks", ...).
  std::string Topic(std::string_view suffix) const;
  const std::string& DeviceID() const;
  base::Duration AckTimeout() const;

  // The shared state of the client and the library's callbacks (state.h).
  struct State;

 private:
  friend base::Result<std::shared_ptr<Client>> New(const std::string&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   const std::string&, base::Duration, Options);
  struct Waiter;

  // Publishes with QoS 1, not retained, and waits for the broker's
  // acknowledgement; the wait ends early when `waiter` receives an outcome.
  // `result_id` names the command whose result report this is.
  // `seqs` are the uplink messages it carries.
  base::Status Publish(const base::Context& ctx, const std::string& topic,
                       const std::string& payload, const std::shared_ptr<Waiter>& waiter,
                       const std::string& result_id = {}, std::vector<std::uint64_t> seqs = {});
  // Waits for `waiter`'s outcome: "timed out waiting for <what>" after the
  // acknowledgement time-out.
  base::Status Wait(const base::Context& ctx, const std::shared_ptr<Waiter>& waiter,
                    std::string_view what);
  base::Status PublishResult(const base::Context& ctx, const std::string& id,
                             std::string_view status, const base::json::Value& result);

  std::shared_ptr<remoteops::OperationClient> uploader_;
  std::shared_ptr<State> st_;
  // The network thread: connects, reads, writes and reconnects.
  std::thread loop_;
  std::once_flag close_once_;
};

// Returns the client at once; it connects in the background (see above)
// and tells through LinkState whether it is connected. Until the first
// connection a Send fails at once, as while reconnecting.
//
// A received command is queued when it decodes and passes validation and
// its id is not queued or executing already; anything else, and the
// seventeenth while sixteen wait, is dropped without a word to the
// platform. A command carrying the retain flag (a retained message that
// the broker hands out again at every subscription) is never executed:
// one warning names the topic and the command id. A command id runs at
// most once while its lease lasts: the result of each command received
// is kept (at most 256, each until its lease ends), a redelivery of a
// finished command is answered by publishing that result again (unless a
// copy of it still waits for the broker's acknowledgement), and a result
// that was not acknowledged (the connection was cut, or the platform did
// not answer) is published again at every connection while the lease
// lasts. Commands and acknowledgements nesting deeper than 64 levels are
// dropped as undecodable before any parser sees them; those over 1 MiB are
// dropped with one warning naming the topic and the size. Every dropped
// message is still acknowledged to the broker, so it is never handed over
// again. An id that was not reported is released when Claim finds it no
// longer valid and when the runner claims again without reporting it (it
// then no longer executes it), so that a later delivery is taken.
//
// Refused before any connection: what ValidateSettings refuses (an invalid
// broker URL or scheme; a device id with "/", "+", "#" or NUL, or a topic
// root with "+" or "#", either of which would subscribe to other devices'
// topics or shift the topic levels; a client id the library refuses, empty
// or not UTF-8; a user name or password it would not send whole); an
// unreadable CA file ("read MQTT CA: ...") or one without certificates
// ("MQTT CA file contains no certificates"). The CA file is read only for
// an "ssl" broker. Nothing the broker does or fails to do is an error of
// New.
//
// `topic_root` loses its leading and trailing "/"; an ack_timeout that is
// not positive means 30 s.
base::Result<std::shared_ptr<Client>> New(const std::string& broker_url,
                                          const std::string& client_id,
                                          const std::string& username,
                                          const std::string& password,
                                          const std::string& ca_file,
                                          const std::string& topic_root,
                                          const std::string& device_id,
                                          base::Duration ack_timeout, Options options = {});

}  // namespace pylar::mqtttransport
