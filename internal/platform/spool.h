// The durable outbox: one file per platform message in one directory.
//
// Files: "%020d.json" per message (compact JSON, mode 0600), ".sequence"
// with the last number handed out (mode 0600); both are written under their
// name plus ".tmp", synchronised to disk and renamed into place, and each
// entry's rename is made durable by synchronising the directory, which
// also covers the ".sequence" rename before it. ".sequence" is brought up
// to an entry's number before the entry is written (a counter write that
// failed in NextSeq is made good there), and before the highest-numbered
// entry on disk is deleted while above it; the entries below that one go
// without it (a start takes the counter from the highest entry), so a
// full disk with the counter behind still frees their space. So an entry
// that Add stored survives a power loss, and ".sequence" comes back as it
// was at the last stored entry or later: never empty, and never below a
// number that left the cabinet unless an entry above it is still stored.
// Deleting (Ack, pruning) is not synchronised: an entry that a power loss
// brings back is only delivered again.
// A file is an entry when it is not a directory and its name is a decimal
// unsigned 64-bit number followed by ".json"; every other name is ignored by
// every operation and never deleted, except the spool's own temporary names
// (twenty digits and ".json.tmp", ".sequence.tmp"): NewSpool removes those,
// since a crash in the middle of a write leaves one behind under a number
// that is never written again, and they would pile up crash after crash.
// Entries are handled in ascending order of their numbers.
//
// The spool keeps no index: every operation lists the directory again, so
// its cost grows with the number of stored entries (bounded by the maximum).
//
// Thread-safety: one mutex guards every operation; NextSeq and Add take it
// separately. The platform client, the host poller (Len) and start-up share
// one spool.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file_system.h"
#include "internal/base/log.h"
#include "internal/base/log_limit.h"
#include "internal/core/roles.h"
#include "internal/platform/message.h"

namespace pylar::platform {

// A full spool warns of the messages it drops at most this often, as a
// serial line full of bad frames does: each line counts the messages
// dropped since the last one.
inline constexpr int kSpoolFullWarningBurst = 3;
inline constexpr base::Duration kSpoolFullWarningPeriod = std::chrono::minutes(1);

// One stored message.
struct Entry {
  std::uint64_t Seq = 0;  // the number in the file name
  std::string Path;       // the directory joined with the file name
  Message Msg;
};

class Spool : public core::SpoolMeter {
 public:
  // Use NewSpool.
  Spool(std::string dir, std::int64_t max, base::Logger log, base::FileSystem* fs = nullptr);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds one to the counter, rewrites ".sequence" and returns the new
  // number. Never fails: a counter that cannot be written here is written
  // again by the Add of that number.
  std::uint64_t NextSeq();

  // Brings ".sequence" up to msg.Seq when it is below (the counter too),
  // stores msg under msg.Seq (replacing an entry with that number), then
  // drops the oldest entries while more than the maximum remain, with the
  // warning "spool full, dropped oldest undelivered messages" (count, max;
  // rate-limited, see kSpoolFullWarningBurst). Once the
  // entry is renamed into place the call succeeds: a directory sync that
  // fails after the rename is logged ("sync of directory after rename
  // failed"), and a failure to prune is
  // logged ("failed to prune spool") and the next Add prunes again, so a
  // caller never stores a committed message a second time. A spool
  // directory that was removed is made again (mode 0755, with ".sequence")
  // and the message stored in it.
  // Errors: "write spool entry: ..." (the entry or ".sequence"; the entry
  // is not stored), "commit spool entry: ..." (writing the message itself
  // cannot fail, see EncodeMessage).
  base::Status Add(const Message& msg);

  // The oldest n entries (all when n <= 0) whose numbers are not in
  // `skip`, decoded, oldest first; skipped entries are neither read nor
  // counted. A file
  // that vanished is skipped; one that does not decode is deleted (as Ack
  // deletes, the highest on disk only once ".sequence" covers it), logged
  // ("deleted undecodable spool entry" with its file name) and skipped, so
  // fewer than n may come back although more are stored. Entries are read
  // without following links and without blocking, only when regular files
  // of at most a little above 1 MiB; anything else does not decode.
  // Errors: "read spool dir: ...", "read spool entry: ...".
  base::Result<std::vector<Entry>> Pending(std::int64_t n,
                                           const std::set<std::uint64_t>& skip = {});

