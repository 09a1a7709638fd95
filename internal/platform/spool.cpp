#include "internal/platform/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "internal/base/atomic_file.h"
#include "internal/base/bounded_file.h"
#include "internal/base/quote.h"

namespace pylar::platform {
namespace {

constexpr std::int64_t kDefaultMax = 5000;
constexpr std::string_view kSeqFile = ".sequence";
constexpr std::string_view kEntrySuffix = ".json";

// Entries and ".sequence" are read only up to a little above the largest
// body a message can go out in (a 1 MiB batch); anything larger cannot be
// one.
constexpr std::size_t kMaxEntryBytes = (1 << 20) + 64 * 1024;

// Opened without following links and without blocking: a link to a device
// or a FIFO in the directory must not hold or flood the reader.
base::Result<std::string> ReadSpoolFile(const std::string& path) {
  return base::ReadBoundedFile(path, {.max_bytes = kMaxEntryBytes, .follow_links = false});
}

// A decimal unsigned 64-bit number and nothing else.
bool ParseSeq(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string EntryName(std::uint64_t seq) { return fmt::format("{:020d}.json", seq); }

Spool::Spool(std::string dir, std::int64_t max, base::Logger log, base::FileSystem* fs)
    : dir_(std::move(dir)),
      max_(max),
      log_(std::move(log)),
      fs_(base::FileSystemOr(fs)),
      full_log_(log_, kSpoolFullWarningBurst, kSpoolFullWarningPeriod, [this] { return Now(); }) {}

void Spool::DropUndecodableLocked(std::uint64_t seq, const std::string& name,
                                  const base::Error& why, std::uint64_t highest) {
  auto removed = RemoveEntryLocked(seq, PathOf(name), highest);
  // One line per entry: one that cannot be deleted is not reported again at
  // every later read.
  if (!removed && !undeletable_.insert(name).second) return;
  log_.Warn("deleted undecodable spool entry", {{"file", name}, {"err", why}});
}

base::Status Spool::RemoveEntryLocked(std::uint64_t seq, const std::string& path,
                                      std::uint64_t highest) {
  // Open takes the counter from the highest entry on disk, so that entry
  // alone keeps the numbers above ".sequence" used: the ones below it go
  // without a counter write, on a full disk too, and free its space. The
  // counter's rename is synced with the directory here: no entry write
  // follows to do it.
  if (seq >= highest) {
    if (auto covered = CoverLocked(seq, true); !covered) return covered;
  }
  if (int err = RemoveFile(path); err != 0 && err != ENOENT) {
    return base::Fail(base::PathErrorFromErrno("remove", path, err));
  }
  return {};
}

std::string Spool::PathOf(const std::string& name) const {
  if (!dir_.empty() && dir_.back() == '/') return dir_ + name;
  return dir_ + "/" + name;
}

base::Result<std::vector<Spool::Listed>> Spool::ListLocked() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    return base::Fail(base::PathErrorFromErrno("open", dir_, errno).Wrap("read spool dir"));
  }
  std::vector<Listed> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= kEntrySuffix.size() || !name.ends_with(kEntrySuffix)) continue;
    std::uint64_t seq = 0;
    if (!ParseSeq(name.substr(0, name.size() - kEntrySuffix.size()), seq)) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (is_dir) continue;
    out.push_back({seq, std::string(name)});
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    return base::Fail(base::PathErrorFromErrno("readdirent", dir_, err).Wrap("read spool dir"));
  }
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.seq < b.seq; });
  return out;
}

base::Status Spool::WriteSeqFileLocked(bool sync_dir) {
  // Synced, so that a power loss never leaves it empty; without sync_dir
  // the next entry's directory sync makes its rename durable.
  auto written = base::WriteFileAtomic(
      PathOf(std::string(kSeqFile)), fmt::format("{}", seq_),
      {.mode = 0600, .sync = true, .sync_dir = sync_dir, .fs = &fs_, .log = &log_});
  if (written) seq_file_ = seq_;
  return written;
}

base::Status Spool::CoverLocked(std::uint64_t seq, bool sync_dir) {
  // Once entry `seq` is delivered and deleted, only ".sequence" remembers
  // that its number was used.
  seq_ = std::max(seq_, seq);
  if (seq <= seq_file_) return {};
  return WriteSeqFileLocked(sync_dir);
}

