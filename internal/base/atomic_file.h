// Whole-file writes that a reader sees as the old or the new version.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"

namespace pylar::base {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Synchronise the data and the directory to disk before and after the
  // rename, so that a power loss leaves the old or the new file intact.
  bool sync = false;
  // Suffix of the temporary name in the same directory.
  std::string temp_suffix = ".tmp";
  // The temporary file gets a fresh name (path+temp_suffix+"-" and random
  // characters, see CreateFreshFile), so that a file or a link planted under
  // a temporary name is never written through: for directories that others
  // can write to. A temporary file left by a crash keeps its random name.
  bool fresh_temp = false;
};

// Writes `data` to path+temp_suffix, then renames it over `path`. The
// temporary file is removed when any step fails.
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
Result<FreshFile> CreateFreshFile(const std::string& prefix, mode_t mode);

// Creates `path` and any missing parents with `mode` (filtered by the
// umask, as mkdir does); an existing directory is fine. The error is a
// PathError ("mkdir <dir>: ...").
Status MkdirAll(const std::string& path, mode_t mode);

// Reads a whole file. The error is a PathError ("open <path>: ...").
Result<std::string> ReadFile(const std::string& path);

}  // namespace pylar::base
