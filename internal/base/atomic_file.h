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
};

// Writes `data` to path+temp_suffix, then renames it over `path`. The
// temporary file is removed when any step fails.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// Creates `path` and any missing parents with `mode` (filtered by the
// umask, as mkdir does); an existing directory is fine. The error is a
// PathError ("mkdir <dir>: ...").
Status MkdirAll(const std::string& path, mode_t mode);

// Reads a whole file. The error is a PathError ("open <path>: ...").
Result<std::string> ReadFile(const std::string& path);

}  // namespace pylar::base
