/*
 * The operating system's FileSystem. Each method makes one system call and folds its -1 failure
 * into -errno, so callers test a single return value instead of reading errno later.
 */
#include "internal/base/file_system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylar::base {
namespace {

// errno is read straight after the failing call, before anything else can overwrite it.
int Ret(int rc) { return rc < 0 ? -errno : rc; }

class SystemFs final : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override {
    return Ret(::open(path.c_str(), flags, mode));
  }
  ssize_t Write(int fd, std::string_view data) override {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // write returns ssize_t, so it gets its own conversion instead of Ret's int.
    return n < 0 ? -errno : n;
  }
  int Sync(int fd) override { return Ret(::fsync(fd)); }
  int Close(int fd) override { return Ret(::close(fd)); }
  int Rename(const std::string& from, const std::string& to) override {
    return Ret(std::rename(from.c_str(), to.c_str()));
  }
  int Unlink(const std::string& path) override { return Ret(::unlink(path.c_str())); }
  int Mkdir(const std::string& path, mode_t mode) override {
    return Ret(::mkdir(path.c_str(), mode));
  }
  int SyncDir(const std::string& dir) override {
    // A directory can be fsynced only through a descriptor opened on it.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int rc = Ret(::fsync(fd));
    ::close(fd);
    return rc;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  // One instance for the process, created on first use.
  static SystemFs fs;
  return fs;
}

}  // namespace pylar::base
