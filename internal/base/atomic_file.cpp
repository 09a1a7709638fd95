/*
 * Replaces whole files through a temporary file in the same directory, which is written,
 * optionally synced, closed and only then renamed over the target. Each step reports failure as a
 * PathError naming the step and the path, built from the negated errno that FileSystem calls
 * return or from errno after direct system calls. CreateFreshFile supplies randomly named
 * temporaries, OpenWithMode fixes their mode past the umask, and MkdirAll and DirOf prepare and
 * locate the directories that renames and directory syncs act on.
 */
#include "internal/base/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pylar::base {
namespace {

// A write may take only part of `data`, hence the loop; a negative result is a negated errno, and
// -EINTR retries the same bytes. Writing 10 bytes as 6 then 4 takes two calls.
Status WriteAll(FileSystem& fs, int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = fs.Write(fd, data);
    if (n < 0) {
      if (n == -EINTR) continue;
      return Fail(PathErrorFromErrno("write", path, static_cast<int>(-n)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens `path` for writing with `flags` added; the file gets `mode`
// whatever the umask, which filters the mode given to open. A file the call
// created is removed again when its mode cannot be set.
Result<int> OpenWithMode(FileSystem& fs, const std::string& path, int flags, mode_t mode) {
  // Only the permission bits reach open, where the umask filters them; fchmod then sets the full
  // `mode`, so 0640 under a umask of 077 still ends up 0640.
  const int fd = fs.Open(path, O_WRONLY | O_CLOEXEC | flags, mode & 0777);
  if (fd < 0) return Fail(PathErrorFromErrno("open", path, -fd));
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    fs.Close(fd);
    fs.Unlink(path);
    return Fail(PathErrorFromErrno("chmod", path, err));
  }
  return fd;
}

}  // namespace

std::string DirOf(const std::string& path) {
  // "a/b/c" gives "a/b", "/x" gives "/", "x" gives "."; a trailing slash counts, so "a/b/" gives
  // "a/b".
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<FreshFile> CreateFreshFile(const std::string& prefix, mode_t mode, FileSystem* fs) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Each of ten bytes picks one of 36 characters (byte 40 gives index 4, 'e'); an EEXIST draws new
  // characters, and on the attempt numbered 16, the seventeenth, the EEXIST is returned instead.
  for (int attempt = 0;; ++attempt) {
    unsigned char random[10];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      // A short result that leaves errno at zero still fails, reported as EIO.
      return Fail(PathErrorFromErrno("open", prefix, errno != 0 ? errno : EIO));
    }
    std::string path = prefix;
    for (const unsigned char r : random) path += kAlphabet[r % (sizeof kAlphabet - 1)];
    // O_EXCL with O_NOFOLLOW refuses any existing name, a planted link included, so the file is
    // always newly made.
    auto fd = OpenWithMode(FileSystemOr(fs), path, O_CREAT | O_EXCL | O_NOFOLLOW, mode);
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
  FileSystem& fs = FileSystemOr(options.fs);
  // With fresh_temp the name becomes, for example, "state.json.tmp-" followed by ten random
  // characters, and the plain path+".tmp" is never opened.
  std::string temp = path + options.temp_suffix;
  int fd = -1;
  if (options.fresh_temp) {
    auto fresh = CreateFreshFile(temp + "-", options.mode, &fs);
    if (!fresh) return Fail(fresh.error());
    temp = std::move(fresh->path);
    fd = fresh->fd;
  } else {
    auto opened = OpenWithMode(fs, temp, O_CREAT | O_TRUNC, options.mode);
    if (!opened) return Fail(opened.error());
    fd = *opened;
  }
  auto written = WriteAll(fs, fd, data, temp);
  // `written` keeps the first failure: sync runs only after a complete write, and a close error is
  // recorded only when nothing failed before it, yet the descriptor is closed in every case.
  if (written && options.sync) {
    if (const int rc = fs.Sync(fd); rc != 0) written = Fail(PathErrorFromErrno("sync", temp, -rc));
  }
  if (const int rc = fs.Close(fd); rc != 0 && written) {
    written = Fail(PathErrorFromErrno("close", temp, -rc));
  }
  // Any failure before the rename removes the temporary and leaves `path` as it was.
  if (!written) {
    fs.Unlink(temp);
    return written;
  }
  // The rename is the commit point; no later step can make the call fail.
  if (const int rc = fs.Rename(temp, path); rc != 0) {
    fs.Unlink(temp);
    return Fail(PathErrorFromErrno("rename", temp, -rc));
  }
  if (options.sync && options.sync_dir) {
    // The rename is durable only once the directory entry is on disk.
    const std::string dir = DirOf(path);
    if (const int rc = fs.SyncDir(dir); rc != 0 && options.log != nullptr) {
      options.log->Warn("sync of directory after rename failed",
                        {{"path", path}, {"err", PathErrorFromErrno("sync", dir, -rc).Message()}});
    }
  }
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode, FileSystem* fs) {
  if (path.empty()) return Fail(PathErrorFromErrno("mkdir", path, ENOENT));
  struct stat st{};
  // This stat is the system call itself, not `fs`, so only the creation and the directory sync go
  // through the given file system.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathErrorFromErrno("mkdir", path, ENOTDIR));
  }
  // Parents first; a trailing slash names the same directory.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // For "/t/a/b/" the trimmed "/t/a/b" first recurses on "/t/a"; a slash at position 0 ends the
  // recursion, so "/t" is made directly.
  auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(trimmed.substr(0, slash), mode, fs); !s) return s;
  }
  FileSystem& files = FileSystemOr(fs);
  if (const int rc = files.Mkdir(trimmed, mode); rc != 0) {
    // Someone else may have made it in the meantime.
    if (rc == -EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathErrorFromErrno("mkdir", trimmed, -rc));
  }
  (void)files.SyncDir(DirOf(trimmed));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathErrorFromErrno("open", path, errno));
  std::string out;
  // Reads in 64 KiB chunks until read returns 0, retrying on EINTR; the result of close is not
  // checked.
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
