// The file-system calls that decide what survives a power loss: creating,
// writing, synchronising, renaming and removing files and directories.
// Writers of state take one so that a test can put a file system in its
// place that forgets what was not synchronised (testutil/power_cut_fs.h).
// Reading needs no seam: a reader sees what the writers left.
//
// Every call returns what the system call does, with the errno negated in
// place of -1: a descriptor or byte count, 0, or -errno.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace pylar::base {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
  virtual ssize_t Write(int fd, std::string_view data) = 0;
  // fsync of an open file.
  virtual int Sync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int Mkdir(const std::string& path, mode_t mode) = 0;
  // fsync of a directory: its entries (names created, renamed or removed
  // in it) survive a power loss only after it.
  virtual int SyncDir(const std::string& dir) = 0;
};

// The operating system's file system.
FileSystem& SystemFileSystem();

// `fs`, or the system's when null.
inline FileSystem& FileSystemOr(FileSystem* fs) { return fs != nullptr ? *fs : SystemFileSystem(); }

}  // namespace pylar::base
