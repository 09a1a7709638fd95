// Crash-test support for the platform client, shared by the unit test and
// bench/crash_driver.
//
// A child process runs a platform client that spools messages quickly and
// delivers them over HTTP to a loopback fake. The parent kills it with
// SIGKILL at random moments, restarts it, and finally stops it in order.
// The parent learns every commit independently of the child: an inotify
// watch on the spool directory sees each rename that puts an entry in
// place. It then checks what the fake accepted:
//   - every committed sequence number was accepted at least once;
//   - no number was committed twice or accepted with two contents;
//   - leftover temporary files in the spool stay bounded.
//
// The platform's side and the child's transport are exchangeable: the MQTT
// transport runs the same rounds against a broker.
//
// Header-only; link pylar_platform and PkgConfig::HTTPLIB.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/core/store.h"
#include "internal/platform/client.h"
#include "internal/platform/fake_platform.h"
#include "internal/platform/http_transport.h"
#include "internal/platform/spool.h"

extern char** environ;

namespace pylar::platform::crashtest {

inline constexpr char kDevice[] = "crash-dev";

// The sequence number of an entry file name ("%020d.json"), or nothing.
inline std::optional<std::uint64_t> EntrySeq(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() != 20 + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  std::uint64_t seq = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + 20, seq);
  if (ec != std::errc() || ptr != name.data() + 20) return std::nullopt;
  return seq;
}

inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

inline std::size_t CountTemp(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& name : ListDir(dir)) n += std::string_view(name).ends_with(".tmp");
  return n;
}

inline std::size_t CountEntries(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& name : ListDir(dir)) n += EntrySeq(name).has_value();
  return n;
}

// ---- The child.

// Runs a platform client on `spool_dir` that delivers through the transport
// `make_transport` gives until SIGTERM or SIGINT (an orderly stop with its
// final flush) or SIGKILL. Alerts come and go every few milliseconds, so
// events are spooled too.
inline int ChildMainWith(const std::string& spool_dir,
                         const std::function<base::Result<std::shared_ptr<Transport>>()>& make_transport) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const base::Logger log(std::make_shared<base::FdLogWriter>(2),
                         base::LogOptions{.level = base::LogLevel::kWarn});
  auto spool = NewSpool(spool_dir, 1000000, log);
  if (!spool) {
    std::fprintf(stderr, "crash child: %s\n", spool.error().Message().c_str());
    return 1;
  }
  auto tx = make_transport();
  if (!tx) {
    std::fprintf(stderr, "crash child: %s\n", tx.error().Message().c_str());
    return 1;
  }
  auto store = core::NewStore(kDevice);
  Options o;
  o.PylarID = kDevice;
  o.AgentVersion = "crash-test";
  o.HeartbeatInterval = std::chrono::milliseconds(4);
  o.TelemetryInterval = std::chrono::milliseconds(7);
  o.FlushInterval = std::chrono::milliseconds(10);
  o.AlertCheckInterval = std::chrono::milliseconds(5);
  o.BatchSize = 25;
  o.Log = log;
  auto client = NewClient(store, *spool, *tx, o);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread signals([&stop, cancel = cancel] {
    int sig = 0;
    sigwait(&stop, &sig);
    cancel();
  });
  std::thread alerts([&store, ctx = ctx] {
    for (int i = 0; ctx.SleepFor(std::chrono::milliseconds(6)); ++i) {
      store->Update([i](core::Snapshot& s) {
        core::NovaStarControllerState c;
        c.ID = fmt::format("ns{}", i % 3);
        c.Required = true;
        s.NovaStar.Enabled = true;
        s.NovaStar.Controllers = core::SharedList<core::NovaStarControllerState>({c});
      });
    }
  });
  client->Run(ctx);
  signals.join();
  alerts.join();
  return 0;
}

// The child over HTTP to `url`.
inline int ChildMain(const std::string& spool_dir, const std::string& url) {
  return ChildMainWith(spool_dir, [&url]() -> base::Result<std::shared_ptr<Transport>> {
    HTTPClient hc;
    hc.Timeout = std::chrono::seconds(5);
    auto tx = NewHTTPTransport(url, kDevice, "crash-token", hc);
    if (!tx) return std::unexpected(tx.error());
    return std::shared_ptr<Transport>(*tx);
  });
}

// ---- The parent.

// Sees every entry renamed into the spool directory.
class CommitWatcher {
 public:
  explicit CommitWatcher(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
  }
  ~CommitWatcher() { Stop(); }
  bool Ok() const { return fd_ >= 0; }

  // Reads what is still queued and ends the watch.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    Drain();
    ::close(fd_);
  }
  bool Overflowed() const { return overflow_; }
  // How often each number was committed.
  std::map<std::uint64_t, int> Commits() const {
    std::lock_guard lock(mu_);
    return commits_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) Drain();
    }
  }
  void Drain() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->mask & IN_Q_OVERFLOW) overflow_ = true;
        if (ev->len > 0) {
          if (auto seq = EntrySeq(ev->name)) {
            std::lock_guard lock(mu_);
            ++commits_[*seq];
          }
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> overflow_{false};
  mutable std::mutex mu_;
  std::map<std::uint64_t, int> commits_;
};

// The platform's side as the parent sees it.
class Platform {
 public:
  virtual ~Platform() = default;
  // What the child is given to reach it.
  virtual std::string Address() const = 0;
  // Acknowledges what arrives from now on...
  virtual void Accept() = 0;
  // ...or refuses it.
  virtual void Outage() = 0;
  // Every batch envelope it acknowledged.
  virtual std::vector<std::string> Accepted() const = 0;
};

