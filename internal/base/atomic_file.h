// Whole-file writes that a reader sees as the old or the new version.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/base/file_system.h"
#include "internal/base/log.h"

namespace pylar::base {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Synchronise the data to disk before the rename and the directory after
  // it, so that a power loss leaves the old or the new file intact, never
  // an empty one: for every file whose loss loses data.
  bool sync = false;
  // With sync: false leaves the directory to a later synced write in the
  // same directory, which then makes both renames durable; until then a
  // power loss may bring back the old file (never an empty one).
  bool sync_dir = true;
  // Suffix of the temporary name in the same directory.
  std::string temp_suffix = ".tmp";
  // The temporary file gets a fresh name (path+temp_suffix+"-" and random
  // characters, see CreateFreshFile), so that a file or a link planted under
  // a temporary name is never written through: for directories that others
  // can write to. A temporary file left by a crash keeps its random name.
  bool fresh_temp = false;
  // Where the calls go; null for the system's file system.
  FileSystem* fs = nullptr;
  // Where a directory sync that fails after the rename is logged; null
  // logs nothing.
  const Logger* log = nullptr;
};

// Writes `data` to path+temp_suffix, then renames it over `path`. The
// temporary file is removed when any step before the rename fails. Once
// the rename has succeeded the new file is what every reader sees, so the
// write has succeeded: a failing directory sync after it is logged (at
// warning level, "sync of directory after rename failed") and not
// returned, since a caller that took it for a lost write would act on a
// file that is in fact in place.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// A file this process has just created.
struct FreshFile {
  std::string path;
  int fd = -1;  // open for writing, close-on-exec; the caller closes it
};

// Creates an empty file named `prefix` followed by random characters, with
// O_CREAT|O_EXCL|O_NOFOLLOW (so never an existing file, and never through a
// link), and sets its mode to `mode` regardless of the umask. The error is a
// PathError ("open <prefix>...: ...").
Result<FreshFile> CreateFreshFile(const std::string& prefix, mode_t mode,
                                  FileSystem* fs = nullptr);

// Creates `path` and any missing parents with `mode` (filtered by the
// umask, as mkdir does); an existing directory is fine. The parent of each
// directory it makes is synchronised, so that a power loss does not take
// the new directory and whatever is later synced into it (a failure to
// synchronise is not reported: the directory is there). The error is a
// PathError ("mkdir <dir>: ...").
Status MkdirAll(const std::string& path, mode_t mode, FileSystem* fs = nullptr);

// The directory part of `path`: "." when it has none, "/" for a file in
// the root.
std::string DirOf(const std::string& path);

// Reads a whole file. The error is a PathError ("open <path>: ...").
Result<std::string> ReadFile(const std::string& path);

}  // namespace pylar::base
