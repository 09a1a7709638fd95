#include "internal/mqtttransport/client.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/thread.h"
#include "internal/mqtttransport/ledger.h"
#include "internal/mqtttransport/state.h"
#include "internal/mqtttransport/tls.h"
#include "internal/platform/batch.h"
#include "internal/platform/http_transport.h"

namespace pylar::mqtttransport {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using Clock = std::chrono::steady_clock;

constexpr int kQoS = 1;
constexpr int kKeepAliveSeconds = 30;
// How long the network thread blocks in the library at most; publications
// from other threads wake it at once.
constexpr int kLoopTimeoutMs = 100;

// The reason of a CONNACK that refused the connection.
std::string ConnackReason(int code) {
  switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "client identifier rejected";
    case 3: return "server unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorised";
    default: return fmt::format("code {}", code);
  }
}

// The library's error for a failed call, with the system's for a socket
// error.
std::string LibraryError(int rc, int err) {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return err != 0 ? std::string(std::strerror(err)) : "socket error";
    case MOSQ_ERR_CONN_LOST:
      return "connection closed";
    case MOSQ_ERR_NO_CONN:
      return "not connected";
    case MOSQ_ERR_KEEPALIVE:
      return "no answer from the broker within the keep-alive";
    case MOSQ_ERR_EAI:
      return "broker host name lookup failed";
    default:
      return base::ToLower(mosquitto_strerror(rc));
  }
}

// Whether the library keeps the QoS 1 publication it returned `rc` and
// `mid` for: taken, or kept for the next connection, as it does when it is
// not connected (it then says so and still hands out the id).
bool LibraryKeeps(int rc, int mid) {
  return rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && mid != 0);
}

Client::State* StateOf(void* obj) { return static_cast<Client::State*>(obj); }

}  // namespace

// ---- Publications (mu held).

void Client::State::Acknowledged(int mid, const Outgoing& o) {
  if (o.waiter) o.waiter->Published(std::nullopt);
  if (o.notice) notice_in_flight = false;
  ledger.Acknowledged(mid, o.seqs, o.result_id, Clock::now());
  if (!o.seqs.empty()) NudgeUplinkWaiters();
}

void Client::State::Track(int mid, Outgoing o) {
  // Only a kept report has copies to count.
  const bool kept = !o.result_id.empty() && finished.contains(o.result_id);
  ledger.Taken(mid, o.seqs, kept ? o.result_id : std::string());
  if (acked_early.contains(mid)) {
    Registered(mid);
    Acknowledged(mid, o);
    return;
  }
  Registered(mid);
  if (o.notice) notice_in_flight = true;
  outgoing[mid] = std::move(o);
}

bool Client::State::PublishNoWait(const std::string& topic, const std::string& payload, Outgoing o) {
  {
    std::lock_guard lock(mu);
    Registering();
  }
  int mid = 0;
  const int rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), kQoS, false);
  std::lock_guard lock(mu);
  if (!LibraryKeeps(rc, mid)) {
    Registered(mid);
    return false;
  }
  Track(mid, std::move(o));
  return rc == MOSQ_ERR_SUCCESS;
}

void Client::State::OnPublish(int mid) {
  std::lock_guard lock(mu);
  auto it = outgoing.find(mid);
  if (it == outgoing.end()) {
    // Its registration may be on its way; with none on its way, it is
    // the acknowledgement of a publication nobody keeps.
    if (registering > 0) acked_early.insert(mid);
    return;
  }
  Acknowledged(mid, it->second);
  outgoing.erase(it);
}

// ---- Library callbacks, on the network thread.

void Client::State::OnConnected() {
  attempt_connected = true;
  connected_at = Clock::now();
  int sub = 0;
  mosquitto_subscribe(mosq, nullptr, acks_topic.c_str(), kQoS);
  mosquitto_subscribe(mosq, &sub, commands_topic.c_str(), kQoS);
  std::vector<std::pair<std::string, std::string>> again;
  {
    std::lock_guard lock(mu);
    commands_subscription = sub;
    // What an earlier connection carried may be sent once more on this
    // one; what the library holds it sends again by itself.
    ledger.Connected();
    again = UnansweredResults();
  }
  for (auto& [id, report] : again) {
    PublishNoWait(results_topic, report, {.waiter = nullptr, .result_id = id, .notice = false, .seqs = {}});
  }
  {
    std::lock_guard lock(mu);
    connected = true;
  }
  connected_cv.notify_all();
}

