// The agent's picture of the cabinet: one Snapshot with a state record per
// device, the failure bookkeeping and the health rules.
//
// Copy rule: a Snapshot is copied by value, but everything that may be big
// is shared between copies — optional readings are shared_ptr<const T>
// (nullptr = none) and nested lists are SharedList. Nothing shared is ever
// changed in place. A writer builds a new reading record or list and assigns
// it, inside Store::Update; copies taken before keep what they had. The
// copy-on-write helpers (UpdateController, UpdateCard) do this for one entry
// of a list so that pollers need not spell it out.
//
// The health rules take the current time from the caller, on the wall clock
// and on the monotonic clock, so one caller judges every part of one copy
// against the same instant. The forms without a monotonic instant take the
// monotonic clock's current one at the call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time_format.h"
#include "internal/core/shared_list.h"
#include "internal/host/sample.h"
#include "internal/mc300/types.h"
#include "internal/novastar/readings.h"

namespace pylar::core {

// The staleness bound of the MC300 and NovaStar health rules, used alike by
// the API, the alert rules and the platform messages.
inline constexpr base::Duration kStaleAfter = std::chrono::seconds(30);

// A time point on the monotonic clock.
using MonoTime = std::chrono::steady_clock::time_point;

inline MonoTime MonoNow() { return std::chrono::steady_clock::now(); }

// The age of something stamped on both clocks: the wall clock's age, or the
// monotonic clock's when that is longer, since after a backward step the
// wall clock's age stays small (or goes negative) however long ago it was.
// An unset monotonic stamp (a record built by hand) leaves the wall clock's.
base::Duration AgeOf(base::Time then, MonoTime mono_then, base::Time now, MonoTime mono_now);

// The failure bookkeeping of one device link (the MC300's status read, a
// NovaStar controller's poll, the relay board's read), kept by these steps
// alone so that every link records and judges its attempts alike.
struct LinkHealth {
  base::Time LastOK{};  // start of the last successful attempt
  // The same success on the monotonic clock (unset in records built by hand),
  // so that a backward step of the wall clock cannot keep a silent link fresh.
  MonoTime LastOKSteady{};
  base::Time LastAttempt{};  // start of the last attempt
  std::string LastError;     // empty after a success
  std::int64_t Consecutive = 0;
  bool EverSucceeded = false;

  void RecordSuccess(base::Time now, MonoTime mono_now = MonoNow());
  // Leaves LastOK, EverSucceeded and the readings as they were.
  void RecordFailure(base::Time now, const base::Error& err);
  void RecordFailure(base::Time now, std::string message);

  // How long ago the last success was (AgeOf both stamps).
  base::Duration OKAge(base::Time now, MonoTime mono_now = MonoNow()) const;

  // Answered at least once, no failure since, and the last success no older
  // than stale_after (an age equal to the bound still counts).
  bool HealthyWithin(base::Duration stale_after, base::Time now,
                     MonoTime mono_now = MonoNow()) const;
};

// The MC300 part. Only the status read counts for the bookkeeping; the other
// reads keep their last good record.
struct DeviceState : LinkHealth {
  std::string Mode;  // "mock", "serial" or "disabled"
  bool Present = false;
  std::shared_ptr<const mc300::Status> Status;
  std::shared_ptr<const mc300::UserParameters> Parameters;
  std::shared_ptr<const mc300::PowerSupply> Power;
  std::shared_ptr<const mc300::SystemInfo> Info;

  // Present and HealthyWithin the bound.
  bool Healthy(base::Duration stale_after, base::Time now, MonoTime mono_now = MonoNow()) const;
};

struct NovaStarModuleVoltageState {
  std::uint8_t Module = 0;  // 1 to 4
  std::optional<float> Voltage1V;
  std::optional<float> Voltage2V;
};

struct NovaStarModulePresenceState {
  std::uint8_t Module = 0;  // 1 to 4
  novastar::ModulePresenceState State = novastar::ModulePresenceState::kUnknown;
  std::string RawHex;  // the four raw status bytes, lower-case, first byte first
};

struct NovaStarReceivingCardState {
  std::uint16_t Output = 0;
  std::uint16_t Board = 0;
  // The last telemetry read succeeded with a valid temperature and voltage.
  bool Healthy = false;
  std::optional<float> TemperatureC;
  std::optional<float> VoltageV;
  std::optional<std::uint8_t> ModuleMonitoringMarker;
  SharedList<NovaStarModuleVoltageState> ModuleVoltages;
  std::string ModuleVoltagesError;
  // The last successful module-presence check and its reported read time.
  SharedList<NovaStarModulePresenceState> ModulePresence;
  base::Time ModulePresenceReadAt{};
  // "trigger: ..." or "read: ..."; empty after a success.
  std::string ModulePresenceError;
  std::string LastError;  // of the last telemetry read
  base::Time ReadAt{};    // when the telemetry read finished
};

struct NovaStarModuleSummary {
  std::int64_t Total = 0;
  std::int64_t Present = 0;
  std::int64_t Absent = 0;
  std::int64_t Unknown = 0;
  bool Complete = false;
  base::Time CheckedAt{};  // latest check of any card; zero when none
};

struct NovaStarControllerState : LinkHealth {
  std::string ID;
  std::string Model;
  std::string Port;  // may be empty when the port is chosen by USB identity
  std::string USBSerial;
  bool Required = false;
  std::shared_ptr<const novastar::Brightness> Brightness;  // none when its last read failed
  std::string BrightnessError;
  std::shared_ptr<const novastar::AmbientLight> AmbientLight;  // none when its last read failed
  std::string AmbientLightError;
  std::optional<std::int64_t> ReceivingExpected;
  SharedList<NovaStarReceivingCardState> ReceivingCards;

