#include "internal/mqtttransport/client.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/platform/batch.h"
#include "internal/platform/http_transport.h"
#include "internal/remoteops/client.h"
#include "internal/remoteops/command.h"

namespace pylar::mqtttransport {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using Clock = std::chrono::steady_clock;

constexpr int kQoS = 1;

std::string LibraryError(int rc) { return mqtt::exception(rc).what(); }

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The host of an absolute URL, or nothing when the text does not parse as
// one (control characters, a bad scheme, a port that is not a number, an
// unclosed "[").
std::optional<std::string_view> URLHost(std::string_view text, std::string_view& scheme) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  scheme = text.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) {
    return std::nullopt;
  }
  for (char c : scheme) {
    if (!IsSchemeChar(c)) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::string_view();  // opaque: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return host;
}

// How many certificates the PEM text holds.
int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return n;
}

base::Status CheckCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::PathErrorFromErrno("open", path, errno).Wrap("read MQTT CA"));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(base::PathErrorFromErrno("read", path, errno).Wrap("read MQTT CA"));
  if (CountCertificates(text.str()) == 0) {
    return base::Fail(Error::New("MQTT CA file contains no certificates"));
  }
  return {};
}

// The port of the broker URL ("tcp://host:1883/..."), or 0 when it has
// none.
int BrokerPort(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return 0;
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon).find(']') != std::string_view::npos) {
    return 0;
  }
  int port = 0;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}


// The command-sync notice, keys in ascending order.
std::string CommandSyncNotice() {
  nlohmann::json types = nlohmann::json::array();
  for (auto t : remoteops::kSupportedTypes) types.push_back(t);
  nlohmann::json notice = {
      {"schema_version", 1},
      {"supported_types", std::move(types)},
      {"type", "command_sync"},
  };
  return base::json::Compact(notice);
}

// The result report, every object's keys in ascending order: the result's
// members over the report's own.
base::Result<std::string> ResultReport(const std::string& id, std::string_view status,
                                       const base::json::Value& result) {
  if (!result.is_null() && !result.is_object()) {
    return base::Fail(Error::New("command result is not a JSON object"));
  }
  nlohmann::json report = {
      {"schema_version", 1},
      {"id", id},
      {"operation_id", id},
      {"status", status},
  };
  if (result.is_object()) {
    // Through our own encoder, so that the members are the text it writes.
    nlohmann::json members =
        nlohmann::json::parse(base::json::Compact(result), nullptr, /*allow_exceptions=*/false);
    if (!members.is_object()) return base::Fail(Error::New("command result is not a JSON object"));
    for (auto& [key, value] : members.items()) report[key] = std::move(value);
  }
  return base::json::Compact(report);
}

}  // namespace

// One waiting delivery or report: the broker's publish acknowledgement and
// the outcome signal, which holds one value (the first wins).
struct Client::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool published = false;
  std::optional<Error> publish_err;
  bool done = false;
  std::optional<Error> err;

  void Published(std::optional<Error> e) {
    std::lock_guard lock(mu);
    if (published) return;
    published = true;
    publish_err = std::move(e);
    cv.notify_all();
  }
  void Deliver(std::optional<Error> e) {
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
};

struct Client::State : public mqtt::iaction_listener {
  std::string device_id;
  std::string root;
  int broker_port = 0;
  base::Duration ack_timeout = kDefaultAckTimeout;
  std::function<base::Time()> now;
  base::Logger log;
  std::string uplink_topic, acks_topic, commands_topic, results_topic;

  // Guards the maps below.
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> uplink_waiters;
  std::map<std::string, std::shared_ptr<Waiter>> result_waiters;
  // Publications whose broker acknowledgement is awaited, by the id handed
  // to the library as the user context.
  std::map<std::uintptr_t, std::shared_ptr<Waiter>> publishes;
  std::uintptr_t next_publish = 0;
  // Received, validated commands waiting for Claim (at most kCommandQueue).
  std::deque<remoteops::Command> commands;
  std::condition_variable commands_cv;
  // Ids of the commands queued or executing.
  std::set<std::string> pending_commands;
  // The id that Claim last handed out and that was not reported yet.
  std::optional<std::string> claimed;

  // The library's client for the callbacks; cleared before it is destroyed.
  std::shared_mutex life_mu;
  mqtt::async_client* cli = nullptr;
  mqtt::ssl_options ssl;
  // What the last connection's handler started (guarded by mu). A
  // disconnect issued while these are outstanding is never completed by
  // the library, so Close waits for them first.
  std::vector<mqtt::token_ptr> started;

  base::Time Now() const { return now ? now() : std::chrono::system_clock::now(); }