void Client::State::OnMessage(const mosquitto_message& msg) {
  if (msg.topic == nullptr) return;
  const std::string topic = msg.topic;
  const bool ack = topic == acks_topic;
  if (!ack && topic != commands_topic) return;
  const std::size_t size = msg.payloadlen > 0 ? static_cast<std::size_t>(msg.payloadlen) : 0;
  if (size > kMaxIncomingBytes) {
    // The payload stays out of the log: it may be anything, of any size.
    log.Warn("MQTT message larger than 1 MiB dropped", {{"topic", topic}, {"bytes", size}});
    return;
  }
  const std::string payload(static_cast<const char*>(msg.payload), size);
  if (ack) {
    OnAck(payload);
  } else {
    OnCommand(topic, payload, msg.retain);
  }
}

void Client::State::OnAck(const std::string& payload) {
  using Json = nlohmann::json;
  // Parsing, copying and destroying a tree recurse once per level; the
  // command decoder makes the same check for commands.
  if (base::json::NestsDeeperThan(payload)) return;
  Json doc = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  std::string type, device, operation, code, message;
  std::uint64_t through = 0;
  const auto text = [&doc](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("type", type) || !text("device_id", device) || !text("operation_id", operation) ||
      !text("code", code) || !text("message", message)) {
    return;
  }
  if (auto it = doc.find("persisted_through_seq"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return;
    through = it->get<std::uint64_t>();
  }
  if (auto it = doc.find("retryable"); it != doc.end() && !it->is_null() && !it->is_boolean()) {
    return;
  }
  if (device != device_id) return;

  std::optional<std::uint64_t> beyond;
  std::unique_lock lock(mu);
  if (type == "uplink_ack") {
    // Beyond what this process published it would delete what was never
    // sent (a platform that kept its mark while the numbering started again).
    if (const std::uint64_t known = published_through.value_or(0); through > known) {
      if (!beyond_logged) beyond = known;
      beyond_logged = true;
      through = known;
    }
    for (auto& [seq, w] : uplink_waiters) {
      if (seq <= through) {
        w->Deliver(std::nullopt);
      } else {
        w->Nudge();  // a held-back delivery may go now
      }
    }
    persisted_through = std::max(persisted_through.value_or(0), through);
    ledger.Persisted(through, Clock::now());
    lock.unlock();
    if (beyond) {
      log.Warn("MQTT acknowledgement beyond the last published message ignored",
               {{"persisted_through_seq", doc["persisted_through_seq"].get<std::uint64_t>()},
                {"published_through", *beyond}});
    }
  } else if (type == "uplink_nack") {
    const Error err = Errorf("collector rejected uplink {}: {}", code, message);
    for (auto& [seq, w] : uplink_waiters) w->Deliver(err);
    // Refused: what it carried is to be sent again.
    ledger.Refused();
    ledger.Answered(Clock::now());
  } else if (type == "command_result_ack") {
    ledger.Answered(Clock::now());
    ResultAcknowledged(operation);
  }
}

// ---- The network thread.

std::string Client::State::AttemptFailure(int rc, int err, bool timed_out) {
  if (!handshake.verify_error.empty()) {
    return "TLS certificate verification failed: " + handshake.verify_error;
  }
  if (connack_code != 0) return "broker refused the connection: " + ConnackReason(connack_code);
  if (timed_out) return "no CONNACK within " + base::FormatDuration(connect_timeout);
  std::string library;
  {
    std::lock_guard lock(diag_mu);
    library = library_error;
  }
  if (rc == MOSQ_ERR_TLS || (!library.empty() && library.find("OpenSSL") != std::string::npos)) {
    return "TLS handshake failed" + (library.empty() ? std::string() : ": " + library);
  }
  return LibraryError(rc, err);
}

std::pair<int, int> Client::State::Serve(Clock::time_point attempt, bool& timed_out) {
  while (!stop.load()) {
    const int rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
    const int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) return {rc, err};
    if (mosquitto_socket(mosq) < 0) return {MOSQ_ERR_CONN_LOST, 0};
    // The library takes a socket error in the TLS handshake (a refused
    // connection, a reset) for a handshake still under way, and would
    // turn on the dead socket until the keep-alive ends it.
    if (!attempt_connected && handshake.socket_errno) return {MOSQ_ERR_ERRNO, *handshake.socket_errno};
    if (!attempt_connected && !timed_out && Clock::now() - attempt >= connect_timeout) {
      // A DISCONNECT would wait behind a TCP connect or TLS handshake
      // that never ends; the socket's own end does not.
      timed_out = true;
      ::shutdown(mosquitto_socket(mosq), SHUT_RDWR);
    }
  }
  return {MOSQ_ERR_SUCCESS, 0};
}

