// A file system for tests that forgets, at a "power cut", whatever the
// writers did not synchronise to disk: the real calls go to the directory
// tree under a root, while a model keeps per file the bytes it had at its
// last sync and per directory the entries it had at its last sync. PowerCut
// rewrites the tree to what the model says survives: files cut back to
// their synced bytes (empty when never synced), and in every directory the
// names created, renamed or removed since its last sync put back as they
// were. What exists under the root at construction counts as synced.
// Changes made under the root without this file system are taken as synced
// when the model first meets them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file_system.h"

namespace pylar::testutil {

class PowerCutFileSystem final : public base::FileSystem {
 public:
  explicit PowerCutFileSystem(std::string root)
      : root_path_(Normal(root)), root_(std::make_shared<Node>()) {
    root_->dir = true;
    live_[root_path_] = root_;
    std::lock_guard lock(mu_);
    Adopt(root_path_, root_);
  }

  int Open(const std::string& path, int flags, mode_t mode) override {
    std::lock_guard lock(mu_);
    const std::string p = Normal(path);
    struct stat st {};
    const bool existed = ::lstat(p.c_str(), &st) == 0;
    const int fd = ::open(p.c_str(), flags, mode);
    if (fd < 0) return -errno;
    if (!Inside(p)) return fd;
    std::shared_ptr<Node> node;
    if (existed) {
      node = Live(p);
    } else {
      node = std::make_shared<Node>();
      live_[p] = node;
    }
    if (node && (flags & O_TRUNC) != 0) node->data.clear();
    if (node) fds_[fd] = node;
    return fd;
  }

  ssize_t Write(int fd, std::string_view data) override {
    std::lock_guard lock(mu_);
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) return -errno;
    if (auto it = fds_.find(fd); it != fds_.end()) it->second->data.append(data.substr(0, static_cast<std::size_t>(n)));
    return n;
  }

  int Sync(int fd) override {
    std::lock_guard lock(mu_);
    if (::fsync(fd) != 0) return -errno;
    ++syncs_;
    if (auto it = fds_.find(fd); it != fds_.end()) it->second->synced = it->second->data;
    return 0;
  }

  int Close(int fd) override {
    std::lock_guard lock(mu_);
    if (auto it = fds_.find(fd); it != fds_.end()) {
      struct stat st {};
      if (::fstat(fd, &st) == 0) it->second->mode = st.st_mode & 07777;
      fds_.erase(it);
    }
    return ::close(fd) == 0 ? 0 : -errno;
  }

  int Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mu_);
    const std::string f = Normal(from), t = Normal(to);
    auto node = Inside(f) ? Live(f) : nullptr;
    if (std::rename(f.c_str(), t.c_str()) != 0) return -errno;
    Forget(f);
    Forget(t);
    if (node && Inside(t)) {
      live_[t] = node;
      if (node->dir) Adopt(t, node);
    }
    return 0;
  }

  int Unlink(const std::string& path) override {
    std::lock_guard lock(mu_);
    const std::string p = Normal(path);
    if (::unlink(p.c_str()) != 0) return -errno;
    live_.erase(p);
    return 0;
  }

  int Mkdir(const std::string& path, mode_t mode) override {
    std::lock_guard lock(mu_);
    const std::string p = Normal(path);
    if (::mkdir(p.c_str(), mode) != 0) return -errno;
    if (Inside(p)) {
      auto node = std::make_shared<Node>();
      node->dir = true;
      node->mode = ModeOf(p);
      live_[p] = node;
    }
    return 0;
  }

  int SyncDir(const std::string& dir) override {
    std::lock_guard lock(mu_);
    const std::string p = Normal(dir);
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int rc = ::fsync(fd) == 0 ? 0 : -errno;
    ::close(fd);
    if (rc != 0) return rc;
    ++syncs_;
    if (auto node = Inside(p) ? Live(p) : nullptr; node && node->dir) {
      node->durable.clear();
      for (const auto& name : Names(p)) {
        if (auto child = Live(p + "/" + name)) node->durable[name] = child;
      }
    }
    return 0;
  }

  // The power goes and comes back: the tree under the root is what was
  // synchronised. Descriptors still open are closed.
  void PowerCut() {
    std::lock_guard lock(mu_);
    for (const auto& [fd, node] : fds_) ::close(fd);
    fds_.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_path_, ec)) {
      std::filesystem::remove_all(e.path(), ec);
    }
    live_.clear();
    live_[root_path_] = root_;
    Restore(root_path_, *root_);
  }

  // The number of file and directory syncs so far.
  int Syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  struct Node {
    bool dir = false;
    mode_t mode = 0600;
    std::string data;    // files: the bytes written
    std::string synced;  // files: the bytes at the last sync
    std::map<std::string, std::shared_ptr<Node>> durable;  // dirs: entries at the last sync
  };

  static std::string Normal(const std::string& path) {
    std::string p = std::filesystem::path(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }

  bool Inside(const std::string& p) const {
    return p == root_path_ || (p.starts_with(root_path_) && p[root_path_.size()] == '/');
  }

  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  }

  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
      }
      ::closedir(d);
    }
    return out;
  }

  // The node of a path that exists now; one met for the first time (made
  // without this file system) is taken as synced, in its directory too.
  std::shared_ptr<Node> Live(const std::string& p) {
    if (auto it = live_.find(p); it != live_.end()) return it->second;
    struct stat st {};
    if (!Inside(p) || ::lstat(p.c_str(), &st) != 0) return nullptr;
    auto node = std::make_shared<Node>();
    node->dir = S_ISDIR(st.st_mode);
    node->mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      node->data.assign(std::istreambuf_iterator<char>(in), {});
      node->synced = node->data;
    }
    live_[p] = node;
    const auto slash = p.rfind('/');
    if (auto parent = Live(p.substr(0, slash)); parent && p != root_path_) {
      parent->durable[p.substr(slash + 1)] = node;
    }
    if (node->dir) Adopt(p, node);
    return node;
  }

  // Takes in what a directory holds now as synced.
  void Adopt(const std::string& p, const std::shared_ptr<Node>& node) {
    for (const auto& name : Names(p)) {
      const std::string child = p + "/" + name;
      if (live_.count(child) == 0) (void)Live(child);
    }
    (void)node;
  }

  // Drops a path and everything under it from the live view.
  void Forget(const std::string& p) {
    for (auto it = live_.lower_bound(p); it != live_.end() && it->first.starts_with(p);) {
      if (it->first.size() == p.size() || it->first[p.size()] == '/') {
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Restore(const std::string& p, Node& dir) {
    for (const auto& [name, child] : dir.durable) {
      const std::string path = p + "/" + name;
      live_[path] = child;
      if (child->dir) {
        ::mkdir(path.c_str(), 0700);
        ::chmod(path.c_str(), child->mode);
        Restore(path, *child);
      } else {
        child->data = child->synced;
        std::ofstream(path, std::ios::binary) << child->synced;
        ::chmod(path.c_str(), child->mode);
      }
    }
  }

  const std::string root_path_;
  const std::shared_ptr<Node> root_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Node>> live_;
  std::map<int, std::shared_ptr<Node>> fds_;
  int syncs_ = 0;
};

}  // namespace pylar::testutil