  std::string Topic(std::string_view suffix) const {
    return fmt::format("{}/{}/{}", root, device_id, suffix);
  }

  void FailWaiters(const Error& err) {
    std::lock_guard lock(mu);
    for (auto& [seq, w] : uplink_waiters) w->Deliver(err);
    for (auto& [id, w] : result_waiters) w->Deliver(err);
  }

  std::shared_ptr<Waiter> PublishWaiter(const mqtt::token& tok) {
    const auto id = reinterpret_cast<std::uintptr_t>(tok.get_user_context());
    std::lock_guard lock(mu);
    auto it = publishes.find(id);
    return it == publishes.end() ? nullptr : it->second;
  }

  // The broker's publish acknowledgements.
  void on_success(const mqtt::token& tok) override {
    if (auto w = PublishWaiter(tok)) w->Published(std::nullopt);
  }
  void on_failure(const mqtt::token& tok) override {
    if (auto w = PublishWaiter(tok)) {
      w->Published(Errorf("MQTT publish: {}", LibraryError(tok.get_return_code())));
    }
  }

  // Every connection subscribes again and announces the command types; no
  // outcome is awaited.
  void OnConnected() {
    std::shared_lock life(life_mu);
    if (cli == nullptr) return;
    DisableNagleTowards(broker_port);
    std::vector<mqtt::token_ptr> tokens;
    try {
      tokens.push_back(cli->subscribe(acks_topic, kQoS));
      tokens.push_back(cli->subscribe(commands_topic, kQoS));
      tokens.push_back(
          cli->publish(mqtt::make_message(results_topic, CommandSyncNotice(), kQoS, false)));
    } catch (const std::exception&) {
      // The connection went again; the next one tries again.
    }
    std::lock_guard lock(mu);
    started = std::move(tokens);
  }

  // Waits until `until` for what the connection handler started.
  void AwaitStarted(Clock::time_point until) {
    std::vector<mqtt::token_ptr> tokens;
    {
      std::lock_guard lock(mu);
      tokens = started;
    }
    for (const auto& t : tokens) {
      try {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || !t->wait_for(left)) return;
      } catch (const std::exception&) {
        // Failed: no longer outstanding.
      }
    }
  }

  void OnConnectionLost(const std::string& cause) {
    FailWaiters(Errorf("MQTT connection lost: {}", cause.empty() ? "connection closed" : cause));
  }

  // Returning from here acknowledges the message to the broker, whatever
  // became of it: a message that cannot be taken must not come back.
  void OnMessage(const mqtt::const_message_ptr& msg) {
    if (!msg) return;
    const std::string& topic = msg->get_topic();
    const bool ack = topic == acks_topic;
    if (!ack && topic != commands_topic) return;
    const std::string& payload = msg->get_payload_str();
    if (payload.size() > kMaxIncomingBytes) {
      // The payload stays out of the log: it may be anything, of any size.
      log.Warn("MQTT message larger than 1 MiB dropped",
               {{"topic", topic}, {"bytes", payload.size()}});
      return;
    }
    if (ack) {
      OnAck(payload);
    } else {
      OnCommand(payload);
    }
  }

  // Nothing is reported to the platform for a dropped command.
  void OnCommand(const std::string& payload) {
    auto command = remoteops::DecodeCommand(payload);
    if (!command || !command->Validate(Now())) return;
    {
      std::lock_guard lock(mu);
      if (pending_commands.contains(command->ID)) return;  // a copy is queued or executing
      if (commands.size() >= kCommandQueue) return;         // a later delivery is taken
      pending_commands.insert(command->ID);
      commands.push_back(std::move(*command));
    }
    commands_cv.notify_all();
  }

  void OnAck(const std::string& payload) {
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

    std::lock_guard lock(mu);
    if (type == "uplink_ack") {
      for (auto& [seq, w] : uplink_waiters) {
        if (seq <= through) w->Deliver(std::nullopt);
      }
    } else if (type == "uplink_nack") {
      const Error err = Errorf("collector rejected uplink {}: {}", code, message);
      for (auto& [seq, w] : uplink_waiters) w->Deliver(err);
    } else if (type == "command_result_ack") {
      if (auto it = result_waiters.find(operation); it != result_waiters.end()) {
        it->second->Deliver(std::nullopt);
      }
    }
  }
};

void DisableNagleTowards(int port) {
  if (port <= 0) return;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
        type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    int peer_port = 0;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    } else {
      continue;
    }
    if (peer_port != port) continue;
    int one = 1;
    ::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ::closedir(dir);
}

Client::Client() : st_(std::make_shared<State>()) {}