void Client::State::Loop() {
  bool host_set = false;
  base::Duration backoff = reconnect_base;
  std::string last_failure;
  Clock::time_point next = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(loop_mu);
      loop_cv.wait_until(lock, next, [this] { return closing || stop.load(); });
      if (closing || stop.load()) return;
    }
    const Clock::time_point attempt = Clock::now();
    attempt_connected = false;
    connack_code = 0;
    handshake.Clear();
    {
      std::lock_guard lock(diag_mu);
      library_error.clear();
    }
    int rc = host_set ? mosquitto_reconnect_async(mosq)
                      : mosquitto_connect_async(mosq, endpoint.host.c_str(), endpoint.port,
                                                kKeepAliveSeconds);
    int err = errno;
    if (rc != MOSQ_ERR_INVAL) host_set = true;
    bool timed_out = false;
    if (rc == MOSQ_ERR_SUCCESS) std::tie(rc, err) = Serve(attempt, timed_out);
    if (stop.load()) return;
    const Clock::time_point ended = Clock::now();
    bool was_connected = false;
    {
      std::lock_guard lock(mu);
      was_connected = connected;
      connected = false;
      commands_subscription = 0;
    }
    connected_cv.notify_all();
    if (was_connected) {
      const std::string cause = rc == MOSQ_ERR_SUCCESS ? "connection closed" : LibraryError(rc, err);
      FailWaiters(Errorf("MQTT connection lost: {}", cause));
      {
        std::lock_guard lock(loop_mu);
        if (closing) return;
      }
      // A connection that ends soon after its CONNACK (a broker that
      // closes every connection, a takeover) does not count as recovery.
      const auto lasted = ended - connected_at;
      if (lasted >= stable_after) backoff = reconnect_base;
      const base::Duration wait = base::Jitter(backoff, random);
      log.Warn("MQTT connection lost",
               {{"err", cause},
                {"connected_for", std::chrono::duration_cast<base::Duration>(lasted)},
                {"retry_in", wait}});
      next = ended + wait;
      backoff = std::min(backoff * 2, reconnect_max);
      last_failure.clear();
      continue;
    }
    const std::string reason = AttemptFailure(rc, err, timed_out);
    const base::Duration wait = base::Jitter(backoff, random);
    next = ended + wait;
    backoff = std::min(backoff * 2, reconnect_max);
    // One line for a run of like failures.
    if (reason != last_failure) {
      log.Warn("MQTT connection failed", {{"err", reason}, {"retry_in", wait}});
      last_failure = reason;
    }
  }
}

Client::Client() : st_(std::make_shared<State>()) {}

Client::~Client() {
  Close();
  if (st_->mosq != nullptr) mosquitto_destroy(st_->mosq);
  // The library holds a reference of its own, released above.
  if (st_->tls != nullptr) SSL_CTX_free(st_->tls);
}

std::string Client::Topic(std::string_view suffix) const { return st_->Topic(suffix); }
const std::string& Client::DeviceID() const { return st_->device_id; }
base::Duration Client::AckTimeout() const { return st_->ack_timeout; }

bool Client::Connected() const {
  std::lock_guard lock(st_->mu);
  return st_->connected;
}

bool Client::WaitConnected(const base::Context& ctx) {
  State& st = *st_;
  // The hook goes after the lock below is released: its callback takes it.
  base::DoneHook hook = ctx.OnDone([&st] {
    std::lock_guard lock(st.mu);
    st.connected_cv.notify_all();
  });
  std::unique_lock lock(st.mu);
  st.connected_cv.wait(lock, [&] { return st.connected || st.closed || ctx.Done(); });
  return st.connected;
}

