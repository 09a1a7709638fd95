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
// Only the remote-operations runner's task uses a Store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/file_system.h"
#include "internal/base/time_format.h"
#include "internal/remoteops/command.h"

namespace pylar::remoteops {

struct Pending {
  remoteops::Command Command;
  remoteops::Capture Capture;
  bool Uploaded = false;  // the upload URL has accepted the PNG

  bool operator==(const Pending&) const = default;
};

// The largest "pending.json" read; "pending.png" is read up to
// kMaxUploadBytes.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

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

  // "pending operation requires command and PNG", "create operation store:
  // ...", "write pending.png: ...", "commit pending.json: ...".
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
  base::Result<std::string> MoveAside(std::string_view tag) const;

  std::string JSONPath() const { return Dir + "/pending.json"; }
  std::string PNGPath() const { return Dir + "/pending.png"; }
};

// The text of "pending.json" for `p`.
std::string EncodePending(const Pending& p);
// Reads that text (without the PNG, which lives in its own file).
// "decode pending operation: ..." or "decode pending capture time: ...".
base::Result<Pending> DecodePending(std::string_view text);

}  // namespace pylar::remoteops