  // Deletes the entries' files in order; a file already gone counts as
  // deleted. ".sequence" is brought up first to an entry above it that is
  // the highest-numbered entry on disk (after a start with ".sequence"
  // lost or behind); the entries below that one go without it. The first
  // other failure ends the call ("ack spool entry: ...") and leaves the
  // later files in place: on a full disk with the counter behind, the
  // highest entry stays until ".sequence" can be written.
  base::Status Ack(const std::vector<Entry>& entries);

  // The number of stored entries ("read spool dir: ..." on failure).
  base::Result<std::int64_t> Len() override;

  const std::string& Dir() const { return dir_; }
  std::int64_t Max() const { return max_; }

 protected:
  friend base::Result<std::shared_ptr<Spool>> NewSpool(std::string dir, std::int64_t max,
                                                       base::Logger log, base::FileSystem* fs);
  // Sets the counter to the larger of ".sequence" and the highest stored
  // entry. NewSpool calls it once, before the spool is shared.
  base::Status Open();
  // Deletes one file; 0 or the errno of the failure. A seam for tests.
  virtual int RemoveFile(const std::string& path);
  // The clock of the spool-full warning's limit. A seam for tests.
  virtual base::RateLimitedLog::Clock::time_point Now() const;

 private:
  struct Listed {
    std::uint64_t seq;
    std::string name;
  };
  base::Result<std::vector<Listed>> ListLocked() const;
  // Writes the counter to ".sequence".
  base::Status WriteSeqFileLocked(bool sync_dir);
  // Raises the counter to `seq` and brings ".sequence" up to it when it
  // is below.
  base::Status CoverLocked(std::uint64_t seq, bool sync_dir);
  // Covers `seq`, then writes the entry.
  base::Status StoreLocked(std::uint64_t seq, const std::string& path, const std::string& body);
  std::uint64_t ReadSeqFile() const;
  base::Status PruneLocked();
  void WarnDroppedLocked(std::uint64_t dropped);
  void RemoveStaleTempsLocked();
  std::string PathOf(const std::string& name) const;
  // Deletes an entry that is no message and logs it with its file name.
  void DropUndecodableLocked(std::uint64_t seq, const std::string& name, const base::Error& why,
                             std::uint64_t highest);
  // Deletes entry `seq`; a file already gone counts as deleted. When `seq`
  // is at least `highest`, the highest-numbered entry on disk (0 when
  // unknown), ".sequence" is brought up to it first.
  base::Status RemoveEntryLocked(std::uint64_t seq, const std::string& path,
                                 std::uint64_t highest);

  mutable std::mutex mu_;
  // Undecodable entries that could not be deleted, logged once already.
  std::set<std::string> undeletable_;
  const std::string dir_;
  const std::int64_t max_;
  std::uint64_t seq_ = 0;  // the last number handed out; guarded by mu_
  // What ".sequence" holds as far as this process knows; below seq_ after
  // a failed write. Guarded by mu_.
  std::uint64_t seq_file_ = 0;
  const base::Logger log_;
  base::FileSystem& fs_;
  base::RateLimitedLog full_log_;
  std::uint64_t dropped_unreported_ = 0;  // guarded by mu_
};

// Opens the spool in `dir`: creates the directory (mode 0755, with missing
// parents; "create spool dir: ..."), takes `max` (5000 when below 1) and
// sets the counter to the larger of ".sequence" and the highest stored
// entry, so a number is never handed out twice while its file exists, and
// removes temporary files that an earlier process left behind.
// `log` receives the prune failures of Add and the undecodable entries that
// Pending deletes; `fs` (the system's when null) takes every write.
base::Result<std::shared_ptr<Spool>> NewSpool(std::string dir, std::int64_t max,
                                              base::Logger log = {},
                                              base::FileSystem* fs = nullptr);

// The entry file name of a sequence number: twenty digits and ".json".
std::string EntryName(std::uint64_t seq);

}  // namespace pylar::platform