void Client::Close() {
  std::call_once(close_once_, [this] {
    State& st = *st_;
    {
      std::lock_guard lock(st.loop_mu);
      st.closing = true;
    }
    st.loop_cv.notify_all();
    if (loop_.joinable()) {
      bool connected = false;
      {
        std::lock_guard lock(st.mu);
        connected = st.connected;
      }
      // The DISCONNECT goes out after whatever the library has queued.
      if (connected && mosquitto_disconnect(st.mosq) == MOSQ_ERR_SUCCESS) {
        std::unique_lock lock(st.mu);
        st.connected_cv.wait_for(lock, std::chrono::milliseconds(1000), [&st] { return !st.connected; });
      }
      st.stop = true;
      st.loop_cv.notify_all();
      loop_.join();
    }
    // A DISCONNECT still stuck behind a stalled link ends no wait by
    // itself: nothing is delivered or reported after this.
    {
      std::lock_guard lock(st.mu);
      st.connected = false;
      st.closed = true;
      st.FailWaitersLocked(Error::New("MQTT client closed"));
    }
    st.connected_cv.notify_all();
  });
}

base::Status Client::Publish(const base::Context& ctx, const std::string& topic,
                             const std::string& payload, const std::shared_ptr<Waiter>& w,
                             const std::string& result_id, std::vector<std::uint64_t> seqs) {
  State& st = *st_;
  std::optional<std::uint64_t> published_before;
  {
    // A publication while disconnected would wait in the library for the
    // next connection; the caller keeps it and tries again instead.
    std::lock_guard lock(st.mu);
    if (st.closed) return base::Fail(Error::New("MQTT client closed"));
    if (!st.connected) return base::Fail(Error::New("MQTT publish: not connected"));
    st.Registering();
    // Before the library has it: the platform's answer may come first.
    published_before = st.published_through;
    if (!seqs.empty()) st.published_through = std::max(published_before.value_or(0), seqs.back());
  }
  if (st.before_library_publish) st.before_library_publish();
  int mid = 0;
  const int rc = mosquitto_publish(st.mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), kQoS, false);
  const int err = errno;
  if (LibraryKeeps(rc, mid) && st.after_library_publish) st.after_library_publish();
  {
    std::lock_guard lock(st.mu);
    if (LibraryKeeps(rc, mid)) {
      // Lost with the connection just now, it goes at the next one: no
      // other copy may go there beside it.
      st.Track(mid, {.waiter = rc == MOSQ_ERR_SUCCESS ? w : nullptr, .result_id = result_id,
                     .notice = false, .seqs = std::move(seqs)});
    } else {
      st.Registered(mid);
      if (!seqs.empty() && st.published_through == seqs.back()) st.published_through = published_before;
    }
  }
  if (rc != MOSQ_ERR_SUCCESS) return base::Fail(Errorf("MQTT publish: {}", LibraryError(rc, err)));
  struct Forget {
    State& st;
    int mid;
    const std::shared_ptr<Waiter>& w;
    ~Forget() {
      // The entry stays until the broker's acknowledgement, which may come
      // after a reconnection, when the library sends the copy again.
      std::lock_guard lock(st.mu);
      if (auto it = st.outgoing.find(mid); it != st.outgoing.end() && it->second.waiter == w) {
        it->second.waiter = nullptr;
      }
    }
  } forget{st, mid, w};

  // The hook goes after the lock below is released: its callback takes it.
  base::DoneHook hook = ctx.OnDone([w] { w->Wake(); });
  std::unique_lock lock(w->mu);
  w->cv.wait_until(lock, Clock::now() + st.ack_timeout,
                   [&] { return w->published || w->done || ctx.Done(); });
  if (w->published) {
    if (w->publish_err) return base::Fail(*w->publish_err);
    return {};
  }
  // The outcome came first (a lost connection, or an acknowledgement that
  // overtook the broker's).
  if (w->done) {
    if (w->err) return base::Fail(*w->err);
    return {};
  }
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Canceled()).Wrap("MQTT publish"));
  return base::Fail(Error::New("MQTT publish timed out"));
}

base::Status Client::Wait(const base::Context& ctx, const std::shared_ptr<Waiter>& w,
                          std::string_view what) {
  base::DoneHook hook = ctx.OnDone([w] { w->Wake(); });
  std::unique_lock lock(w->mu);
  w->cv.wait_until(lock, Clock::now() + st_->ack_timeout, [&] { return w->done || ctx.Done(); });
  if (w->done) {
    if (w->err) return base::Fail(*w->err);
    return {};
  }
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Canceled()));
  return base::Fail(Errorf("timed out waiting for {}", what));
}

