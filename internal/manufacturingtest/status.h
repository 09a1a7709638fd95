// The manufacturing test's state document, `Status`: what the API returns,
// what state.json and a run's report.json hold and what pylar-modes draws.
// Members are declared in their JSON order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time_format.h"
#include "internal/manufacturingtest/profile.h"

namespace pylar::manufacturingtest {

// Row states.
inline constexpr std::string_view kRowPending = "PENDING";
inline constexpr std::string_view kRowActive = "ACTIVE";
inline constexpr std::string_view kRowPass = "PASS";
inline constexpr std::string_view kRowFail = "FAIL";
inline constexpr std::string_view kRowSkipped = "SKIPPED";

// Results; a finished run's phase is its result.
inline constexpr std::string_view kResultRunning = "RUNNING";
inline constexpr std::string_view kResultPass = "PASS";
inline constexpr std::string_view kResultPassWithOverrides = "PASS_WITH_OVERRIDES";
inline constexpr std::string_view kResultFail = "FAIL";
inline constexpr std::string_view kResultAborted = "ABORTED";

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseDoor = "door";
inline constexpr std::string_view kPhaseFans = "fans";
inline constexpr std::string_view kPhaseSendingPowerMC300 = "sending_power_mc300";
inline constexpr std::string_view kPhaseSendingPowerRelay = "sending_power_relay";
inline constexpr std::string_view kPhaseVibration = "vibration";
inline constexpr std::string_view kPhaseLightCovered = "light_covered";
inline constexpr std::string_view kPhaseLightFlash = "light_flash";
inline constexpr std::string_view kPhaseRecovering = "recovering";
inline constexpr std::string_view kPhaseAborted = "aborted";

inline constexpr std::string_view kPromptOpenDoor = "OPEN DOOR";
inline constexpr std::string_view kPromptCloseDoor = "CLOSE DOOR";
inline constexpr std::string_view kPromptFan = "FAN 100%";
inline constexpr std::string_view kPromptPowerOffMC300 = "POWER SCREEN OFF (MC30)";
inline constexpr std::string_view kPromptPowerOffRelay = "POWER SCREEN OFF (RELAY BOARD)";
inline constexpr std::string_view kPromptHitPylar = "HIT PYLAR";
inline constexpr std::string_view kPromptFansAuto = "FANS AUTO";
inline constexpr std::string_view kPromptCoverLight = "COVER LIGHT SENSORS";
inline constexpr std::string_view kPromptFlashLight = "FLASH LIGHT SENSORS";

inline constexpr std::string_view kOverrideNote = "profile contains disabled or non-required checks";
inline constexpr std::string_view kDetailProfileOverride = "profile override";
inline constexpr std::string_view kInterruptedError = "previous test was interrupted; safe outputs are being restored";

// At most this many photo records stay in the document, whatever the
// camera keeps on disk.
inline constexpr std::size_t kMaxPhotos = 60;

struct Row {
  std::string ID;
  std::string Label;
  std::string State;
  std::string Detail;  // omitted when empty
  bool Active = false;  // omitted when false

  bool operator==(const Row&) const = default;
};

// What a check measured. The alternatives keep the type the check returned,
// because a row's summary writes a byte differently from a number.
using StepValue = std::variant<bool, std::int64_t, std::uint64_t, double, float, std::uint8_t, std::string,
                               std::array<bool, 4>>;
// Keys in ascending order, as they are written.
using StepValues = std::map<std::string, StepValue>;

struct StepRecord {
  std::string ID;
  base::Time StartedAt{};
  base::Time EndedAt{};
  bool Passed = false;
  bool Skipped = false;  // omitted when false
  std::string Error;     // omitted when empty
  StepValues Values;     // omitted when empty

  bool operator==(const StepRecord&) const = default;
};

struct PhotoRecord {
  std::string Path;
  std::string SHA256;

  bool operator==(const PhotoRecord&) const = default;
};

// Texts, lists and flags marked "omitted" are left out of the JSON when
// empty or false; the three times are always written (zero as
// 0001-01-01T00:00:00Z).
struct Status {
  std::int64_t SchemaVersion = 1;
  std::string LocalRunID;    // omitted when empty
  std::string ProfileName;    // omitted when empty
  std::string ProfileSHA256;  // omitted when empty
  base::Time StartedAt{};
  base::Time EndedAt{};
  base::Time UpdatedAt{};
  bool Running = false;
  std::string Phase;
  std::string Prompt;                  // omitted when empty
  std::string Result;                  // omitted when empty
  std::string Error;                   // omitted when empty
  std::string Serial;                  // omitted when empty
  std::vector<std::string> Overrides;  // omitted when empty
  std::vector<Row> Rows;
  std::vector<StepRecord> Steps;    // omitted when empty
  std::vector<PhotoRecord> Photos;  // omitted when empty

  bool operator==(const Status&) const = default;
};

// The 19 rows of the test screen in their order, all "PENDING".
std::vector<Row> defaultRows();

// The profile check that governs a row ("novastar" for "sending" and
// "receiving"), or nullptr for an unknown row id.
const Check* checkForRow(const Checks& checks, std::string_view row_id);

// The idle document an agent shows at start: phase "idle", 19 pending rows.
Status idleStatus(base::Time now);

// The document a new run starts with: "starting", "RUNNING", the profile's
// disabled checks marked "SKIPPED" and its override note.
Status startStatus(std::string local_run_id, const LoadedProfile& profile, base::Time now);

// Marks every row that a disabled check governs "SKIPPED" with
// "profile override".
void applyProfileRowsLocked(Status& status, const Profile& profile);

// JSON indented by two spaces with a trailing newline, members in order.
std::string EncodeStatus(const Status& status);

// Reads a document written by EncodeStatus. Unknown members are ignored; a
// member of the wrong type is an error.
base::Result<Status> DecodeStatus(std::string_view text);

// The detail of a passing check's row, from the values it returned.
std::string summarizeValues(const StepValues& values);
// One value as a row detail writes it.
std::string compactValue(const StepValue& value);

}  // namespace pylar::manufacturingtest