std::uint64_t Spool::ReadSeqFile() const {
  auto text = ReadSpoolFile(PathOf(std::string(kSeqFile)));
  if (!text) return 0;
  std::uint64_t seq = 0;
  if (!ParseSeq(base::TrimSpace(*text), seq)) return 0;
  return seq;
}

std::uint64_t Spool::NextSeq() {
  std::lock_guard lock(mu_);
  ++seq_;
  // Best effort: a counter left behind is written again before an entry
  // with the new number is stored (CoverLocked).
  (void)WriteSeqFileLocked(false);
  return seq_;
}

base::Status Spool::Add(const Message& msg) {
  std::lock_guard lock(mu_);
  // The writer turns every value into valid JSON, so marshalling cannot fail.
  const std::string body = EncodeMessage(msg);
  const std::string path = PathOf(EntryName(msg.Seq));
  auto stored = StoreLocked(msg.Seq, path, body);
  if (!stored && base::IsNotExist(stored.error())) {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0 && errno == ENOENT) {
      // Removed while running: without the directory nothing would be
      // spooled or delivered until a restart.
      if (auto made = base::MkdirAll(dir_, 0755, &fs_); made) {
        log_.Warn("spool directory was gone; made it again", {{"dir", dir_}});
        // The counter went with it; numbers already handed out stay used.
        seq_file_ = 0;
        stored = StoreLocked(msg.Seq, path, body);
      }
    }
  }
  if (!stored) return base::Fail(stored.error());
  // The message is stored now. Reporting a prune failure as a failed Add
  // would make the caller store it again under another number.
  if (auto pruned = PruneLocked(); !pruned) {
    log_.Error("failed to prune spool", {{"err", pruned.error()}, {"seq", msg.Seq}});
  }
  return {};
}

base::Status Spool::StoreLocked(std::uint64_t seq, const std::string& path,
                                const std::string& body) {
  // The entry's directory sync also makes the counter's rename durable.
  if (auto covered = CoverLocked(seq, false); !covered) {
    return base::Fail(covered.error().Wrap("write spool entry"));
  }
  // Once renamed into place the entry is stored, whatever the directory
  // sync after it says (logged by the write): taken for lost, the event
  // would be written and delivered again and again.
  auto written =
      base::WriteFileAtomic(path, body, {.mode = 0600, .sync = true, .fs = &fs_, .log = &log_});
  if (!written) {
    const auto* pe = written.error().As<base::PathError>();
    if (pe != nullptr && pe->Op() == "rename") {
      return base::Fail(written.error().Wrap("commit spool entry"));
    }
    return base::Fail(written.error().Wrap("write spool entry"));
  }
  return {};
}

base::Status Spool::PruneLocked() {
  auto listed = ListLocked();
  if (!listed) return base::Fail(listed.error().Wrap("prune spool"));
  const auto& entries = *listed;
  std::size_t count = entries.size();
  std::uint64_t dropped = 0;
  base::Status pruned;
  for (std::size_t i = 0; count > static_cast<std::size_t>(max_); ++i, --count) {
    const std::string path = PathOf(entries[i].name);
    const int err = RemoveFile(path);
    if (err != 0 && err != ENOENT) {
      pruned = base::Fail(base::PathErrorFromErrno("remove", path, err).Wrap("prune spool"));
      break;
    }
    if (err == 0) ++dropped;
  }
  if (dropped > 0) WarnDroppedLocked(dropped);
  return pruned;
}

void Spool::WarnDroppedLocked(std::uint64_t dropped) {
  // Messages lost for good: never silent, but a spool that stays full must
  // not write a line for every message that comes.
  dropped_unreported_ += dropped;
  if (full_log_.Warn("spool full, dropped oldest undelivered messages",
                     {{"count", dropped_unreported_}, {"max", max_}})) {
    dropped_unreported_ = 0;
  }
}

base::RateLimitedLog::Clock::time_point Spool::Now() const {
  return base::RateLimitedLog::Clock::now();
}