base::Status Client::Send(const base::Context& ctx,
                          const std::vector<platform::Message>& messages) {
  const std::string& device = st_->device_id;
  if (messages.empty() || messages.size() > platform::kMaxBatchMessages) {
    return base::Fail(Errorf("collector batch must contain 1 to 100 messages, got {}", messages.size()));
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].PylarID != device) {
      // Such a message fails here at every attempt; name all of them so that
      // the caller drops them and delivers the rest.
      std::vector<std::uint64_t> refused;
      for (const auto& m : messages) {
        if (m.PylarID != device) refused.push_back(m.Seq);
      }
      return base::Fail(base::Error::Make<platform::RefusedError>(
          fmt::format("message {} device mismatch", i), std::move(refused)));
    }
    if (i > 0 && messages[i].Seq <= messages[i - 1].Seq) {
      return base::Fail(Error::New("message sequences must be strictly increasing"));
    }
  }
  // Registered before publishing, so that an early acknowledgement finds it.
  const std::uint64_t key = messages.back().Seq;
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return base::Fail(Error::New("MQTT client closed"));
    if (!st_->connected) return base::Fail(Error::New("MQTT publish: not connected"));
    st_->uplink_waiters[key] = w;
  }
  struct Forget {
    State& st;
    std::uint64_t key;
    const std::shared_ptr<Waiter>& w;
    ~Forget() {
      std::lock_guard lock(st.mu);
      if (auto it = st.uplink_waiters.find(key); it != st.uplink_waiters.end() && it->second == w) {
        st.uplink_waiters.erase(it);
      }
    }
  } forget{*st_, key, w};

  // The envelope starts at the oldest message the platform has not
  // acknowledged: its acknowledgement then covers only what it was sent.
  // Whole or not at all: while a copy of one of its messages counts,
  // another would reach the platform as well, so the batch waits, for the
  // acknowledgement time-out at most, until the platform acknowledges it or
  // none of its copies counts any more; it then goes at once.
  const auto hold_until = Clock::now() + st_->ack_timeout;
  base::DoneHook hook = ctx.OnDone([w] { w->Wake(); });
  std::size_t first = 0;
  std::vector<std::uint64_t> seqs;
  for (;;) {
    std::optional<Clock::time_point> held;
    std::uint64_t nudges = 0;
    {
      std::lock_guard lock(st_->mu);
      // Acknowledged already, when no delivery was waiting for it any more.
      const auto& through = st_->persisted_through;
      if (through && key <= *through) return {};
      while (through && messages[first].Seq <= *through) ++first;
      seqs.clear();
      for (std::size_t i = first; i < messages.size(); ++i) seqs.push_back(messages[i].Seq);
      // Older messages are not sent again: their copies need no keeping.
      st_->ledger.ForgetBelow(messages.front().Seq);
      held = st_->ledger.CarriedUntil(seqs, Clock::now());
      std::lock_guard wlock(w->mu);
      nudges = w->nudges;
    }
    if (!held) break;
    std::unique_lock lock(w->mu);
    w->cv.wait_until(lock, std::min(*held, hold_until),
                     [&] { return w->done || ctx.Done() || w->nudges != nudges; });
    if (w->done) {
      if (w->err) return base::Fail(*w->err);
      return {};
    }
    if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::Canceled()));
    if (w->nudges == nudges && Clock::now() >= hold_until) {
      return base::Fail(Error::New("timed out waiting for durable uplink acknowledgement"));
    }
  }
  hook.Reset();

  const base::Time now = st_->Now();
  const auto from = messages.begin() + static_cast<std::ptrdiff_t>(first);
  const std::string body = first == 0 ? platform::EncodeBatch(messages, now)
                                      : platform::EncodeBatch({from, messages.end()}, now);
  if (auto st = Publish(ctx, st_->uplink_topic, body, w, {}, std::move(seqs)); !st) return st;
  return Wait(ctx, w, "durable uplink acknowledgement");
}