// The loopback fake platform over HTTP.
class HTTPPlatform : public Platform {
 public:
  HTTPPlatform() { fake_.Accept(kDevice); }
  std::string Address() const override { return fake_.URL(); }
  void Accept() override { fake_.Accept(kDevice); }
  void Outage() override { fake_.Refuse(503, "outage"); }
  std::vector<std::string> Accepted() const override {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) {
      if (r.status == 200) out.push_back(r.body);
    }
    return out;
  }

 private:
  FakePlatform fake_;
};

struct Settings {
  // The child's program and leading arguments; the spool directory and the
  // platform address follow.
  std::vector<std::string> child;
  std::string work_dir;
  int kills = 5;
  unsigned seed = 1;
  int min_ms = 30;     // shortest life of a child before its kill
  int max_ms = 200;    // longest
  int final_ms = 300;  // life of the last child before its orderly stop
};

struct Figures {
  int kills = 0;
  std::size_t committed = 0;          // distinct numbers renamed into the spool
  std::size_t delivered = 0;          // distinct numbers the platform accepted
  std::size_t deliveries = 0;         // messages accepted, repeats included
  std::size_t duplicates = 0;         // deliveries beyond the first per number
  std::size_t lost = 0;               // committed and never accepted
  std::size_t reused = 0;             // committed twice or accepted with two contents
  std::size_t orphaned_temp = 0;      // ".tmp" files in the spool at the end
  std::size_t max_orphaned_temp = 0;  // the most seen right after a kill
  std::size_t left_in_spool = 0;      // entries after the orderly stop
  bool watch_ok = false;
  bool watch_overflow = false;
  bool final_exit_clean = false;
  std::vector<std::uint64_t> lost_seqs;    // the first few
  std::vector<std::uint64_t> reused_seqs;  // the first few

  std::string Summary() const {
    return fmt::format(
        "kills={} committed={} delivered={} deliveries={} duplicates={} lost={} reused={} "
        "orphaned_temp={} max_orphaned_temp={} left_in_spool={} watch_ok={} watch_overflow={} "
        "final_exit_clean={}",
        kills, committed, delivered, deliveries, duplicates, lost, reused, orphaned_temp,
        max_orphaned_temp, left_in_spool, watch_ok, watch_overflow, final_exit_clean);
  }
};

inline pid_t SpawnChild(const Settings& s, const std::string& spool_dir, const std::string& url,
                        const std::string& log_path) {
  std::vector<std::string> args = s.child;
  args.push_back(spool_dir);
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits up to `limit` for the child; true when it exited with status 0.
inline bool WaitChild(pid_t pid, std::chrono::milliseconds limit, bool* exited = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (exited != nullptr) *exited = false;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (exited != nullptr) *exited = true;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline Figures RunCrashRounds(const Settings& s, Platform& platform) {
  Figures f;
  const std::string spool_dir = s.work_dir + "/spool";
  const std::string log_path = s.work_dir + "/child.log";
  std::error_code ec;
  std::filesystem::create_directories(spool_dir, ec);

  CommitWatcher watcher(spool_dir);
  f.watch_ok = watcher.Ok();
  std::mt19937 rng(s.seed);
  std::uniform_int_distribution<int> life(s.min_ms, s.max_ms);
  std::uniform_int_distribution<int> coin(0, 3);

  for (int round = 0; round < s.kills; ++round) {
    // Now and then the platform is down for a whole life, so that a backlog
    // builds up across a kill.
    if (coin(rng) == 0) {
      platform.Outage();
    } else {
      platform.Accept();
    }
    const pid_t pid = SpawnChild(s, spool_dir, platform.Address(), log_path);
    if (pid < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(life(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ++f.kills;
    f.max_orphaned_temp = std::max(f.max_orphaned_temp, CountTemp(spool_dir));
  }

  platform.Accept();
  const std::size_t commits_before = watcher.Commits().size();
  const pid_t last = SpawnChild(s, spool_dir, platform.Address(), log_path);
  if (last >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(s.final_ms));
    // On a loaded machine the last child may not have started yet: stop it
    // only once it has committed something, so that it is past its start.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (watcher.Commits().size() <= commits_before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(last, SIGTERM);
    f.final_exit_clean = WaitChild(last, std::chrono::seconds(20));
  }
  watcher.Stop();
  f.watch_overflow = watcher.Overflowed();
  f.left_in_spool = CountEntries(spool_dir);
  f.orphaned_temp = CountTemp(spool_dir);

  std::map<std::uint64_t, std::set<std::string>> accepted;
  for (const auto& body : platform.Accepted()) {
    auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc.contains("messages")) continue;
    for (const auto& m : doc["messages"]) {
      accepted[m["seq"].get<std::uint64_t>()].insert(m.dump());
      ++f.deliveries;
    }
  }
  f.delivered = accepted.size();
  f.duplicates = f.deliveries - f.delivered;

  std::set<std::uint64_t> reused;
  const auto commits = watcher.Commits();
  f.committed = commits.size();
  for (const auto& [seq, times] : commits) {
    if (times > 1) reused.insert(seq);
    if (!accepted.contains(seq)) {
      ++f.lost;
      if (f.lost_seqs.size() < 10) f.lost_seqs.push_back(seq);
    }
  }
  for (const auto& [seq, contents] : accepted) {
    if (contents.size() > 1) reused.insert(seq);
  }
  f.reused = reused.size();
  for (auto seq : reused) {
    if (f.reused_seqs.size() >= 10) break;
    f.reused_seqs.push_back(seq);
  }
  return f;
}

// The rounds against the loopback fake platform over HTTP.
inline Figures RunCrashRounds(const Settings& s) {
  HTTPPlatform platform;
  return RunCrashRounds(s, platform);
}

}  // namespace pylar::platform::crashtest
