// A file system for tests that makes chosen calls fail: every call goes to
// an inner file system (the system's by default) unless a rule says it
// fails, with which errno. A rule can be changed while writers run, so a
// test can fill the disk, remount it read-only or mend it between steps.
//
//   testutil::FailingFileSystem fs;
//   fs.Fail(testutil::FsCall::kSyncDir, EIO);          // every directory sync
//   fs.Fail(testutil::FsCall::kOpen, ENOSPC, ".sequence");  // opens of names holding it
//   fs.Clear();
#pragma once

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/file_system.h"

namespace pylar::testutil {

enum class FsCall { kOpen, kWrite, kSync, kClose, kRename, kUnlink, kMkdir, kSyncDir };

class FailingFileSystem final : public base::FileSystem {
 public:
  explicit FailingFileSystem(base::FileSystem* inner = nullptr)
      : inner_(base::FileSystemOr(inner)) {}

  // Calls of `call` on a path that holds `path_part` (every path when
  // empty) fail with `err`. A write, sync or close is judged by the path
  // its descriptor was opened with.
  void Fail(FsCall call, int err, std::string path_part = "") {
    std::lock_guard lock(mu_);
    rules_[call] = {err, std::move(path_part)};
  }
  void Pass(FsCall call) {
    std::lock_guard lock(mu_);
    rules_.erase(call);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  // How many calls of `call` failed by a rule.
  int Failures(FsCall call) const {
    std::lock_guard lock(mu_);
    auto it = failures_.find(call);
    return it == failures_.end() ? 0 : it->second;
  }

  int Open(const std::string& path, int flags, mode_t mode) override {
    if (const int err = Refused(FsCall::kOpen, path)) return -err;
    const int fd = inner_.Open(path, flags, mode);
    if (fd >= 0) {
      std::lock_guard lock(mu_);
      paths_[fd] = path;
    }
    return fd;
  }
  ssize_t Write(int fd, std::string_view data) override {
    if (const int err = Refused(FsCall::kWrite, PathOf(fd))) return -err;
    return inner_.Write(fd, data);
  }
  int Sync(int fd) override {
    if (const int err = Refused(FsCall::kSync, PathOf(fd))) return -err;
    return inner_.Sync(fd);
  }
  int Close(int fd) override {
    const std::string path = PathOf(fd);
    {
      std::lock_guard lock(mu_);
      paths_.erase(fd);
    }
    // The descriptor is released either way, as close(2) does.
    const int rc = inner_.Close(fd);
    if (const int err = Refused(FsCall::kClose, path)) return -err;
    return rc;
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (const int err = Refused(FsCall::kRename, to)) return -err;
    return inner_.Rename(from, to);
  }
  int Unlink(const std::string& path) override {
    if (const int err = Refused(FsCall::kUnlink, path)) return -err;
    return inner_.Unlink(path);
  }
  int Mkdir(const std::string& path, mode_t mode) override {
    if (const int err = Refused(FsCall::kMkdir, path)) return -err;
    return inner_.Mkdir(path, mode);
  }
  int SyncDir(const std::string& dir) override {
    if (const int err = Refused(FsCall::kSyncDir, dir)) return -err;
    return inner_.SyncDir(dir);
  }

 private:
  struct Rule {
    int err = 0;
    std::string path_part;
  };

  int Refused(FsCall call, const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = rules_.find(call);
    if (it == rules_.end()) return 0;
    if (!it->second.path_part.empty() && path.find(it->second.path_part) == std::string::npos) return 0;
    ++failures_[call];
    return it->second.err;
  }
  std::string PathOf(int fd) const {
    std::lock_guard lock(mu_);
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }

  base::FileSystem& inner_;
  mutable std::mutex mu_;
  std::map<FsCall, Rule> rules_;
  std::map<FsCall, int> failures_;
  std::map<int, std::string> paths_;
};

}  // namespace pylar::testutil
