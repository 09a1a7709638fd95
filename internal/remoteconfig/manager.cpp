#include "internal/remoteconfig/manager.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "internal/base/atomic_file.h"
#include "internal/base/bounded_file.h"
#include "internal/remoteconfig/merge.h"
#include "internal/remoteconfig/view.h"

namespace pylar::remoteconfig {
namespace {

using base::Errorf;
using base::Fail;

constexpr const char* kInvalid = "INVALID_CONFIGURATION";
constexpr const char* kApplyFailed = "APPLY_FAILED";
constexpr const char* kVerificationFailed = "VERIFICATION_FAILED";
constexpr const char* kHardwareUnavailable = "HARDWARE_UNAVAILABLE";

// The PWM fraction the controller reports for a commanded speed is never
// below 13 %.
constexpr int kMinimumPWMPercent = 13;
constexpr double kPWMTolerance = 0.011;

// percent × 255 / 100, rounded half away from zero; percent is whole.
std::uint8_t Level(double percent) {
  return static_cast<std::uint8_t>(std::lround(percent * 255.0 / 100.0));
}

std::optional<std::int64_t> IntegerOf(const Config& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The fan speed that was in effect before a command: the applied manual
// speed of the stored state, else automatic control (0).
std::int32_t PreviousFanSpeed(const Config& applied) {
  auto it = applied.find(kFanControlKey);
  if (it == applied.end() || !it->is_object()) return 0;
  auto mode = it->find("mode");
  if (mode == it->end() || *mode != "manual") return 0;
  auto speed = IntegerOf(*it, "requested_percent");
  if (!speed || *speed < 0 || *speed > 100) return 0;
  return static_cast<std::int32_t>(*speed);
}

// A card changed by the command, with the level it had before.
struct Changed {
  std::string screen;
  std::shared_ptr<BrightnessCard> card;
  std::uint8_t level = 0;
};

}  // namespace

struct Manager::Outcome {
  State state;
  std::optional<remoteops::Failure> failure;
};

base::Result<State> Manager::Load() {
  State initial{.Revision = 0, .Desired = Initial, .Applied = Initial};
  auto text = base::ReadBoundedFile(Path, {.max_bytes = kMaxStateBytes});
  std::optional<base::Error> undecodable;
  if (!text) {
    if (base::IsNotExist(text.error())) return initial;
    // An error of the system may pass (and a directory was put there on
    // purpose); a FIFO, a device or an oversized file never will.
    if (text.error().As<base::PathError>() != nullptr) {
      return Fail(text.error().Wrap("read configuration state"));
    }
    struct stat st {};
    if (::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Fail(base::PathErrorFromErrno("read", Path, EISDIR).Wrap("read configuration state"));
    }
    undecodable = text.error().Wrap("read configuration state");
  } else {
    auto decoded = DecodeState(*text);
    if (decoded) return decoded;
    undecodable = decoded.error().Is(IncompleteState())
                      ? decoded.error()
                      : decoded.error().Wrap("decode configuration state");
  }
  const base::Error err = *undecodable;
  // A file that can never be read would fail every command for good: keep
  // it for inspection and start over from the initial configuration.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::string aside = fmt::format("{}.corrupt-{}", Path, ns.count());
  if (std::rename(Path.c_str(), aside.c_str()) != 0) {
    const int e = errno;
    Log.Error("configuration state file cannot be decoded or moved aside",
              {{"path", Path}, {"err", err}, {"move_err", base::FromErrno(e)}});
    return Fail(err);
  }
  Log.Error("configuration state file cannot be decoded; moved aside",
            {{"path", Path}, {"moved_to", aside}, {"err", err}});
  return initial;
}

base::Status Manager::Save(const State& s) const {
  std::string text = EncodeState(s);
  if (text.size() > kMaxStateBytes) {
    return Fail(base::Error::New("configuration state is larger than 1 MiB"));
  }
  if (auto made = base::MkdirAll(base::DirOf(Path), 0700, Fs); !made) return made;
  // Synced: a power loss must not leave an empty file that start-up moves
  // aside, dropping the accepted revision.
  return base::WriteFileAtomic(Path, text, {.mode = 0600, .sync = true, .fs = Fs, .log = &Log});
}

Manager::Outcome Manager::run(const base::Context& ctx, std::uint64_t revision,
                              const Config& patch, bool restore) {
  const auto fail = [](const char* code, std::string message) {
    return Outcome{.state = {}, .failure = remoteops::Failure{.Code = code, .Message = std::move(message)}};
  };
  auto loaded = Load();
  if (!loaded) return fail(kApplyFailed, loaded.error().Message());
  const State stored = std::move(*loaded);

  Config desired = stored.Desired;
  Merge(desired, patch);
  if (revision < stored.Revision) return fail(kInvalid, "configuration revision is stale");
  if (revision == stored.Revision) {
    if (desired != stored.Desired) return fail(kInvalid, "same revision has different content");
    // Answered from the file only while the file says what runs: after a
    // restore that failed, the repeat is applied again.
    if (!restore && stored_in_effect_) return Outcome{.state = stored, .failure = std::nullopt};
  }
  if (base::json::Compact(desired).size() > kMaxDesiredBytes) {
    return fail(kInvalid, "desired configuration is larger than 64 KiB");
  }

  auto view = ReadView(desired);
  if (!view) return fail(kInvalid, view.error().Message());
  std::set<std::string> screens;
  for (const auto& [id, card] : NovaStar) screens.insert(id);
  const auto supplied = [&](const char* key) {
    return patch.contains(key) || desired.value(key, Config()) != stored.Desired.value(key, Config());
  };
  const IntervalChecks checks{.heartbeat = supplied(kHeartbeatKey),
                              .telemetry = supplied(kTelemetryKey)};
  if (auto valid = Validate(*view, screens, checks); !valid) {
    return fail(kInvalid, valid.error().Message());
  }

  Config applied = desired;
  const base::Duration timeout =
      NovaStarTimeout >= base::Duration(1) ? NovaStarTimeout : kDefaultNovaStarTimeout;
  std::vector<Changed> changed;
  const auto rollback = [&]() -> std::optional<base::Error> {
    std::string errors;
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
      if (auto st = it->card->SetGlobalBrightness(it->level, timeout); !st) {
        if (!errors.empty()) errors += "\n";
        errors += fmt::format("NovaStar {}: {}", it->screen, st.error().Message());
      }
    }
    changed.clear();
    if (errors.empty()) return std::nullopt;
    return base::Error::New(std::move(errors));
  };

