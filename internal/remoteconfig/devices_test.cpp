// Brightness and fans end to end: the real NovaStar client against
// sending cards on pseudo-terminals, the real MC300 wire client and serial
// transport against a fake controller.
#include "internal/remoteconfig/devices.h"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/mc300/fake_controller.h"
#include "internal/mc300/mock.h"
#include "internal/mc300/pids.h"
#include "internal/mc300/serial_transport.h"
#include "internal/mc300/wire_client.h"
#include "internal/novastar/client.h"
#include "internal/novastar/pty_peer.h"
#include "internal/novastar/registers.h"
#include "internal/remoteconfig/manager.h"
#include "internal/testutil/temp_dir.h"
#include "proto/mc300/mc300.pb.h"

namespace pylar::remoteconfig {
namespace {

using namespace std::chrono_literals;
namespace pb = ::com::protobuf::gen;

// A sending card that keeps the global level it was given.
class Card {
 public:
  explicit Card(std::uint8_t level) : level_(level) {
    // The peer's thread runs this handler, so the level, write count and skew are atomics the test
    // reads beside it. A write to the brightness register lands at its first payload byte plus the
    // skew; every other request is answered with the current level followed by 1, 2, 3, 4.
    peer_.Serve([this](const novastar::Request& req, int) {
      if (req.Code == novastar::kCodeWrite && req.Register == novastar::kRegBrightness &&
          !req.Payload.empty()) {
        writes_.fetch_add(1);
        level_ = static_cast<std::uint8_t>(req.Payload[0] + skew_.load());
        return Answer(req, {});
      }
      return Answer(req, {level_.load(), 1, 2, 3, 4});
    });
    // Every open uses a 5 ms read time-out, whatever duration the client passes.
    novastar::ClientDeps deps{.open = [](const std::string& name, int baud, base::Duration) {
      return novastar::OpenPort(name, baud, 5ms);
    }};
    auto c = novastar::NewSelectedClient(peer_.Path(), "", "", "", 0, "mctrl300", 0, 0, deps);
    EXPECT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }

  std::shared_ptr<novastar::Client> client() const { return client_; }
  std::uint8_t level() const { return level_; }
  int writes() const { return writes_; }
  // The card lands `skew` off every level it is given.
  void SetSkew(int skew) { skew_ = skew; }

 private:
  static novastar::testing::Bytes Answer(const novastar::Request& req, novastar::testing::Bytes p) {
    return novastar::testing::ReplyFrame(novastar::testing::AnswerTo(req, std::move(p)));
  }

  novastar::testing::PtyPeer peer_;
  std::atomic<std::uint8_t> level_;
  std::atomic<int> writes_{0};
  std::atomic<int> skew_{0};
  std::shared_ptr<novastar::Client> client_;
};

// An MC300 whose fans follow the commanded speed (never below 13 %),
// unless `stuck` holds them at a fraction.
class Controller {
 public:
  Controller() {
    // Fan-speed commands are logged as (channel, speed) pairs, and only channel 0 moves the
    // simulated speed; status requests report two equal PWM fractions; anything else gets an empty
    // reply.
    fc_.SetHandler([this](const pb::Mc30UserProWrapper& req) -> mc300::testing::FakeController::Bytes {
      if (req.cmd() == mc300::kPidDebugSetFanSpeed) {
        pb::DebugSetFanSpeedRequest r;
        r.ParsePartialFromString(req.payload());
        std::lock_guard lock(mu_);
        commands_.emplace_back(r.ch(), r.speed());
        if (r.ch() == 0) speed_ = r.speed();
        pb::DebugSetFanSpeedResponse ok;
        ok.set_result(true);
        return mc300::testing::ReplyTo(req, ok);
      }
      if (req.cmd() == mc300::kPidGetControlCardStatus) {
        pb::GetControlCardStatusResponse s;
        std::lock_guard lock(mu_);
        // Example: speed 10 gives 0.13 and speed 60 gives 0.60; after Stick(0.4f) every read
        // reports 0.4 until the fraction is set back to 0 or below.
        const float f = stuck_ > 0 ? stuck_ : static_cast<float>(std::max(speed_, 13)) / 100.0f;
        s.add_fan_pwm_drive(f);
        s.add_fan_pwm_drive(f);
        return mc300::testing::ReplyTo(req, s);
      }
      return mc300::testing::EmptyReply(req);
    });
    auto t = mc300::NewSerialTransport({.Port = fc_.Path(),
                                        .BaudRate = 115200,
                                        .DataBits = 8,
                                        .Parity = "none",
                                        .StopBits = "1",
                                        .ReadTimeout = 5ms,
                                        .ReconnectDelay = 30ms,
                                        .Logger = base::Logger()});
    EXPECT_TRUE(t) << t.error().Message();
    std::shared_ptr<mc300::Transport> transport = std::move(*t);
    client_ = mc300::New(transport, {.Address = 0, .Timeout = 1s, .Logger = base::Logger()});
  }
  // Runs before the members are destroyed, so the fake controller still serves the line while the
  // client closes.
  ~Controller() { (void)client_->Close(); }