  // HealthyWithin the bound; a poll succeeds when its brightness or its
  // ambient-light read does.
  bool Healthy(base::Duration stale_after, base::Time now, MonoTime mono_now = MonoNow()) const;

  // Four LED modules per receiving card; modules no card reported count as
  // unknown.
  NovaStarModuleSummary ModuleSummary() const;

  // The card with this output and board, or nullptr. The pointer is valid
  // while this state's card list is not replaced.
  const NovaStarReceivingCardState* FindCard(std::uint16_t output, std::uint16_t board) const;

  // Replaces the card list by one in which the card with this output and
  // board is changed by fn (called with NovaStarReceivingCardState&). A
  // card that is not there is added at the end with only Output and Board
  // set before fn sees it.
  template <class F>
  void UpdateCard(std::uint16_t output, std::uint16_t board, F&& fn) {
    for (std::size_t i = 0; i < ReceivingCards.size(); ++i) {
      const auto& card = ReceivingCards[i];
      if (card.Output == output && card.Board == board) {
        ReceivingCards = ReceivingCards.Modified(i, std::forward<F>(fn));
        return;
      }
    }
    NovaStarReceivingCardState card;
    card.Output = output;
    card.Board = board;
    std::forward<F>(fn)(card);
    ReceivingCards = ReceivingCards.Appended(std::move(card));
  }
};

struct NovaStarState {
  bool Enabled = false;
  std::int64_t Expected = 0;
  // One entry per configured controller, in configuration order; the
  // NovaStar poller addresses an entry by its position.
  SharedList<NovaStarControllerState> Controllers;

  // Replaces the controller list by one in which entry `index` is changed
  // by fn (called with NovaStarControllerState&). Returns false, changing
  // nothing, when there is no such entry.
  template <class F>
  bool UpdateController(std::size_t index, F&& fn) {
    if (index >= Controllers.size()) return false;
    Controllers = Controllers.Modified(index, std::forward<F>(fn));
    return true;
  }
};

struct SpoolState {
  std::int64_t Pending = 0;  // messages waiting in the spool
  std::int64_t Max = 0;      // the spool's capacity
  bool Valid = false;        // the spool could be counted
  std::string Error;         // why it could not
};

// Alert thresholds, fixed at start. A zero (or, for the durations and
// percentages, negative) value switches its rule off.
struct HostThresholds {
  bool AlertsDisabled = false;
  base::Duration StaleAfter{0};  // three host intervals
  std::uint64_t DiskWarnFreeBytes = 0;
  double DiskWarnFreePercent = 0;
  double SpoolWarnPercent = 0;
  std::uint64_t AgentMemoryWarnBytes = 0;
};

struct HostState {
  bool Enabled = false;
  base::Time StartedAt{};  // when the agent started
  std::shared_ptr<const host::Sample> Sample;  // the newest sample
  // When the poller took that sample in, on the monotonic clock (unset in
  // records built by hand).
  MonoTime SampleSteady{};
  SpoolState Spool;  // the spool's fill level at that sample
  HostThresholds Thresholds;
  // A collection fails when any block of the sample or the spool count
  // failed; LastError then holds the joined problem text.
  base::Time LastOK{};
  base::Time LastAttempt{};
  std::string LastError;
  std::int64_t Consecutive = 0;

  void RecordSuccess(base::Time now);
  void RecordFailure(base::Time now, std::string message);

  // Enabled, a sample exists, the spool was counted, the last collection
  // had no problem, and the sample is no older than Thresholds.StaleAfter
  // (when that is positive).
  bool MonitoringHealthy(base::Time now, MonoTime mono_now = MonoNow()) const;

  // The newest sample's age (AgeOf its stamps). REQUIRES: Sample is set.
  base::Duration SampleAge(base::Time now, MonoTime mono_now = MonoNow()) const;
};

struct CarrierState {
  std::string Serial;  // as remembered by the carrier client
  bool Valid = false;  // a non-empty serial without an error
  std::string Error;   // of the last serial read
};

struct RelayBoardState : LinkHealth {
  bool Enabled = false;
  std::string Port;
  std::uint8_t Address = 0;  // configured, then the one the board last answered on
  std::array<bool, 4> Relays{};  // relays 1 to 4, true = coil energised
  base::Time ReadAt{};  // start of the last successful read
  base::Duration StaleAfter{0};  // three poll intervals; 0 or less: no bound

  // Enabled and HealthyWithin StaleAfter (without a bound when that is not
  // positive).
  bool Healthy(base::Time now, MonoTime mono_now = MonoNow()) const;
};

struct CameraState {
  bool Enabled = false;
  std::string ID;
  std::string Device;  // device path
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t FrameRate = 0;
  bool Present = false;  // the device path existed at the last check
  base::Time LastChecked{};
  std::string LastError;  // empty when the device existed
};

struct Snapshot {
  std::string PylarID;
  base::Time At{};  // stamped by every Store::Update
  DeviceState MC300;
  NovaStarState NovaStar;
  HostState Host;
  CarrierState Carrier;
  RelayBoardState RelayBoard;
  CameraState Camera;
};

}  // namespace pylar::core