  // Brightness; automatic mode sends nothing to the cards.
  if (view->Brightness && view->Brightness->Mode == "manual") {
    for (const auto& [screen, percent] : view->Brightness->Percent) {
      const auto& card = NovaStar.at(screen);
      auto before = card->ReadBrightness(timeout);
      if (!before) {
        // The card is left alone and missing from what was applied.
        applied[kBrightnessKey]["percent"].erase(screen);
        continue;
      }
      const std::uint8_t level = Level(percent);
      // Remembered before the write: a write that fails half-way may still
      // have changed the card.
      changed.push_back(Changed{.screen = screen, .card = card, .level = before->Global});
      if (auto set = card->SetGlobalBrightness(level, timeout); !set) {
        (void)rollback();
        return fail(kApplyFailed, fmt::format("NovaStar {}: {}", screen, set.error().Message()));
      }
      auto after = card->ReadBrightness(timeout);
      if (!after || after->Global != level) {
        std::string message = fmt::format("NovaStar {} brightness readback mismatch", screen);
        if (!after) message += "\n" + after.error().Message();
        if (auto rb = rollback()) message += "\n" + rb->Message();
        return fail(kVerificationFailed, std::move(message));
      }
    }
  }

  // Fans.
  bool fans_commanded = false;
  const std::int32_t previous_speed = PreviousFanSpeed(stored.Applied);
  const auto restore_fans = [&] {
    // Not bound to the command's context: the fans go back even when the
    // command was cancelled.
    (void)Fans->SetFanDebugSpeed(base::Context::Background(), 0, previous_speed);
  };
  if (view->FanControl) {
    if (!Fans || !MC300) {
      (void)rollback();
      return fail(kHardwareUnavailable, "MC300 fan control is unavailable");
    }
    const bool manual = view->FanControl->Mode == "manual";
    const auto speed =
        manual ? static_cast<std::int32_t>(std::lround(*view->FanControl->SpeedPercent)) : 0;
    if (auto set = Fans->SetFanDebugSpeed(ctx, 0, speed); !set) {
      restore_fans();
      (void)rollback();
      return fail(kApplyFailed, fmt::format("MC300 fan control: {}", set.error().Message()));
    }
    fans_commanded = true;
    std::optional<double> expected;
    if (manual) expected = std::max(speed, kMinimumPWMPercent) / 100.0;
    auto verified = verifyFans(ctx, expected);
    if (!verified) {
      restore_fans();
      (void)rollback();
      return fail(kVerificationFailed, verified.error().Message());
    }
    Config fan = Config::object();
    fan["mode"] = view->FanControl->Mode;
    if (manual) {
      fan["requested_percent"] = speed;
      fan["effective_percent"] = std::lround(static_cast<double>((*verified->FanPWM)[0]) * 100.0);
    }
    applied[kFanControlKey] = std::move(fan);
  }

