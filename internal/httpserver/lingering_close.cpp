/*
 * Runs one background thread that holds answered sockets, reads and drops their remaining input,
 * and closes each at end of input, at a byte limit or at a fixed deadline. Take and Stop pass work
 * to the thread through a mutex-guarded list and flag, then wake it by writing to an eventfd that
 * sits in the same epoll set as the sockets. The thread alone owns the per-socket byte counts and
 * the deadline queue, so these need no lock. Only the count of held sockets is shared; it drops
 * under the mutex whenever a socket closes. The destructor stops and joins the thread before
 * closing the epoll and event descriptors.
 */
#include "internal/httpserver/lingering_close.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/thread.h"

namespace pylar::httpserver {

using Clock = std::chrono::steady_clock;

struct LingeringClose::State {
  base::Duration limit;
  std::uint64_t max_bytes = 0;
  std::size_t max_sockets = 0;
  int epoll_fd = -1;
  int wake_fd = -1;

  std::mutex mu;
  std::vector<int> incoming;  // taken, not yet seen by the thread
  // Counts a socket from Take until Close, including while it waits in incoming, so the cap holds
  // before the thread has seen it.
  std::size_t holding = 0;    // taken and not yet closed
  bool stopped = false;
  std::thread thread;

  // Thread-owned.
  struct Held {
    // Lets a deadline tell its own socket from a later one the kernel gave the same descriptor
    // number.
    std::uint64_t id = 0;
    std::uint64_t bytes = 0;
  };
  struct Due {
    Clock::time_point at;
    int fd;
    std::uint64_t id;
  };
  std::unordered_map<int, Held> held;
  std::deque<Due> due;  // in deadline order, since the limit is fixed
  std::uint64_t next_id = 0;

  // The queued deadline for fd stays in due; the id check in Run skips it later.
  void Close(int fd) {
    (void)::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    held.erase(fd);
    std::lock_guard lock(mu);
    --holding;
  }

  void Add(int fd) {
    // The client sees the end of the answer; its own sending may go on.
    (void)::shutdown(fd, SHUT_WR);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    // On failure the socket is closed here and never enters held, so no deadline is queued for it.
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      std::lock_guard lock(mu);
      --holding;
      return;
    }
    const std::uint64_t id = ++next_id;
    held[fd] = Held{.id = id};
    // Appending keeps due sorted, because every deadline is now plus the same limit.
    due.push_back({Clock::now() + limit, fd, id});
  }

  // Reads and drops what is there; closes at the end of input or the
  // byte limit.
  void Drain(int fd) {
    static thread_local char sink[64 * 1024];
    auto it = held.find(fd);
    // A socket closed earlier in the same event batch is no longer held, so its later event is
    // ignored.
    if (it == held.end()) return;
    for (;;) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) {
        it->second.bytes += static_cast<std::uint64_t>(n);
        // With max_bytes of 1 MiB and full 64 KiB reads, the sixteenth read reaches the limit.
        // Close erases the entry, so it must not be used afterwards.
        if (it->second.bytes >= max_bytes) return Close(fd);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      // Zero means the client closed its side; any other error also ends the socket.
      return Close(fd);
    }
  }

  void CloseAll() {
    std::vector<int> fds;
    fds.reserve(held.size());
    // The descriptors are copied first because Close erases from held.
    for (const auto& [fd, h] : held) fds.push_back(fd);
    for (int fd : fds) Close(fd);
    due.clear();
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      // With no deadlines pending, the wait has no end until an event arrives.
      int timeout_ms = -1;
      if (!due.empty()) {
        // Rounding up keeps the wait from ending just before the earliest deadline, so 2.3 ms left
        // waits 3 ms. An overdue deadline gives 0, which polls without waiting.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.front().at - Clock::now());
        timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      const int n = ::epoll_wait(epoll_fd, events, 64, timeout_ms);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd != wake_fd) {
          Drain(fd);
          continue;
        }
        std::uint64_t count = 0;
        (void)::read(wake_fd, &count, sizeof count);
        std::vector<int> fresh;
        bool stop = false;
        {
          std::lock_guard lock(mu);
          fresh.swap(incoming);
          stop = stopped;
        }
        // Add may lock mu itself, so it runs only after the lock above is released.
        for (int f : fresh) Add(f);
        // Sockets taken just before Stop are added first, then closed with the rest.
        if (stop) {
          CloseAll();
          return;
        }
      }
      const auto now = Clock::now();
      // This check runs after every wake, so deadlines expire even while other sockets keep the
      // thread busy.
      while (!due.empty() && due.front().at <= now) {
        const Due d = due.front();
        due.pop_front();
        auto it = held.find(d.fd);
        if (it != held.end() && it->second.id == d.id) Close(d.fd);
      }
    }
  }
};

base::Result<std::unique_ptr<LingeringClose>> LingeringClose::New(base::Duration limit,
                                                                  std::uint64_t max_bytes,
                                                                  std::size_t max_sockets) {
  auto st = std::make_unique<State>();
  st->limit = limit;
  st->max_bytes = max_bytes;
  st->max_sockets = max_sockets;
  st->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (st->epoll_fd < 0) return base::Fail(base::FromErrno(errno, "epoll_create1"));
  st->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake_fd < 0) {
    const int err = errno;
    ::close(st->epoll_fd);
    return base::Fail(base::FromErrno(err, "eventfd"));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = st->wake_fd;
  if (::epoll_ctl(st->epoll_fd, EPOLL_CTL_ADD, st->wake_fd, &ev) != 0) {
    const int err = errno;
    ::close(st->wake_fd);
    ::close(st->epoll_fd);
    return base::Fail(base::FromErrno(err, "epoll_ctl"));
  }
  State* raw = st.get();
  // The State outlives the thread because the destructor joins it before state_ is freed.
  auto thread = base::StartThread([raw] { raw->Run(); });
  if (!thread) {
    ::close(st->wake_fd);
    ::close(st->epoll_fd);
    return base::Fail(thread.error());
  }
  st->thread = std::move(*thread);
  return std::unique_ptr<LingeringClose>(new LingeringClose(std::move(st)));
}

LingeringClose::LingeringClose(std::unique_ptr<State> state) : state_(std::move(state)) {}

LingeringClose::~LingeringClose() {
  Stop();
  ::close(state_->wake_fd);
  ::close(state_->epoll_fd);
}

void LingeringClose::Take(int fd) {
  {
    std::lock_guard lock(state_->mu);
    // When stopped or at the cap, fd stays set and is closed below, outside the lock.
    if (!state_->stopped && state_->holding < state_->max_sockets) {
      ++state_->holding;
      state_->incoming.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  const std::uint64_t one = 1;
  (void)::write(state_->wake_fd, &one, sizeof one);
}

void LingeringClose::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  const std::uint64_t one = 1;
  (void)::write(state_->wake_fd, &one, sizeof one);
  // By the time join returns, the thread's CloseAll has closed every socket it held.
  state_->thread.join();
}

}  // namespace pylar::httpserver
