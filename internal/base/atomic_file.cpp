#include "internal/base/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylar::base {
namespace {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErrorFromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens `path` for writing with `flags` added; the file gets `mode`
// whatever the umask, which filters the mode given to open. A file the call
// created is removed again when its mode cannot be set.
Result<int> OpenWithMode(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode & 0777);
  if (fd < 0) return Fail(PathErrorFromErrno("open", path, errno));
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(PathErrorFromErrno("chmod", path, err));
  }
  return fd;
}

}  // namespace

Result<FreshFile> CreateFreshFile(const std::string& prefix, mode_t mode) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0;; ++attempt) {
    unsigned char random[10];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return Fail(PathErrorFromErrno("open", prefix, errno != 0 ? errno : EIO));
    }
    std::string path = prefix;
    for (const unsigned char r : random) path += kAlphabet[r % (sizeof kAlphabet - 1)];
    auto fd = OpenWithMode(path, O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!fd) {
      const auto* e = fd.error().As<PathError>();
      if (e != nullptr && e->Code() == EEXIST && attempt < 16) continue;
      return Fail(fd.error());
    }
    return FreshFile{std::move(path), *fd};
  }
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& options) {
  std::string temp = path + options.temp_suffix;
  int fd = -1;
  if (options.fresh_temp) {
    auto fresh = CreateFreshFile(temp + "-", options.mode);
    if (!fresh) return Fail(fresh.error());
    temp = std::move(fresh->path);
    fd = fresh->fd;
  } else {
    auto opened = OpenWithMode(temp, O_CREAT | O_TRUNC, options.mode);
    if (!opened) return Fail(opened.error());
    fd = *opened;
  }
  auto written = WriteAll(fd, data, temp);
  if (written && options.sync && ::fsync(fd) != 0) {
    written = Fail(PathErrorFromErrno("sync", temp, errno));
  }
  if (::close(fd) != 0 && written) written = Fail(PathErrorFromErrno("close", temp, errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(PathErrorFromErrno("rename", temp, err));
  }
  if (options.sync) {
    // The rename is durable only once the directory entry is on disk.
    const std::string dir = DirOf(path);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return Fail(PathErrorFromErrno("open", dir, errno));
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0) return Fail(PathErrorFromErrno("sync", dir, err));
  }
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(PathErrorFromErrno("mkdir", path, ENOENT));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathErrorFromErrno("mkdir", path, ENOTDIR));
  }
  // Parents first; a trailing slash names the same directory.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(trimmed.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathErrorFromErrno("mkdir", trimmed, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrorFromErrno("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathErrorFromErrno("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace pylar::base
