// The remote-configuration manager: applies "configuration/v1" commands —
// the platform client's reporting intervals, the NovaStar cards' brightness
// and the MC300's fan speed — and keeps the desired and applied
// configuration with its revision in one state file.
//
// Every accepted command applies the whole merged configuration: brightness
// (written, read back, rolled back on a later failure), fans (commanded and
// verified through the PWM the controller reports), the intervals, then
// the state file. A failed command leaves the file unchanged.
//
// Start-up fills the public fields and then leaves them alone. Apply and
// Restore run on the remote-operations runner's task only, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/file_system.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/mc300/client.h"
#include "internal/platform/interval_updater.h"
#include "internal/remoteconfig/devices.h"
#include "internal/remoteconfig/state.h"
#include "internal/remoteops/command.h"
#include "internal/remoteops/handlers.h"

namespace pylar::remoteconfig {

inline constexpr const char* kStateFileName = "configuration-state.json";
inline constexpr base::Duration kDefaultNovaStarTimeout = std::chrono::seconds(3);
inline constexpr base::Duration kDefaultFanVerificationTimeout = std::chrono::seconds(5);
inline constexpr base::Duration kDefaultFanVerificationInterval = std::chrono::milliseconds(250);
// The largest state file read, and so the largest one written.
inline constexpr std::size_t kMaxStateBytes = std::size_t{1} << 20;
// The largest desired configuration accepted, as compact JSON: it is kept
// twice in the state file and applied again at every start.
inline constexpr std::size_t kMaxDesiredBytes = std::size_t{64} << 10;

class Manager final : public remoteops::ConfigurationHandler,
                      public remoteops::ConfigurationRestorer {
 public:
  // The state file.
  std::string Path;
  // The starting desired configuration: both interval keys with the
  // configured intervals in whole seconds.
  Config Initial = Config::object();
  // By screen id.
  std::map<std::string, std::shared_ptr<BrightnessCard>> NovaStar;
  // Per brightness read or write; below 1 ns means 3 s.
  base::Duration NovaStarTimeout{0};
  // For reading the fan PWM back; may be null.
  std::shared_ptr<mc300::Client> MC300;
  // Null for the mock and when the MC300 is disabled.
  std::shared_ptr<mc300::BenchController> Fans;
  // The platform client; may be null.
  std::shared_ptr<platform::IntervalUpdater> Intervals;
  // 0 or less: 5 s and 250 ms.
  base::Duration FanVerificationTimeout{0};
  base::Duration FanVerificationInterval{0};
  // Where a state file that cannot be decoded, an unchanged state that
  // cannot be rewritten, and a directory sync failing after the new file
  // is in place are reported.
  base::Logger Log;
  // Takes the state file's writes; null for the system's file system.
  base::FileSystem* Fs = nullptr;

  // Applies a validated "configuration/v1" command: its "config" patch at
  // its "config_revision". A merged desired configuration over
  // kMaxDesiredBytes fails with "INVALID_CONFIGURATION", "desired
  // configuration is larger than 64 KiB". On success the result is {"config_revision",
  // "desired_config", "applied_config"} of the new state; a repeated command
  // is answered from the state file without touching anything, except
  // while the file does not say what runs (after a restore that failed, or
  // one whose rewrite failed with other measured values): then it is
  // applied again.
  remoteops::Outcome Apply(const base::Context& ctx, const remoteops::Command& command) override;

  // Applies the stored configuration again and saves it at the same
  // revision; nothing when no command was ever accepted. When only the
  // rewrite fails, what was applied stays and the failure is logged: the
  // revision and the desired configuration are those stored, whatever the
  // measured values (fan read-back, cards that answered) say.
  std::optional<remoteops::Failure> Restore(const base::Context& ctx) override;

  // The state as the file holds it: a missing file gives revision 0 with
  // Initial as both configurations. A file that cannot be decoded is moved
  // aside (to Path + ".corrupt-<Unix ns>") with an error log line, and reads
  // as missing; so is one that is no regular file (a FIFO, a device, a link
  // to one) or is larger than kMaxStateBytes, which is never waited on nor
  // read beyond that size. A directory in the way, or a file that cannot be
  // opened, fails the load with "read configuration state: ...".
  base::Result<State> Load();
  // Creates the directory (0700) and replaces the file (0600). A state whose
  // file would exceed kMaxStateBytes is refused ("configuration state is
  // larger than 1 MiB"), so that what is saved can be read again.
  base::Status Save(const State& s) const;

 private:
  struct Outcome;
  Outcome run(const base::Context& ctx, std::uint64_t revision, const Config& patch, bool restore);
  // Reads the fan PWM until it matches `expected` (a fraction), or until
  // any status with two PWM values arrives when there is no expectation.
  base::Result<mc300::Status> verifyFans(const base::Context& ctx, std::optional<double> expected);

  // The intervals last handed to the platform client in this run.
  std::optional<std::pair<std::int64_t, std::int64_t>> handed_;
  // False after a restore that failed, or whose applied configuration
  // differs from the file that could not be rewritten, until a command
  // succeeds and agrees with a file: the file then does not say what runs.
  bool stored_in_effect_ = true;
};

}  // namespace pylar::remoteconfig