  std::shared_ptr<mc300::Client> client() const { return client_; }
  std::vector<std::pair<int, int>> Commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  void Stick(float fraction) {
    std::lock_guard lock(mu_);
    stuck_ = fraction;
  }

 private:
  mc300::testing::FakeController fc_;
  std::shared_ptr<mc300::Client> client_;
  std::mutex mu_;
  std::vector<std::pair<int, int>> commands_;
  int speed_ = 0;
  float stuck_ = 0;
};

// A configuration command carrying `revision`, with `patch` parsed as JSON.
remoteops::Command Command(std::uint64_t revision, std::string_view patch) {
  remoteops::Command c;
  c.ID = "cmd";
  c.Type = std::string(remoteops::kConfiguration);
  c.Parameters.ConfigRevision = revision;
  c.Parameters.Config = Config::parse(patch);
  return c;
}

TEST(DevicesTest, BrightnessAndFansOverTheSerialLinks) {
  Card a(200), b(90);
  Controller mc;
  testutil::TempDir dir;
  Manager m;
  m.Path = dir.Join("configuration-state.json");
  m.Initial = Config{{"heartbeat_interval_seconds", 60}, {"telemetry_interval_seconds", 300}};
  m.NovaStar = NovaStarCards({{"A", a.client()}, {"B", b.client()}});
  m.NovaStarTimeout = 1s;
  m.MC300 = mc.client();
  m.Fans = FanControl(mc.client());
  ASSERT_NE(m.Fans, nullptr);
  // With a 5 ms pause the fan check polls for about 300 ms, roughly sixty reads, before giving up.
  m.FanVerificationTimeout = 300ms;
  m.FanVerificationInterval = 5ms;

  // Traced: A at 10 % is lround(25.5) = 26 and B at 100 % is 255; the fans get speed 10, which the
  // controller reports as 0.13, within tolerance of max(10, 13) / 100, so 13 is the effective
  // percent.
  auto [result, failure] = m.Apply(
      base::Context::Background(),
      Command(1, R"({"brightness":{"mode":"manual","percent":{"A":10,"B":100}},)"
                 R"("fan_control":{"mode":"manual","speed_percent":10}})"));
  ASSERT_FALSE(failure) << failure->Code << ": " << failure->Message;
  EXPECT_EQ(a.level(), 26);
  EXPECT_EQ(b.level(), 255);
  EXPECT_EQ(mc.Commands(), (std::vector<std::pair<int, int>>{{0, 10}}));
  EXPECT_EQ(result["applied_config"]["fan_control"],
            base::json::Value::parse(R"({"effective_percent":13,"mode":"manual","requested_percent":10})"));

  // Card B now lands one level low, and the fans stick at 40 %: the command
  // is undone on both links.
  b.SetSkew(-1);
  mc.Stick(0.4f);
  // Revision 2: A reads 26 and is written 128 (lround(127.5)), which reads back fine; B reads 255,
  // its write of 128 lands at 127 and fails the read-back, so the rollback walks back through B
  // then A. The fans are never reached, so no fan command is sent.
  auto [again, refused] = m.Apply(
      base::Context::Background(),
      Command(2, R"({"brightness":{"percent":{"A":50,"B":50}},"fan_control":{"speed_percent":60}})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Code, "VERIFICATION_FAILED");
  EXPECT_EQ(refused->Message, "NovaStar B brightness readback mismatch");
  EXPECT_EQ(a.level(), 26);
  EXPECT_EQ(b.level(), 254);  // the rollback write of 255, landed one low as well
  b.SetSkew(0);
  // Revision 2 again, since the failed command saved nothing and the stored revision is still 1.
  // The merged desired keeps A at 10 % and B at 100 %, so A is rewritten 26 and B goes from 254 to
  // 255; the fans then get 60, read 0.4 until the time-out, are set back to the stored 10, and
  // both cards are rolled back.
  auto [third, fan_refused] =
      m.Apply(base::Context::Background(), Command(2, R"({"fan_control":{"speed_percent":60}})"));
  ASSERT_TRUE(fan_refused);
  EXPECT_EQ(fan_refused->Code, "VERIFICATION_FAILED");
  EXPECT_EQ(fan_refused->Message, "MC300 fan PWM mismatch: requested=60% got=[40.0% 40.0%]");
  // Back to the speed the first command applied.
  EXPECT_EQ(mc.Commands(), (std::vector<std::pair<int, int>>{{0, 10}, {0, 60}, {0, 10}}));
}

TEST(DevicesTest, TheMockOffersNoFanControl) {
  // The mock client has no BenchController role, so it yields null just as a null client does.
  std::shared_ptr<mc300::Client> mock = mc300::NewMock();
  EXPECT_EQ(FanControl(mock), nullptr);
  EXPECT_EQ(FanControl(nullptr), nullptr);
}

}  // namespace
}  // namespace pylar::remoteconfig