Client::~Client() {
  Close();
  {
    std::unique_lock life(st_->life_mu);
    st_->cli = nullptr;
  }
  mqtt_.reset();
}

std::string Client::Topic(std::string_view suffix) const { return st_->Topic(suffix); }
const std::string& Client::DeviceID() const { return st_->device_id; }
base::Duration Client::AckTimeout() const { return st_->ack_timeout; }

void Client::Close() {
  std::call_once(close_once_, [this] {
    if (!mqtt_) return;
    try {
      if (mqtt_->is_connected()) {
        const auto until = Clock::now() + std::chrono::milliseconds(1000);
        st_->AwaitStarted(until);
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                                   std::chrono::milliseconds(100));
        mqtt_->disconnect(left)->wait_for(left + std::chrono::milliseconds(500));
      }
    } catch (const std::exception&) {
      // Already gone.
    }
  });
}

base::Status Client::Publish(const base::Context& ctx, const std::string& topic,
                             const std::string& payload, const std::shared_ptr<Waiter>& w) {
  std::uintptr_t id = 0;
  {
    std::lock_guard lock(st_->mu);
    id = ++st_->next_publish;
    st_->publishes[id] = w;
  }
  struct Forget {
    State& st;
    std::uintptr_t id;
    ~Forget() {
      std::lock_guard lock(st.mu);
      st.publishes.erase(id);
    }
  } forget{*st_, id};

  try {
    mqtt_->publish(mqtt::make_message(topic, payload, kQoS, false), reinterpret_cast<void*>(id),
                   *st_);
  } catch (const mqtt::exception& e) {
    return base::Fail(Errorf("MQTT publish: {}", e.what()));
  }
  // The hook goes after the lock below is released: its callback takes it.
  base::DoneHook hook = ctx.OnDone([w] { w->Wake(); });
  std::unique_lock lock(w->mu);
  w->cv.wait_until(lock, Clock::now() + st_->ack_timeout,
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
  const base::Time now = st_->now ? st_->now() : std::chrono::system_clock::now();
  const std::string body = platform::EncodeBatch(messages, now);

  // Registered before publishing, so that an early acknowledgement finds it.
  const std::uint64_t key = messages.back().Seq;
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(st_->mu);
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

  if (auto st = Publish(ctx, st_->uplink_topic, body, w); !st) return st;
  return Wait(ctx, w, "durable uplink acknowledgement");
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
  struct Release {
    State& st;
    const std::string& id;
    const std::shared_ptr<Waiter>* w = nullptr;
    ~Release() {
      std::lock_guard lock(st.mu);
      st.pending_commands.erase(id);
      if (st.claimed == id) st.claimed.reset();
      if (w == nullptr) return;
      if (auto it = st.result_waiters.find(id); it != st.result_waiters.end() && it->second == *w) {
        st.result_waiters.erase(it);
      }
    }
  } release{st, id, nullptr};
  auto report = ResultReport(id, status, result);
  if (!report) return base::Fail(report.error());
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(st.mu);
    st.result_waiters[id] = w;
  }
  release.w = &w;
  if (auto published = Publish(ctx, st.results_topic, *report, w); !published) return published;
  return Wait(ctx, w, "command result acknowledgement");
}

base::Result<std::string> NormalizeBrokerURL(std::string_view url) {
  std::string_view scheme;
  auto host = URLHost(url, scheme);
  if (!host || host->empty()) {
    return base::Fail(Errorf("invalid MQTT broker URL {}", base::Quote(base::RedactURLPassword(url))));
  }
  const std::string lower = base::ToLower(scheme);
  std::string normal;
  if (lower == "tcp" || lower == "mqtt") {
    normal = "tcp";
  } else if (lower == "ssl" || lower == "mqtts") {
    normal = "ssl";
  } else {
    return base::Fail(Errorf("unsupported MQTT broker scheme {}", base::Quote(scheme)));
  }
  return normal + std::string(url.substr(scheme.size()));
}

