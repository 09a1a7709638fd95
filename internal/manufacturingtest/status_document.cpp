#include "internal/manufacturingtest/status_document.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "internal/base/atomic_file.h"
#include "internal/base/bounded_file.h"
#include "internal/base/sha256.h"
#include "internal/manufacturingtest/jpeg_cutter.h"

namespace pylar::manufacturingtest {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
// The document stays a few kilobytes (19 rows, at most 60 photos); anything
// far larger was not written by us.
constexpr std::size_t kMaxStateBytes = 1 << 20;

// The row a phase names: the phase itself, except for the two families of
// the screen-power and light steps.
std::string_view RowOfPhase(std::string_view phase) {
  if (phase.starts_with("sending_power")) return "sending_power";
  if (phase.starts_with("light_")) return "light";
  return phase;
}

}  // namespace

base::Status writeStatusFile(const std::string& path, const Status& status, base::FileSystem* fs) {
  return base::WriteFileAtomic(path, EncodeStatus(status),
                               {.mode = kFileMode, .sync = true, .temp_suffix = ".tmp", .fs = fs});
}

base::Result<Status> readState(const std::string& state_dir) {
  const std::string path = state_dir + "/state.json";
  // Opened without blocking and refused unless a regular file: a FIFO or a
  // device planted here must not hold the agent's start.
  auto text = base::ReadBoundedFile(path, {.max_bytes = kMaxStateBytes});
  if (!text) return base::Fail(text.error());
  auto decoded = DecodeStatus(*text);
  if (!decoded) return base::Fail(base::Wrapf(decoded.error(), "decode {}", path));
  return decoded;
}

StatusDocument::StatusDocument(std::string state_dir, Clock now, base::FileSystem* fs)
    : state_dir_(std::move(state_dir)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      fs_(fs) {}

base::Result<std::unique_ptr<StatusDocument>> StatusDocument::Open(std::string state_dir, Clock now,
                                                                   base::FileSystem* fs) {
  if (auto s = base::MkdirAll(state_dir, kDirMode, fs); !s) return base::Fail(s.error());
  std::unique_ptr<StatusDocument> doc(new StatusDocument(std::move(state_dir), std::move(now), fs));
  doc->status_ = idleStatus(doc->now_());
  auto stored = readState(doc->state_dir_);
  // A run stopped during its own recovery is recovered again: otherwise the
  // fans could stay at full speed and the screens dark.
  if (stored && (stored->Running || stored->Phase == kPhaseRecovering)) {
    // The agent stopped in the middle of a run; everything else stays as
    // stored, ended_at included.
    manufacturingtest::Status& s = doc->status_;
    s = std::move(*stored);
    s.Running = false;
    s.Result = kResultAborted;
    s.Phase = kPhaseRecovering;
    s.Error = kInterruptedError;
    doc->interrupted_ = true;
    std::unique_lock lock(doc->mu_);
    doc->persistLocked();
  }
  return doc;
}

manufacturingtest::Status StatusDocument::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

bool StatusDocument::Update(const std::function<bool(manufacturingtest::Status&)>& change) {
  std::unique_lock lock(mu_);
  if (!change(status_)) return false;
  stampAndPersistLocked();
  return true;
}

void StatusDocument::Replace(manufacturingtest::Status fresh) {
  std::unique_lock lock(mu_);
  status_ = std::move(fresh);
  persistLocked();
}

void StatusDocument::setRow(std::string_view id, std::string_view state, std::string_view detail, bool active) {
  std::unique_lock lock(mu_);
  for (auto& row : status_.Rows) {
    if (row.ID == id) {
      row.State = state;
      row.Detail = detail;
      row.Active = active;
      break;
    }
  }
  stampAndPersistLocked();
}

void StatusDocument::setPhase(std::string_view phase, std::string_view prompt) {
  std::unique_lock lock(mu_);
  status_.Phase = phase;
  status_.Prompt = prompt;
  const std::string_view row_id = RowOfPhase(phase);
  for (auto& row : status_.Rows) {
    if (row.ID == row_id) {
      row.State = kRowActive;
      row.Detail = prompt;
      row.Active = true;
      break;
    }
  }
  stampAndPersistLocked();
}

void StatusDocument::record(StepRecord step) {
  std::unique_lock lock(mu_);
  status_.Steps.push_back(std::move(step));
  stampAndPersistLocked();
}

void StatusDocument::recordSerial(std::string_view serial) {
  std::unique_lock lock(mu_);
  status_.Serial = serial;
  for (auto& row : status_.Rows) {
    if (row.ID == "serial") {
      row.State = kRowPass;
      row.Detail = "SN " + std::string(serial);
      row.Active = false;
      break;
    }
  }
  stampAndPersistLocked();
}

void StatusDocument::addPhoto(const std::string& path) {
  // Reading and hashing a frame can take a while; not under the lock.
  auto bytes = base::ReadBoundedFile(path, {.max_bytes = JpegCutter::kMaxFrame});
  if (!bytes) return;
  PhotoRecord photo{path, base::Sha256Hex(*bytes)};
  std::unique_lock lock(mu_);
  auto& photos = status_.Photos;
  std::erase_if(photos, [&](const PhotoRecord& p) { return p.Path == path; });
  photos.push_back(std::move(photo));
  if (photos.size() > kMaxPhotos) photos.erase(photos.begin(), photos.end() - kMaxPhotos);
  stampAndPersistLocked();
}

void StatusDocument::finish(std::string_view result, const std::optional<base::Error>& err) {
  std::unique_lock lock(mu_);
  const base::Time now = now_();
  status_.Running = false;
  status_.Result = result;
  status_.Phase = result;
  status_.EndedAt = now;
  status_.UpdatedAt = now;
  if (err) status_.Error = err->Message();
  persistLocked();
  // A crash must never leave half a report, so it goes through a temporary
  // name like the state file. Best effort, as the state file.
  const std::string dir = runDirOf(status_.LocalRunID);
  if (base::MkdirAll(dir, kDirMode, fs_)) (void)writeStatusFile(dir + "/report.json", status_, fs_);
}

void StatusDocument::endRecovery(const std::string& local_run_id,
                                 const std::optional<base::Error>& restoration_error) {
  std::unique_lock lock(mu_);
  // A Start during the restoration replaced the interrupted run.
  if (status_.LocalRunID != local_run_id || status_.Phase != kPhaseRecovering) return;
  status_.Phase = kPhaseAborted;
  if (restoration_error) status_.Error += "; restoration: " + restoration_error->Message();
  stampAndPersistLocked();
}

std::string StatusDocument::runDir() {
  std::string dir;
  {
    std::shared_lock lock(mu_);
    dir = runDirOf(status_.LocalRunID);
  }
  (void)base::MkdirAll(dir, kDirMode, fs_);
  return dir;
}

std::string StatusDocument::photosDir() {
  std::string dir = runDir() + "/photos";
  (void)base::MkdirAll(dir, kDirMode, fs_);
  return dir;
}

std::string StatusDocument::runDirOf(const std::string& local_run_id) const {
  return state_dir_ + "/runs/" + local_run_id;
}

void StatusDocument::stampAndPersistLocked() {
  status_.UpdatedAt = now_();
  persistLocked();
}

void StatusDocument::persistLocked() { (void)writeStatusFile(statePath(), status_, fs_); }

}  // namespace pylar::manufacturingtest
