// Reading a whole file that someone else controls: the configuration, the
// manufacturing-test profile, spool entries. A FIFO, a device or a file
// that keeps growing must neither block the reader nor fill its memory.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace pylar::base {

struct BoundedReadOptions {
  // The most bytes read; a larger file is refused.
  std::size_t max_bytes = 1 << 20;
  // When false, a symbolic link as the last part of the path is refused
  // (open fails with "too many levels of symbolic links").
  bool follow_links = true;
};

// Reads `path` whole when it is a regular file of at most
// options.max_bytes. It is opened without blocking, so a FIFO or a device
// never holds the caller. Errors: a PathError from open or read ("open
// <path>: ..."; IsNotExist holds for a missing file), "not a regular file",
// "larger than <limit>" (the limit as "N MiB", "N KiB" or "N bytes"), also
// for a file that grows past the limit while it is read.
Result<std::string> ReadBoundedFile(const std::string& path, const BoundedReadOptions& options = {});

}  // namespace pylar::base
