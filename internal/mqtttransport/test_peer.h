// Test and benchmark support for the MQTT link: the platform's side as a
// Paho client, a library apart from the one under test. Included by
// test_broker.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "internal/mqtttransport/nagle.h"

namespace pylar::mqtttransport::testing {

// The platform's side: subscribes to every device's "uplink" and
// "command-results" under `root`, records what arrives and, while
// accepting, acknowledges each batch durably.
class Peer {
  static int PortOf(const std::string& url) {
    auto colon = url.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  }

 public:
  struct Received {
    std::string topic;
    std::string payload;
  };

  Peer(const std::string& url, std::string root, std::string client_id = "platform-peer")
      : root_(std::move(root)),
        cli_(url, client_id, mqtt::create_options(MQTTVERSION_3_1_1), nullptr) {
    cli_.set_message_callback([this](mqtt::const_message_ptr m) { OnMessage(m); });
    cli_.set_connected_handler([this, port = PortOf(url)](const std::string&) {
      DisableNagleTowards(port);
      try {
        cli_.subscribe(root_ + "/+/uplink", 1);
        cli_.subscribe(root_ + "/+/command-results", 1);
      } catch (...) {
      }
    });
    auto opts = mqtt::connect_options_builder()
                    .mqtt_version(MQTTVERSION_3_1_1)
                    .clean_session(false)
                    .automatic_reconnect(std::chrono::milliseconds(100), std::chrono::seconds(1))
                    .connect_timeout(std::chrono::seconds(5))
                    .finalize();
    try {
      ok_ = cli_.connect(opts)->wait_for(std::chrono::seconds(10));
      // The subscriptions are made by the connected handler; one round trip
      // more makes sure the broker has them.
      if (ok_) ok_ = cli_.subscribe(root_ + "/+/uplink", 1)->wait_for(std::chrono::seconds(10));
    } catch (...) {
      ok_ = false;
    }
    // The library serves every client of a process from one receive thread
    // that waits up to a second in poll() on the sockets it already has, so
    // a second client's connection (the agent's, in a test) would take
    // seconds to be noticed. Traffic of our own wakes that poll often.
    if (ok_) {
      try {
        cli_.subscribe(tick_topic_, 0)->wait_for(std::chrono::seconds(10));
      } catch (...) {
      }
      ticker_ = std::thread([this] {
        std::unique_lock lock(tick_mu_);
        while (!tick_cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; })) {
          try {
            cli_.publish(mqtt::make_message(tick_topic_, "", 0, false));
          } catch (...) {
          }
        }
      });
    }
  }
  ~Peer() {
    if (ticker_.joinable()) {
      {
        std::lock_guard lock(tick_mu_);
        stop_ = true;
      }
      tick_cv_.notify_all();
      ticker_.join();
    }
    try {
      if (cli_.is_connected()) cli_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (...) {
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Ok() const { return ok_; }

  // What the peer does with a batch: acknowledge it (through its last
  // sequence number), refuse it with a code, or say nothing.
  enum class Mode { kAck, kNack, kSilent };
  void SetMode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  // On: a message the broker delivers again (its PUBACK from the peer was
  // cut by a broker restart) is neither recorded nor acknowledged, so that
  // only the client's own copies count.
  void SetIgnoreRedeliveries(bool on) {
    std::lock_guard lock(mu_);
    ignore_redeliveries_ = on;
  }
  // Off: nothing is kept (benchmarks).
  void SetRecording(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }

  void Publish(const std::string& topic, const std::string& payload, bool retained = false) {
    try {
      cli_.publish(mqtt::make_message(topic, payload, 1, retained))->wait_for(std::chrono::seconds(5));
    } catch (...) {
    }
  }
  // Without waiting for the broker: the only form a callback may use.
  void PublishAsync(const std::string& topic, const std::string& payload) {
    try {
      cli_.publish(mqtt::make_message(topic, payload, 1, false));
    } catch (...) {
    }
  }
  void Ack(const std::string& device, std::uint64_t through) {
    Publish(fmt::format("{}/{}/acks", root_, device),
            fmt::format(R"({{"type":"uplink_ack","device_id":"{}","persisted_through_seq":{}}})",
                        device, through));
  }

  std::vector<Received> Messages() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The uplink payloads that the peer acknowledged, in order.
  std::vector<std::string> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  std::size_t Count(const std::string& topic) const {
    std::lock_guard lock(mu_);
    return counts_.contains(topic) ? counts_.at(topic) : 0;
  }
  // Waits until `pred` holds on the received messages; false after `limit`.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(received_); });
  }
  bool WaitCount(const std::string& topic, std::size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return counts_.contains(topic) && counts_.at(topic) >= n; });
  }
  // Called for every arriving message before it is recorded, on the
  // library's receiving thread (so it must not wait for the broker).
  void OnEach(std::function<void(const Received&)> f) {
    std::lock_guard lock(mu_);
    on_each_ = std::move(f);
  }

 private:
  // The number of the envelope's last message: the last "seq" member, as
  // no reading carries one (cheaper than decoding the whole batch).
  static std::uint64_t LastSeq(const std::string& payload) {
    auto at = payload.rfind("\"seq\":");
    if (at == std::string::npos) return 0;
    std::uint64_t seq = 0;
    for (std::size_t i = at + 6; i < payload.size() && payload[i] >= '0' && payload[i] <= '9'; ++i) {
      seq = seq * 10 + static_cast<std::uint64_t>(payload[i] - '0');
    }
    return seq;
  }

  void OnMessage(const mqtt::const_message_ptr& m) {
    if (!m || m->get_topic() == tick_topic_) return;
    Received r{m->get_topic(), m->get_payload_str()};
    std::function<void(const Received&)> each;
    Mode mode;
    {
      std::lock_guard lock(mu_);
      if (ignore_redeliveries_ && m->is_duplicate()) return;
      each = on_each_;
      mode = mode_;
    }
    if (each) each(r);
    const bool uplink = r.topic.ends_with("/uplink");
    std::string device;
    std::uint64_t last = 0;
    if (uplink) {
      const auto end = r.topic.size() - std::string_view("/uplink").size();
      const auto start = r.topic.rfind('/', end - 1) + 1;
      device = r.topic.substr(start, end - start);
      last = LastSeq(r.payload);
      if (mode == Mode::kAck) {
        // Recorded before the acknowledgement leaves, as a durable store would.
        std::lock_guard lock(mu_);
        if (recording_) accepted_.push_back(r.payload);
      }
    }
    if (uplink && mode == Mode::kAck) {
      try {
        cli_.publish(mqtt::make_message(
            fmt::format("{}/{}/acks", root_, device),
            fmt::format(R"({{"type":"uplink_ack","device_id":"{}","persisted_through_seq":{}}})",
                        device, last),
            1, false));
      } catch (...) {
      }
    } else if (uplink && mode == Mode::kNack) {
      try {
        cli_.publish(mqtt::make_message(
            fmt::format("{}/{}/acks", root_, device),
            fmt::format(R"({{"type":"uplink_nack","device_id":"{}","code":"outage","message":"try later"}})",
                        device),
            1, false));
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(mu_);
      ++counts_[r.topic];
      if (recording_) received_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  const std::string root_;
  const std::string tick_topic_ = "pylar-test/peer-tick";
  mqtt::async_client cli_;
  std::thread ticker_;
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool stop_ = false;
  bool ok_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::kAck;
  bool recording_ = true;
  bool ignore_redeliveries_ = false;
  std::vector<Received> received_;
  std::vector<std::string> accepted_;
  std::map<std::string, std::size_t> counts_;
  std::function<void(const Received&)> on_each_;
};

}  // namespace pylar::mqtttransport::testing