base::Result<std::vector<Entry>> Spool::Pending(std::int64_t n,
                                               const std::set<std::uint64_t>& skip) {
  std::lock_guard lock(mu_);
  auto listed = ListLocked();
  if (!listed) return base::Fail(listed.error());
  std::vector<Listed>& names = *listed;
  const std::uint64_t highest = names.empty() ? 0 : names.back().seq;
  if (!skip.empty()) {
    std::erase_if(names, [&](const Listed& l) { return skip.contains(l.seq); });
  }
  if (n > 0 && static_cast<std::size_t>(n) < names.size()) names.resize(n);
  std::vector<Entry> out;
  out.reserve(names.size());
  for (const auto& l : names) {
    std::string path = PathOf(l.name);
    auto text = ReadSpoolFile(path);
    if (!text) {
      if (base::IsNotExist(text.error())) continue;
      // A link, a FIFO, a device or an oversized file is no message.
      if (text.error().As<base::PathError>() == nullptr || base::ErrnoOf(text.error()) == ELOOP) {
        DropUndecodableLocked(l.seq, l.name, text.error(), highest);
        continue;
      }
      return base::Fail(text.error().Wrap("read spool entry"));
    }
    auto msg = DecodeMessage(*text);
    if (!msg) {
      // A damaged entry costs that one message and nothing else.
      DropUndecodableLocked(l.seq, l.name, msg.error(), highest);
      continue;
    }
    out.push_back({l.seq, std::move(path), std::move(*msg)});
  }
  return out;
}

base::Status Spool::Ack(const std::vector<Entry>& entries) {
  std::lock_guard lock(mu_);
  // Only a counter that fell behind (".sequence" lost, damaged or left
  // behind at the start) needs the listing; an unreadable one has every
  // entry above the counter wait for it.
  std::uint64_t highest = 0;
  if (std::any_of(entries.begin(), entries.end(),
                  [this](const Entry& e) { return e.Seq > seq_file_; })) {
    if (auto listed = ListLocked(); listed && !listed->empty()) highest = listed->back().seq;
  }
  for (const auto& e : entries) {
    if (auto removed = RemoveEntryLocked(e.Seq, e.Path, highest); !removed) {
      return base::Fail(removed.error().Wrap("ack spool entry"));
    }
  }
  return {};
}

base::Result<std::int64_t> Spool::Len() {
  std::lock_guard lock(mu_);
  auto listed = ListLocked();
  if (!listed) return base::Fail(listed.error());
  return static_cast<std::int64_t>(listed->size());
}

base::Result<std::shared_ptr<Spool>> NewSpool(std::string dir, std::int64_t max,
                                              base::Logger log, base::FileSystem* fs) {
  if (auto made = base::MkdirAll(dir, 0755, fs); !made) {
    return base::Fail(made.error().Wrap("create spool dir"));
  }
  auto spool = std::make_shared<Spool>(std::move(dir), max < 1 ? kDefaultMax : max,
                                       std::move(log), fs);
  if (auto opened = spool->Open(); !opened) return base::Fail(opened.error());
  return spool;
}

namespace {

// Only names this spool writes itself; a foreign "7.json.tmp" stays.
bool IsOwnTemp(std::string_view name) {
  if (name == ".sequence.tmp") return true;
  constexpr std::string_view kTempSuffix = ".json.tmp";
  if (name.size() != 20 + kTempSuffix.size() || !name.ends_with(kTempSuffix)) return false;
  return std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void Spool::RemoveStaleTempsLocked() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;  // the listing that follows reports it
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_type != DT_DIR && IsOwnTemp(e->d_name)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Best effort: one left in place costs a few bytes until the next start.
  for (const auto& name : stale) (void)RemoveFile(PathOf(name));
}

base::Status Spool::Open() {
  std::lock_guard lock(mu_);
  // Nothing of this process writes yet, so every temporary file is stale.
  RemoveStaleTempsLocked();
  seq_ = seq_file_ = ReadSeqFile();
  auto listed = ListLocked();
  if (!listed) return base::Fail(listed.error());
  if (!listed->empty() && listed->back().seq > seq_) seq_ = listed->back().seq;
  return {};
}

int Spool::RemoveFile(const std::string& path) { return -fs_.Unlink(path); }

}  // namespace pylar::platform
