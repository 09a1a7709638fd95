// The manager's one status document with its lock and its files.
//
// Every change takes the write lock, makes the change, stamps updated_at,
// writes state.json (state.json.tmp synchronised to disk, then a rename and
// a synchronisation of the directory; mode 0640) while still
// holding the lock, and releases it; so files are written in the order of
// the changes and never two at once. Failed writes are not reported: the
// next change tries again.
//
// Layout under the state directory:
//   state.json                    the current document
//   runs/<local_run_id>/          one directory per run (mode 0750)
//   runs/<local_run_id>/photos/   the camera preview's frames
//   runs/<local_run_id>/report.json   the finished run, written whole
//
// All operations are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/base/file_system.h"
#include "internal/manufacturingtest/status.h"

namespace pylar::manufacturingtest {

class StatusDocument {
 public:
  using Clock = std::function<base::Time()>;

  // Creates the state directory with its parents (mode 0750; the file
  // system's error is returned unchanged) and builds the idle document. When
  // state.json holds a run that was still running, the document becomes
  // that run marked "ABORTED" in phase "recovering" and is written at once;
  // interrupted() then tells the caller to restore safe outputs and call
  // endRecovery. Any other state file (none, unreadable, undecodable, an
  // ended run) is left as it is and the idle document is kept.
  // `fs` takes every write (the system's file system when null).
  static base::Result<std::unique_ptr<StatusDocument>> Open(std::string state_dir, Clock now = {},
                                                            base::FileSystem* fs = nullptr);

  // A copy that shares nothing with the document.
  manufacturingtest::Status Status() const;

  // Runs `read` under the read lock.
  template <class F>
  auto Read(F&& read) const {
    std::shared_lock lock(mu_);
    return read(static_cast<const manufacturingtest::Status&>(status_));
  }

  // Runs `change` under the write lock. When it returns true the document is
  // stamped and written; when it returns false nothing else happens.
  bool Update(const std::function<bool(manufacturingtest::Status&)>& change);

  // Replaces the whole document (a new run), stamps and writes it.
  void Replace(manufacturingtest::Status fresh);

  // The first row with `id` gets the three values; an unknown id changes
  // only the time stamp (and still writes the file).
  void setRow(std::string_view id, std::string_view state, std::string_view detail, bool active);
  // Stores phase and prompt, then marks the row the phase names ACTIVE with
  // the prompt as detail ("sending_power*" names sending_power, "light_*"
  // names light).
  void setPhase(std::string_view phase, std::string_view prompt);
  void record(StepRecord step);
  // Sets `serial` and the serial row to PASS with "SN <serial>".
  void recordSerial(std::string_view serial);
  // Reads the frame and its SHA-256 outside the lock (an unreadable file is
  // ignored), then moves or appends its record to the end and keeps the
  // newest kMaxPhotos.
  void addPhoto(const std::string& path);
  // Ends the run: running false, result and phase = result, ended_at now,
  // error set when given; writes state.json and then the run's report.json
  // (whole, through a temporary name; mode 0640).
  void finish(std::string_view result, const std::optional<base::Error>& err);

  // The end of the restoration after an interrupted run: only when the
  // document still holds run `local_run_id`, phase "aborted" and, on
  // failure, "; restoration: <error>" appended to `error`.
  void endRecovery(const std::string& local_run_id, const std::optional<base::Error>& restoration_error);
  bool interrupted() const { return interrupted_; }

  // runs/<local_run_id> of the current document, created with its parents
  // (mode 0750) on the way; best effort.
  std::string runDir();
  // runDir()/photos, created the same way.
  std::string photosDir();

  const std::string& stateDir() const { return state_dir_; }
  std::string statePath() const { return state_dir_ + "/state.json"; }

 private:
  StatusDocument(std::string state_dir, Clock now, base::FileSystem* fs);

  void stampAndPersistLocked();
  void persistLocked();
  std::string runDirOf(const std::string& local_run_id) const;

  const std::string state_dir_;
  const Clock now_;
  base::FileSystem* const fs_;
  mutable std::shared_mutex mu_;
  manufacturingtest::Status status_;
  bool interrupted_ = false;
};

// Reads and decodes `<state_dir>/state.json`.
base::Result<Status> readState(const std::string& state_dir);

// The JSON form of every file: EncodeStatus. Writes `path` through
// `path.tmp`, synchronised, and a rename, mode 0640, so that a power loss
// leaves the old or the new document.
base::Status writeStatusFile(const std::string& path, const Status& status,
                             base::FileSystem* fs = nullptr);

}  // namespace pylar::manufacturingtest
