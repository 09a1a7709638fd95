// The pending-capture store: at most one capture on its way to the
// platform, kept from the moment it is taken until the platform has
// acknowledged its completion, so that a restart resumes it.
//
// Two files in Dir: "pending.png" (the PNG as captured) and "pending.json"
// (the command, the capture's metadata and whether the PNG was uploaded).
// "pending.json" marks a capture as pending; it is written after the PNG,
// each file through a temporary name, synchronised to disk, and a rename
// followed by a synchronisation of Dir, so that a power loss never keeps
// the record without its PNG nor either of them empty. Dir is 0700 and the
// files 0600: the record holds the presigned upload URL and headers.
//
// "finished.json" remembers the capture commands that ended (their ids and
// the reports they had) until they expire, at most kMaxFinished of them,
// so that a copy the platform hands again after a restart is not run twice.
//
// Only the remote-operations runner's task uses a Store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/file_system.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/remoteops/command.h"

namespace pylar::remoteops {

struct Pending {
  remoteops::Command Command;
  remoteops::Capture Capture;
  bool Uploaded = false;  // the upload URL has accepted the PNG

  bool operator==(const Pending&) const = default;
};

// The largest "pending.json" read (and written); "pending.png" is read up
// to kMaxUploadBytes.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;
// The deepest "pending.json" read: one level above the deepest command
// accepted, which it wraps.
inline constexpr std::size_t kMaxRecordDepth = base::json::kMaxDepth + 1;

// The error of Save for a capture whose record could not be read back: over
// kMaxRecordBytes (a command's text grows when it is written again with
// every "<", ">" and "&" escaped) or nesting deeper than kMaxRecordDepth.
class UnstorablePendingError : public base::ErrorDetail {
 public:
  explicit UnstorablePendingError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// A capture command that has ended, kept in "finished.json" so that a copy
// of it delivered later (the platform hands an unfinished command again
// after a restart) is answered with its report instead of being run again.
struct Finished {
  std::string ID;
  base::Time Until{};  // kept until then: the command's expiry
  // "complete" or "failure" with the report's body; empty when nothing was
  // reported that could be sent again.
  std::string Status;
  base::json::Value Result;

  bool operator==(const Finished&) const = default;
};

// The most commands "finished.json" keeps; the oldest go first.
inline constexpr std::size_t kMaxFinished = 64;

// The error of Load for files that can never be resumed: "pending.json"
// does not decode, or "pending.png" is missing beside it; either of them is
// not a regular file (a FIFO, a device, a link to one) or beyond its limit.
class UnreadablePendingError : public base::ErrorDetail {
 public:
  explicit UnreadablePendingError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  const base::Error* Cause() const override { return &cause_; }

 private:
  base::Error cause_;
};

class Store {
 public:
  std::string Dir;
  // Takes the writes; null for the system's file system.
  base::FileSystem* Fs = nullptr;
  // Where a write that is in place but whose directory sync failed is told.
  base::Logger Log{};

  // "pending operation requires command and PNG", UnstorablePendingError,
  // "create operation store: ...", "write pending.png: ...", "commit
  // pending.json: ...".
  base::Status Save(const Pending& p) const;
  // Nothing when "pending.json" does not exist. "read pending operation:
  // ..."; UnreadablePendingError for "decode pending operation: ...",
  // "decode pending capture time: ..." and "read pending screenshot: ...".
  // Neither file is ever waited on.
  base::Result<std::optional<Pending>> Load() const;
  // Load without the PNG (Capture.PNG stays empty).
  base::Result<std::optional<Pending>> LoadRecord() const;
  // "pending.png": "read pending screenshot: ...", UnreadablePendingError
  // when it is missing or can never be read.
  base::Result<std::string> ReadPNG() const;
  // Removes "pending.json", then "pending.png"; missing files are no error.
  // "clear pending operation: ...".
  base::Status Clear() const;
  // Renames both files out of the way with the suffix ".unreadable-<tag>",
  // so that the runner can go on; returns the new name of "pending.json".
  // Only the last pair is kept: those moved aside before are removed, as
  // far as they can be (what cannot be is logged and left).
  base::Result<std::string> MoveAside(std::string_view tag) const;

  // Adds `f` to "finished.json" (in place of an entry of its id), dropping
  // the entries whose Until is not after `now`, then the oldest beyond
  // kMaxFinished or beyond kMaxRecordBytes of text (the newest stays). An
  // unreadable "finished.json" is started afresh. "create operation store:
  // ...", "write finished.json: ...", "commit finished.json: ...".
  base::Status Remember(const Finished& f, base::Time now) const;
  // The entry of `id` whose Until is after `now`, if any. "read finished
  // operations: ..." or "decode finished operations: ...".
  base::Result<std::optional<Finished>> FinishedOf(std::string_view id, base::Time now) const;

  std::string JSONPath() const { return Dir + "/pending.json"; }
  std::string PNGPath() const { return Dir + "/pending.png"; }
  std::string FinishedPath() const { return Dir + "/finished.json"; }
};

// The text of "pending.json" for `p`.
std::string EncodePending(const Pending& p);
// Reads that text (without the PNG, which lives in its own file).
// "decode pending operation: ..." or "decode pending capture time: ...".
base::Result<Pending> DecodePending(std::string_view text);

}  // namespace pylar::remoteops