base::Result<std::shared_ptr<Client>> New(const std::string& broker_url,
                                          const std::string& client_id,
                                          const std::string& username,
                                          const std::string& password,
                                          const std::string& ca_file,
                                          const std::string& topic_root,
                                          const std::string& device_id,
                                          base::Duration ack_timeout, Options options) {
  if (auto ok = ValidateSettings(broker_url, client_id, username, password, topic_root, device_id); !ok) {
    return base::Fail(ok.error());
  }
  auto url = NormalizeBrokerURL(broker_url);
  if (!url) return base::Fail(url.error());
  const std::string_view root = detail::TrimmedRoot(topic_root);

  auto endpoint = detail::ParseEndpoint(*url);
  if (!endpoint) {
    return base::Fail(Errorf("invalid MQTT broker URL {}", base::Quote(base::RedactURLPassword(broker_url))));
  }
  std::string ca_pem;
  if (endpoint->tls && !ca_file.empty()) {
    auto text = ReadCAFile(ca_file);
    if (!text) return base::Fail(text.error());
    ca_pem = std::move(*text);
  }

  auto client = std::make_shared<Client>();
  Client::State& st = *client->st_;
  st.device_id = device_id;
  st.endpoint = *endpoint;
  st.root = std::string(root);
  st.ack_timeout = ack_timeout > base::Duration::zero() ? ack_timeout : kDefaultAckTimeout;
  st.ledger = Ledger(st.ack_timeout, options.Random);
  st.reconnect_base = std::max(options.ReconnectBase, base::Duration(std::chrono::milliseconds(1)));
  st.reconnect_max = std::max(options.ReconnectMax, st.reconnect_base);
  st.stable_after = options.StableAfter;
  st.connect_timeout = options.ConnectTimeout > base::Duration::zero() ? options.ConnectTimeout
                                                                      : std::chrono::seconds(30);
  st.random = std::move(options.Random);
  st.before_library_publish = std::move(options.BeforeLibraryPublish);
  st.after_library_publish = std::move(options.AfterLibraryPublish);
  st.now = std::move(options.Now);
  st.log = std::move(options.Log);
  client->uploader_ = options.Uploader ? std::move(options.Uploader) : DefaultUploader(device_id);
  st.uplink_topic = st.Topic("uplink");
  st.acks_topic = st.Topic("acks");
  st.commands_topic = st.Topic("commands");
  st.results_topic = st.Topic("command-results");

  detail::InitLibrary();
  // The session at the broker is kept (clean-session off); no file store.
  st.mosq = mosquitto_new(client_id.c_str(), false, &st);
  if (st.mosq == nullptr) {
    return base::Fail(Errorf("connect to MQTT broker: {}", errno == EINVAL ? "invalid client id" : std::strerror(errno)));
  }
  // Publications come from the platform client's and the runner's tasks.
  mosquitto_threaded_set(st.mosq, true);
  // Pinned, so that no reconnection falls back to 3.1.
  mosquitto_int_option(st.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A batch written right after an acknowledgement must not wait for the
  // broker's delayed ACK.
  mosquitto_int_option(st.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (!username.empty() || !password.empty()) {
    mosquitto_username_pw_set(st.mosq, username.empty() ? nullptr : username.c_str(),
                              password.empty() ? nullptr : password.c_str());
  }
  if (endpoint->tls) {
    if (auto ok = UseTLSContext(st.mosq, endpoint->host, ca_pem, &st.handshake, st.tls); !ok) {
      return base::Fail(ok.error());
    }
  }
  mosquitto_connect_callback_set(st.mosq, [](mosquitto*, void* obj, int rc) {
    auto* s = StateOf(obj);
    try {
      if (rc == 0) {
        s->OnConnected();
      } else {
        s->connack_code = rc;
      }
    } catch (...) {
    }
  });
  mosquitto_publish_callback_set(st.mosq, [](mosquitto*, void* obj, int mid) {
    try {
      StateOf(obj)->OnPublish(mid);
    } catch (...) {
    }
  });
  mosquitto_subscribe_callback_set(st.mosq, [](mosquitto*, void* obj, int mid, int, const int*) {
    try {
      StateOf(obj)->OnSubscribed(mid);
    } catch (...) {
    }
  });
  mosquitto_message_callback_set(st.mosq, [](mosquitto*, void* obj, const mosquitto_message* msg) {
    if (msg == nullptr) return;
    try {
      StateOf(obj)->OnMessage(*msg);
    } catch (...) {
    }
  });
  mosquitto_log_callback_set(st.mosq, [](mosquitto*, void* obj, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) == 0) return;
    try {
      StateOf(obj)->NoteLibraryError(text);
    } catch (...) {
    }
  });

  // The state outlives the thread: the client joins it before it goes.
  // Whether and when the broker answers is the thread's business: the
  // agent serves and spools meanwhile.
  auto loop = base::StartThread([&st] { st.Loop(); });
  if (!loop) return base::Fail(loop.error().Wrap("connect to MQTT broker"));
  client->loop_ = std::move(*loop);
  return client;
}

}  // namespace pylar::mqtttransport
