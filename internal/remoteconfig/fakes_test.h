// Role fakes for the manager's tests: brightness cards, an MC300 with fan
// control, and a platform client's interval updater, each with switches for
// failures.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/mc300/client.h"
#include "internal/platform/interval_updater.h"
#include "internal/remoteconfig/devices.h"

namespace pylar::remoteconfig::testing {

// What happened to the devices, in order, for checking rollbacks across cards.
struct Journal {
  std::vector<std::string> entries;
  void Add(std::string e) { entries.push_back(std::move(e)); }
};

class FakeCard final : public BrightnessCard {
 public:
  FakeCard(std::string name, std::uint8_t level, Journal* journal = nullptr)
      : name_(std::move(name)), level_(level), journal_(journal) {}

  base::Result<novastar::Brightness> ReadBrightness(base::Duration) override {
    ++reads;
    if (fail_reads > 0) {
      --fail_reads;
      return base::Fail(base::Error::New("read timed out"));
    }
    novastar::Brightness b;
    b.Global = readback_offset != 0 && writes.size() > 0
                   ? static_cast<std::uint8_t>(level_ + readback_offset)
                   : level_;
    return b;
  }

  base::Status SetGlobalBrightness(std::uint8_t level, base::Duration) override {
    writes.push_back(level);
    if (journal_) journal_->Add(name_ + "=" + std::to_string(level));
    if (fail_writes > 0) {
      --fail_writes;
      // The write may have reached the card before its answer was lost.
      if (write_lands_on_failure) level_ = level;
      return base::Fail(base::Error::New("no answer"));
    }
    level_ = level;
    return {};
  }

  std::uint8_t level() const { return level_; }

  int fail_reads = 0;
  int fail_writes = 0;
  bool write_lands_on_failure = false;
  // Read-backs after a write report the level plus this.
  int readback_offset = 0;
  int reads = 0;
  std::vector<std::uint8_t> writes;

 private:
  std::string name_;
  std::uint8_t level_;
  Journal* journal_;
};

// An MC300 whose fans report a PWM fraction per commanded speed. Called
// from the test's thread only.
class FakeMC300 final : public mc300::Client, public mc300::BenchController {
 public:
  base::Status Close() override { return {}; }
  base::Result<mc300::PowerSupply> PowerSupply(const base::Context&) override {
    return mc300::PowerSupply{};
  }
  base::Result<mc300::Status> Status(const base::Context&) override {
    ++status_reads;
    if (!status_script.empty()) {
      auto next = status_script.front();
      status_script.pop_front();
      if (!next) return base::Fail(base::Error::New("no answer from MC300"));
      mc300::Status st;
      st.FanPWM = *next;
      return st;
    }
    if (status_error) return base::Fail(base::Error::New(*status_error));
    mc300::Status st;
    const float f = static_cast<float>(std::max(speed_, 13)) / 100.0f;
    st.FanPWM = pwm ? pwm(speed_) : std::vector<float>{f, f};
    return st;
  }
  base::Result<mc300::SystemInfo> SystemInfo(const base::Context&) override {
    return mc300::SystemInfo{};
  }
  base::Result<mc300::UserParameters> UserParameters(const base::Context&) override {
    return mc300::UserParameters{};
  }
  base::Status SetFanDebugSpeed(const base::Context&, std::int32_t channel,
                                std::int32_t percent) override {
    fan_calls.emplace_back(channel, percent);
    if (fail_fan > 0) {
      --fail_fan;
      return base::Fail(base::Error::New("MC300 rejected fan debug-speed command"));
    }
    speed_ = percent;
    return {};
  }
  base::Status SetHeaterRelay(const base::Context&, bool, bool) override { return {}; }
  base::Status SetPowerRelay(const base::Context&, bool, bool) override { return {}; }

  std::vector<std::pair<std::int32_t, std::int32_t>> fan_calls;
  int fail_fan = 0;
  int status_reads = 0;
  // Scripted answers first (nullopt = a failed read), then `pwm` or the
  // commanded speed (never below 13 %, as the controller drives).
  std::deque<std::optional<std::vector<float>>> status_script;
  std::optional<std::string> status_error;
  std::function<std::vector<float>(std::int32_t speed)> pwm;

 private:
  std::int32_t speed_ = 0;
};

class FakeIntervals final : public platform::IntervalUpdater {
 public:
  base::Status UpdateIntervals(const base::Context&, base::Duration heartbeat,
                               base::Duration telemetry) override {
    calls.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(heartbeat).count(),
                       std::chrono::duration_cast<std::chrono::seconds>(telemetry).count());
    if (fail) return base::Fail(base::DeadlineExceeded());
    return {};
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  bool fail = false;
};

}  // namespace pylar::remoteconfig::testing