base::Result<std::shared_ptr<Client>> New(const std::string& broker_url,
                                          const std::string& client_id,
                                          const std::string& username,
                                          const std::string& password,
                                          const std::string& ca_file,
                                          const std::string& topic_root,
                                          const std::string& device_id,
                                          base::Duration ack_timeout, Options options) {
  auto url = NormalizeBrokerURL(broker_url);
  if (!url) return base::Fail(url.error());
  // Wildcards or a level separator in the device id would subscribe to
  // other devices' commands or shift the topic levels; a NUL would cut the
  // topic short.
  if (device_id.find_first_of(std::string_view("/+#\0", 4)) != std::string::npos) {
    return base::Fail(Errorf("MQTT device id {} must not contain \"/\", \"+\", \"#\" or NUL",
                       base::Quote(device_id)));
  }
  if (topic_root.find_first_of("+#") != std::string::npos) {
    return base::Fail(Errorf("MQTT topic root {} must not contain \"+\" or \"#\"", base::Quote(topic_root)));
  }
  std::string_view root = topic_root;
  while (root.starts_with('/')) root.remove_prefix(1);
  while (root.ends_with('/')) root.remove_suffix(1);

  const bool tls = url->starts_with("ssl:");
  if (tls && !ca_file.empty()) {
    if (auto st = CheckCAFile(ca_file); !st) return base::Fail(st.error());
  }

  auto client = std::make_shared<Client>();
  Client::State& st = *client->st_;
  st.device_id = device_id;
  st.broker_port = BrokerPort(*url);
  st.root = std::string(root);
  st.ack_timeout = ack_timeout > base::Duration::zero() ? ack_timeout : kDefaultAckTimeout;
  st.now = std::move(options.Now);
  st.log = std::move(options.Log);
  client->uploader_ = std::move(options.Uploader);
  if (!client->uploader_) {
    client->uploader_ = std::make_shared<remoteops::Client>(
        remoteops::NewClient("", device_id, "", std::chrono::seconds(30)));
  }
  st.uplink_topic = st.Topic("uplink");
  st.acks_topic = st.Topic("acks");
  st.commands_topic = st.Topic("commands");
  st.results_topic = st.Topic("command-results");

  mqtt::connect_options connect;
  try {
    // No persistence: the library's file store would write into the working
    // directory. The protocol is pinned so that a reconnection cannot fall
    // back to 3.1 and lose the session flag.
    client->mqtt_ = std::make_unique<mqtt::async_client>(
        *url, client_id, mqtt::create_options(MQTTVERSION_3_1_1), nullptr);
    connect.set_mqtt_version(MQTTVERSION_3_1_1);
    connect.set_clean_session(false);
    connect.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(30));
    connect.set_keep_alive_interval(std::chrono::seconds(30));
    connect.set_connect_timeout(std::chrono::seconds(30));
    if (!username.empty()) connect.set_user_name(username);
    if (!password.empty()) connect.set_password(password);
    if (tls) {
      // Copies of these settings keep pointing into the strings of the
      // original, so the original lives as long as the client.
      mqtt::ssl_options& ssl = st.ssl;
      ssl.set_enable_server_cert_auth(true);
      // The library checks the host name only when told to.
      ssl.set_verify(true);
      ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
      if (!ca_file.empty()) {
        // A trust store replaces the default roots; the directory brings
        // them back.
        ssl.set_trust_store(ca_file);
        ssl.ca_path("/etc/ssl/certs");
      }
      connect.set_ssl(ssl);
    }
  } catch (const mqtt::exception& e) {
    return base::Fail(Errorf("connect to MQTT broker: {}", e.what()));
  }
  {
    std::unique_lock life(st.life_mu);
    st.cli = client->mqtt_.get();
  }
  // The callbacks run on the library's threads; they hold the state, not
  // the client.
  std::shared_ptr<Client::State> shared = client->st_;
  client->mqtt_->set_connected_handler([shared](const std::string&) {
    try {
      shared->OnConnected();
    } catch (...) {
    }
  });
  client->mqtt_->set_connection_lost_handler([shared](const std::string& cause) {
    try {
      shared->OnConnectionLost(cause);
    } catch (...) {
    }
  });
  client->mqtt_->set_message_callback([shared](mqtt::const_message_ptr msg) {
    try {
      shared->OnMessage(msg);
    } catch (...) {
    }
  });

  // The library does not retry the first connection itself.
  const auto deadline = Clock::now() + options.ConnectWait;
  for (;;) {
    const auto attempt = Clock::now();
    mqtt::token_ptr tok;
    try {
      tok = client->mqtt_->connect(connect);
    } catch (const mqtt::exception& e) {
      return base::Fail(Errorf("connect to MQTT broker: {}", e.what()));
    }
    bool finished = false;
    bool connected = false;
    try {
      const auto left = deadline - Clock::now();
      finished = tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(left, Clock::duration::zero())));
      connected = finished;
    } catch (const mqtt::exception&) {
      finished = true;  // refused or unreachable: try again
    }
    if (connected) break;
    const auto next = attempt + options.ConnectRetry;
    if (!finished || next >= deadline) {
      return base::Fail(Error::New("connect to MQTT broker timed out"));
    }
    std::this_thread::sleep_until(next);
  }
  return client;
}

}  // namespace pylar::mqtttransport