  // Intervals, on every command (a null one stands for the configured
  // default), but handed over only when they differ from the last hand-over
  // of this run: every hand-over restarts the platform client's timers.
  if (Intervals) {
    const std::int64_t heartbeat =
        view->Heartbeat.value_or(IntegerOf(Initial, kHeartbeatKey).value_or(60));
    const std::int64_t telemetry =
        view->Telemetry.value_or(IntegerOf(Initial, kTelemetryKey).value_or(60));
    const std::pair<std::int64_t, std::int64_t> wanted{heartbeat, telemetry};
    // The platform client takes positive intervals only; a configured one
    // below a second (0 here) stays as the client has it.
    if (heartbeat > 0 && telemetry > 0 && handed_ != wanted) {
      auto st = Intervals->UpdateIntervals(ctx, std::chrono::seconds(heartbeat),
                                           std::chrono::seconds(telemetry));
      if (!st) {
        if (fans_commanded) restore_fans();
        (void)rollback();
        return fail(kApplyFailed, fmt::format("update reporting intervals: {}", st.error().Message()));
      }
      handed_ = wanted;
    }
  }

  State next{.Revision = revision, .Desired = std::move(desired), .Applied = std::move(applied)};
  bool in_effect = true;
  if (auto saved = Save(next); !saved) {
    // Judged on what was asked for, not on what was measured (a fan read
    // back within the tolerance, a card that missed its read): the stored
    // revision is in effect (a state directory remounted read-only), and
    // undoing it would leave the cards at levels no file mentions.
    if (next.Revision != stored.Revision || next.Desired != stored.Desired) {
      if (fans_commanded) restore_fans();
      (void)rollback();
      return fail(kApplyFailed, saved.error().Message());
    }
    Log.Warn("configuration state not rewritten", {{"path", Path}, {"err", saved.error()}});
    // The file's applied configuration is not what was measured: a repeat
    // must not be answered from it.
    in_effect = next.Applied == stored.Applied;
  }
  stored_in_effect_ = in_effect;
  return Outcome{.state = std::move(next), .failure = std::nullopt};
}

base::Result<mc300::Status> Manager::verifyFans(const base::Context& ctx,
                                                std::optional<double> expected) {
  using Clock = std::chrono::steady_clock;
  const base::Duration limit =
      FanVerificationTimeout > base::Duration(0) ? FanVerificationTimeout : kDefaultFanVerificationTimeout;
  const base::Duration pause = FanVerificationInterval > base::Duration(0)
                                   ? FanVerificationInterval
                                   : kDefaultFanVerificationInterval;
  const auto deadline = Clock::now() + limit;
  bool seen_pwm = false;
  std::string last;
  for (;;) {
    auto st = MC300->Status(ctx);
    if (st && st->FanPWM && st->FanPWM->size() >= 2) {
      seen_pwm = true;
      if (!expected) return st;
      const double first = (*st->FanPWM)[0];
      const double second = (*st->FanPWM)[1];
      if (std::abs(first - *expected) <= kPWMTolerance &&
          std::abs(second - *expected) <= kPWMTolerance) {
        return st;
      }
      last = fmt::format("MC300 fan PWM mismatch: requested={:.0f}% got=[{:.1f}% {:.1f}%]",
                         *expected * 100, first * 100, second * 100);
    } else {
      last = "cannot verify MC300 fan PWM";
      // Appended in two steps: g++ 12 at -O3 takes `"\n" + string` for an
      // overlapping copy (-Wrestrict).
      if (!st) last.append("\n").append(st.error().Message());
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (!ctx.SleepFor(std::min<base::Duration>(pause, deadline - now))) {
      const base::Error cause = ctx.Err().value_or(base::Canceled());
      return Fail(base::Error::WithCause(cause.Message() + "\n" + last, cause));
    }
  }
  if (seen_pwm && expected) return Fail(base::Error::New(last));
  return Fail(base::Error::New("cannot verify MC300 fan PWM\n" + last));
}

remoteops::Outcome Manager::Apply(const base::Context& ctx, const remoteops::Command& command) {
  const Config patch = command.Parameters.Config.value_or(Config::object());
  Outcome out = run(ctx, command.Parameters.ConfigRevision, patch, /*restore=*/false);
  if (out.failure) return remoteops::Outcome{.result = nullptr, .failure = std::move(out.failure)};
  return remoteops::Outcome{.result = StateDocument(out.state), .failure = std::nullopt};
}

std::optional<remoteops::Failure> Manager::Restore(const base::Context& ctx) {
  auto loaded = Load();
  std::optional<remoteops::Failure> failure;
  if (!loaded) {
    failure = remoteops::Failure{.Code = kApplyFailed, .Message = loaded.error().Message()};
  } else if (loaded->Revision != 0) {
    failure = run(ctx, loaded->Revision, Config::object(), /*restore=*/true).failure;
  }
  if (failure) stored_in_effect_ = false;
  return failure;
}

}  // namespace pylar::remoteconfig
