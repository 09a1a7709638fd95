// What the client's tests share: quick reconnection options, batches of
// heartbeats, and the fixtures of a client on a real mosquitto broker with
// the platform's side as a peer, one of them with a clock and uploader of
// the test's for the remote operations.
//
// Fixtures of one name must be one class in every file, or GoogleTest
// refuses their tests: hence a named namespace, not an anonymous one.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/mqtttransport/client.h"
#include "internal/mqtttransport/test_broker.h"
#include "internal/platform/test_util.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::mqtttransport::testing {

using namespace std::chrono_literals;

inline constexpr char kDevice[] = "dev-1";
inline constexpr char kRoot[] = "fleet";

// Short enough that no test waits long for a connection that cannot come.
inline Options Quick() {
  Options o;
  o.ReconnectBase = 100ms;
  o.ReconnectMax = 1s;
  return o;
}

// Waits for a connection: New returns before the first one.
inline bool Up(const std::shared_ptr<Client>& c, base::Duration limit = 20s) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  return c->WaitConnected(ctx);
}

inline std::vector<platform::Message> Batch(std::uint64_t first, std::uint64_t last,
                                            std::string device = kDevice) {
  std::vector<platform::Message> out;
  for (auto s = first; s <= last; ++s) out.push_back(platform::testing::Heartbeat(device, s));
  return out;
}

inline std::string ErrorOf(const base::Status& st) { return st ? std::string() : st.error().Message(); }

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<Mosquitto>(tmp_.path());
    ASSERT_TRUE(broker_->running()) << "mosquitto did not start; see " << broker_->Log();
    peer_ = std::make_unique<Peer>(broker_->URL(), kRoot);
    ASSERT_TRUE(peer_->Ok());
  }

  std::shared_ptr<Client> Connect(base::Duration ack_timeout = 5s, std::string root = kRoot,
                                  std::string client_id = "agent-1") {
    auto c = New(broker_->URL("mqtt"), client_id, "user", "pass", "", root, kDevice, ack_timeout,
                 Quick());
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    EXPECT_TRUE(Up(*c));
    return *c;
  }

  // Runs Send on a task of its own.
  std::future<base::Status> SendAsync(const std::shared_ptr<Client>& c,
                                      std::vector<platform::Message> batch,
                                      base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async, [c, batch = std::move(batch), ctx] {
      return c->Send(ctx, batch);
    });
  }

  testutil::TempDir tmp_;
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<Peer> peer_;
};

// ---- Remote operations over the same connection.

inline std::string ConfigCommand(const std::string& id,
                                 const std::string& lease = "2026-06-01T00:01:00Z") {
  return R"({"id":")" + id + R"(","type":"configuration/v1","lease_expires_at":")" + lease +
         R"(","parameters":{"config_revision":1,"config":{}}})";
}

// Stands in for the REST client's uploads.
struct FakeUploader : remoteops::OperationClient {
  remoteops::ClaimResult Claim(const base::Context&) override { return {}; }
  base::Status Complete(const base::Context&, const std::string&, const base::json::Value&) override {
    return {};
  }
  base::Status Fail(const base::Context&, const std::string&, const remoteops::Failure&) override {
    return {};
  }
  base::Status Put(const base::Context&, const remoteops::Upload& u, std::string_view png) override {
    puts.emplace_back(u.URL, std::string(png));
    return base::Fail(base::Error::New("upload refused"));
  }
  std::vector<std::pair<std::string, std::string>> puts;
};

class CommandTest : public BrokerTest {
 protected:
  // The peer's callbacks read members of this class, which would otherwise
  // go before the base class's peer and its thread.
  ~CommandTest() override { peer_.reset(); }
  void SetUp() override {
    BrokerTest::SetUp();
    if (HasFatalFailure()) return;
    Options o = Quick();
    o.Now = [this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    };
    o.Uploader = uploader_;
    o.Log = base::Logger(logs_, {});
    auto c = New(broker_->URL(), "agent-1", "", "", "", kRoot, kDevice, 5s, o);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = *c;
    ASSERT_TRUE(peer_->WaitCount(results_, 1));
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ += d;
  }
  void Deliver(const std::string& payload) { peer_->Publish(commands_, payload); }
  // Everything delivered so far has been handled: messages reach the
  // client in order, and an acknowledgement sent last ends a waiting batch.
  void Settle() {
    peer_->SetMode(Peer::Mode::kSilent);
    const auto before = peer_->Count(uplink_);
    ++seq_;
    auto pending = SendAsync(client_, Batch(seq_, seq_));
    ASSERT_TRUE(peer_->WaitCount(uplink_, before + 1));
    peer_->Ack(kDevice, seq_);
    ASSERT_TRUE(pending.get());
  }
  // The result reports of one operation that the platform received.
  std::vector<std::string> Reports(const std::vector<Peer::Received>& msgs, const std::string& op) {
    std::vector<std::string> out;
    for (const auto& m : msgs) {
      if (m.topic == results_ && m.payload.find(R"("operation_id":")" + op + "\"") != std::string::npos) {
        out.push_back(m.payload);
      }
    }
    return out;
  }
  // The platform acknowledges every result report.
  void AcknowledgeResults() {
    peer_->OnEach([this](const Peer::Received& r) {
      if (r.topic != results_ || r.payload.find("command_sync") != std::string::npos) return;
      const std::string op = nlohmann::json::parse(r.payload).value("operation_id", "");
      peer_->PublishAsync("fleet/dev-1/acks",
                          R"({"type":"command_result_ack","device_id":"dev-1","operation_id":")" + op + R"("})");
    });
  }
  std::string ClaimedID() {
    auto got = client_->Claim(base::Context::Background());
    EXPECT_EQ(got.wait, 1s);
    if (got.error) return "error: " + got.error->Message();
    return got.command ? got.command->ID : "";
  }

  const std::string commands_ = "fleet/dev-1/commands";
  const std::string results_ = "fleet/dev-1/command-results";
  const std::string uplink_ = "fleet/dev-1/uplink";
  std::mutex clock_mu_;
  base::Time now_ = platform::testing::T("2026-06-01T00:00:00Z");
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  std::shared_ptr<base::MemoryLogWriter> logs_ = std::make_shared<base::MemoryLogWriter>();
  std::shared_ptr<Client> client_;
  std::uint64_t seq_ = 0;
};

}  // namespace pylar::mqtttransport::testing
