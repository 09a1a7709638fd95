#include "internal/httpserver/server.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/thread.h"
#include "internal/httpserver/lingering_close.h"
#include "internal/httpserver/local_names.h"

namespace pylar::httpserver {

namespace {

// One request from its header fields to its completion. The network thread
// owns it while it reads the request and writes the answer; in between a
// handler thread does, and the connection is suspended.
struct Exchange {
  enum class State { kReading, kRunning, kAnswered, kAbandoned };

  std::mutex mu;  // guards state and the resume of conn
  State state = State::kReading;
  MHD_Connection* conn = nullptr;
  Request req;
  Response res;
  bool overflow = false;  // a chunked body passed the limit
  std::uint64_t dropped = 0;  // bytes of it read since
  bool admitted = false;  // its head came before the shutdown began
};

using ExchangePtr = std::shared_ptr<Exchange>;

using Clock = std::chrono::steady_clock;

// One TCP connection, from its accept to its close. Guarded by
// Core::conns_mu.
struct Conn {
  int fd = -1;  // MHD's; valid until the close notification returns
  bool in_head = true;  // waiting for a request head
  std::uint64_t received = 0;  // bytes the socket had received when the wait began
  std::optional<Clock::time_point> head_from;  // the head's first byte was seen
  Clock::time_point waiting_since;  // the wait for a head began
  bool cut = false;     // closed at its head deadline
  bool refused = false; // refused while the rest of the request may still come
};

// The bytes the kernel has received on `fd` since it was opened; nothing
// when the kernel does not say.
std::optional<std::uint64_t> BytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

// Starts the wait for a request head. Bytes that came before it (the rest
// of a pipelined request) do not start the head's clock; the next byte
// does, and a client that sends none is closed by the idle time-out.
void AwaitHead(Conn& c) {
  c.in_head = true;
  c.head_from.reset();
  c.waiting_since = Clock::now();
  const auto received = BytesReceived(c.fd);
  if (received) {
    c.received = *received;
  } else {
    c.head_from = Clock::now();
  }
}

// Bytes that arrived on `fd` and were not read.
int Unread(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCINQ, &n) != 0) return 0;
  return n;
}

// How much of a chunked body past the limit is read and dropped before the
// connection is closed without an answer.
constexpr std::uint64_t kMaxDroppedBytes = std::uint64_t{256} << 20;

// How much a refused client may still send before its connection is closed.
constexpr std::uint64_t kMaxLingerBytes = std::uint64_t{256} << 20;

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs the router; an exception from a handler becomes a 500.
void Serve(const Router& router, const Request& req, Response& res) {
  try {
    router.Serve(req, res);
  } catch (const std::exception&) {
    res = Response{};
    res.SetText(500, "Internal Server Error\n");
  }
}

}  // namespace

struct Server::Core {
  Router router;
  Limits limits;
  LocalNames local;
  MHD_Daemon* daemon = nullptr;

  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  std::mutex mu;
  std::condition_variable cv;         // jobs or closing
  std::condition_variable idle_cv;    // running became empty
  std::deque<ExchangePtr> jobs;
  std::unordered_set<ExchangePtr> running;    // dispatched, handler not done
  std::unordered_set<Exchange*> answering;    // answer given, not yet sent
  std::unordered_set<Exchange*> admitted;     // head before the shutdown, not completed
  // Requests whose head comes from here are refused; set under mu, read
  // without it where an answer only adds "Connection: close".
  std::atomic<bool> stopping = false;
  std::atomic<bool> refuse_new = false;  // set first when the server stops
  // Set when the shutdown has taken the handlers it waits for: from then
  // on no connection is suspended, as the daemon must stop with none.
  bool sealed = false;
  bool closing = false;   // handler threads end once the jobs are done
  std::vector<std::thread> workers;

  std::unique_ptr<LingeringClose> linger;

  std::mutex conns_mu;  // guards conns, every Conn in it, and watch_stop
  std::condition_variable watch_cv;
  std::unordered_set<Conn*> conns;
  // Above this many connections, each new one closes the connection that
  // has waited longest for a request head (see Shed).
  std::size_t shed_above = 0;
  bool watch_stop = false;
  std::thread watcher;

  // Closes the connections whose request head has not come whole within
  // Limits::HeadTimeout of its first byte. MHD only knows an idle time-out,
  // which a byte now and then keeps away.
  void Watch() {
    const base::Duration tick =
        std::clamp<base::Duration>(limits.HeadTimeout / 20, std::chrono::milliseconds(10),
                                   std::chrono::milliseconds(250));
    std::unique_lock lock(conns_mu);
    while (!watch_stop) {
      watch_cv.wait_for(lock, tick);
      const auto now = Clock::now();
      for (Conn* c : conns) {
        if (!c->in_head || c->cut) continue;
        if (!c->head_from) {
          const auto received = BytesReceived(c->fd);
          if (!received || *received > c->received) c->head_from = now;
          continue;
        }
        if (now - *c->head_from >= limits.HeadTimeout) {
          // MHD sees the end of input and closes the connection itself.
          ::shutdown(c->fd, SHUT_RDWR);
          c->cut = true;
        }
      }
    }
  }

  // Closes the connection that has waited longest for a request head,
  // preferring those that have sent nothing of one; never one whose request
  // is being read, handled or answered. REQUIRES: conns_mu is held.
  void Shed(const Conn* fresh) {
    Conn* victim = nullptr;
    bool victim_silent = false;
    for (Conn* c : conns) {
      if (c == fresh || !c->in_head || c->cut || c->refused) continue;
      bool silent = !c->head_from;
      if (silent) {
        const auto received = BytesReceived(c->fd);
        silent = received && *received == c->received;
      }
      if (victim == nullptr || (silent && !victim_silent) ||
          (silent == victim_silent && c->waiting_since < victim->waiting_since)) {
        victim = c;
        victim_silent = silent;
      }
    }
    if (victim == nullptr) return;
    ::shutdown(victim->fd, SHUT_RDWR);
    victim->cut = true;
  }

  Conn* ConnOf(MHD_Connection* conn) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Conn*>(info->socket_context);
  }

  void Work() {
    for (;;) {
      ExchangePtr ex;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closing || !jobs.empty(); });
        if (jobs.empty()) return;
        ex = std::move(jobs.front());
        jobs.pop_front();
      }
      Response res;
      Serve(router, ex->req, res);
      // Counted as answering before the resume, so that its completion
      // cannot come first.
      std::lock_guard ex_lock(ex->mu);
      const bool answer = ex->state == Exchange::State::kRunning;
      {
        std::lock_guard lock(mu);
        running.erase(ex);
        if (answer) answering.insert(ex.get());
      }
      idle_cv.notify_all();
      if (answer) {
        ex->res = std::move(res);
        ex->state = Exchange::State::kAnswered;
        MHD_resume_connection(ex->conn);
      }
    }
  }

  // Hands the exchange to a handler thread and suspends its connection
  // until the answer is there. False when the server is stopping and the
  // request's head came after that began, or its body after the wait for
  // admitted requests ended.
  // REQUIRES: ex->mu is held.
  bool Dispatch(const ExchangePtr& ex) {
    {
      std::lock_guard lock(mu);
      if (sealed || (stopping && !ex->admitted)) return false;
      ex->state = Exchange::State::kRunning;
      MHD_suspend_connection(ex->conn);
      running.insert(ex);
      jobs.push_back(ex);
    }
    cv.notify_one();
    return true;
  }
};

namespace {

using Core = Server::Core;

MHD_Result Send(const Core& core, MHD_Connection* conn, Exchange& ex) {
  // Answers given while the server stops end their connection.
  if (core.stopping) ex.res.SetHeader("Connection", "close");
  // The body lives in the exchange until the request is complete.
  MHD_Response* r = MHD_create_response_from_buffer(
      ex.res.Body.size(), const_cast<char*>(ex.res.Body.data()), MHD_RESPMEM_PERSISTENT);
  if (r == nullptr) return MHD_NO;
  for (const Field& f : ex.res.Headers) {
    (void)MHD_add_response_header(r, f.Name.c_str(), f.Value.c_str());
  }
  const MHD_Result ok = MHD_queue_response(conn, static_cast<unsigned>(ex.res.Status), r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result Refuse(Core& core, MHD_Connection* conn, Exchange& ex, int status, const char* text) {
  if (status != 503) {
    if (Conn* c = core.ConnOf(conn)) {
      std::lock_guard lock(core.conns_mu);
      c->refused = true;
    }
  }
  ex.res = Response{};
  ex.res.SetText(status, text);
  ex.res.SetHeader("Connection", "close");
  ex.state = Exchange::State::kAnswered;
  return Send(core, conn, ex);
}

MHD_Result CollectField(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<std::vector<Field>*>(cls)->push_back({key ? key : "", value ? value : ""});
  return MHD_YES;
}

std::size_t HeaderBytes(const Request& req) {
  std::size_t n = req.Method.size() + req.Path.size() + 12;
  for (const Field& f : req.Headers) n += f.Name.size() + f.Value.size() + 4;
  for (const Field& f : req.Query) n += f.Name.size() + f.Value.size() + 2;
  return n;
}

// The first call for a request: header fields are in, the body is not.
MHD_Result Begin(Core& core, MHD_Connection* conn, const char* url, const char* method,
                 Exchange& ex) {
  ex.conn = conn;
  ex.req.Method = method;
  ex.req.Path = url;
  ex.req.Ctx = core.ctx;
  if (Conn* c = core.ConnOf(conn)) {
    std::lock_guard lock(core.conns_mu);
    c->in_head = false;
  }
  {
    std::lock_guard lock(core.mu);
    if (!core.stopping) {
      ex.admitted = true;
      core.admitted.insert(&ex);
    }
  }
  MHD_get_connection_values(conn, MHD_HEADER_KIND, &CollectField, &ex.req.Headers);
  MHD_get_connection_values(conn, MHD_GET_ARGUMENT_KIND, &CollectField, &ex.req.Query);
  const Limits& lim = core.limits;
  if (HeaderBytes(ex.req) > lim.MaxHeaderBytes) {
    return Refuse(core, conn, ex, 431, "Request Header Fields Too Large\n");
  }
  if (!core.local.Host(ex.req.Header("Host"))) return Refuse(core, conn, ex, 421, "Misdirected Request\n");
  if (ex.req.Method != "GET" && ex.req.Method != "HEAD") {
    for (const Field& f : ex.req.Headers) {
      if (SameText(f.Name, "Origin") && !core.local.Origin(f.Value)) {
        return Refuse(core, conn, ex, 403, "Forbidden\n");
      }
    }
  }

  const std::string length_text = ex.req.Header("Content-Length");
  const bool chunked = !ex.req.Header("Transfer-Encoding").empty();
  std::uint64_t length = 0;
  if (!length_text.empty()) {
    auto [end, err] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
    if (err != std::errc() || end != length_text.data() + length_text.size()) length = UINT64_MAX;
  }
  const std::string encoding = ex.req.Header("Content-Encoding");
  if ((length > 0 || chunked) && !encoding.empty() && !SameText(encoding, "identity")) {
    return Refuse(core, conn, ex, 415, "Unsupported Media Type\n");
  }
  if (length > lim.MaxBodyBytes) return Refuse(core, conn, ex, 413, "Request Entity Too Large\n");
  if (length > 0) ex.req.Body.reserve(length);
  return MHD_YES;
}

// Once the server stops, a new connection is closed as it is accepted. The
// listening socket stays in the network threads' epoll sets until the daemon
// stops: MHD's quiesce takes it out of them without a lock, racing a thread
// that does the same at its connection limit, and aborts when it loses.
MHD_Result AcceptPolicy(void* cls, const sockaddr*, socklen_t) {
  return static_cast<Core*>(cls)->refuse_new ? MHD_NO : MHD_YES;
}

MHD_Result Access(void* cls, MHD_Connection* conn, const char* url, const char* method,
                  const char*, const char* data, size_t* size, void** req_cls) {
  Core& core = *static_cast<Core*>(cls);
  auto* holder = static_cast<ExchangePtr*>(*req_cls);
  if (holder == nullptr) {
    holder = new ExchangePtr(std::make_shared<Exchange>());
    *req_cls = holder;
    return Begin(core, conn, url, method, **holder);
  }
  Exchange& ex = **holder;

  if (*size > 0) {
    // libmicrohttpd takes an answer only before the body or after all of
    // it, so a chunked body past the limit is read to its end and dropped
    // as it comes, then refused; one that never ends loses its connection.
    if (!ex.overflow && ex.req.Body.size() + *size > core.limits.MaxBodyBytes) {
      ex.overflow = true;
      ex.req.Body = std::string();
    }
    if (ex.overflow) {
      ex.dropped += *size;
      *size = 0;
      return ex.dropped > kMaxDroppedBytes ? MHD_NO : MHD_YES;
    }
    ex.req.Body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }

  std::unique_lock lock(ex.mu);
  switch (ex.state) {
    case Exchange::State::kReading:
      if (ex.overflow) return Refuse(core, conn, ex, 413, "Request Entity Too Large\n");
      if (core.router.Quick(ex.req)) {
        Response res;
        Serve(core.router, ex.req, res);
        ex.res = std::move(res);
        ex.state = Exchange::State::kAnswered;
        return Send(core, conn, ex);
      }
      if (!core.Dispatch(*holder)) return Refuse(core, conn, ex, 503, "Service Unavailable\n");
      return MHD_YES;
    case Exchange::State::kAnswered:
    case Exchange::State::kAbandoned:
      return Send(core, conn, ex);
    case Exchange::State::kRunning:
      break;
  }
  return MHD_YES;
}

void Completed(void* cls, MHD_Connection* conn, void** req_cls, MHD_RequestTerminationCode) {
  Core& core = *static_cast<Core*>(cls);
  auto* holder = static_cast<ExchangePtr*>(*req_cls);
  if (holder != nullptr) {
    std::lock_guard lock(core.mu);
    const bool answered = core.answering.erase(holder->get()) != 0;
    if (core.admitted.erase(holder->get()) != 0 || answered) core.idle_cv.notify_all();
  }
  delete holder;
  *req_cls = nullptr;
  if (Conn* c = core.ConnOf(conn)) {
    std::lock_guard lock(core.conns_mu);
    AwaitHead(*c);
  }
}

void NotifyConnection(void* cls, MHD_Connection* conn, void** socket_context,
                      MHD_ConnectionNotificationCode code) {
  Core& core = *static_cast<Core*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    auto* c = new Conn;
    c->fd = info->connect_fd;
    std::lock_guard lock(core.conns_mu);
    AwaitHead(*c);
    c->received = 0;  // what came before the accept is its first head
    core.conns.insert(c);
    *socket_context = c;
    if (core.conns.size() > core.shed_above) core.Shed(c);
    return;
  }
  auto* c = static_cast<Conn*>(*socket_context);
  if (c == nullptr) return;
  *socket_context = nullptr;
  bool linger = false;
  {
    std::lock_guard lock(core.conns_mu);
    core.conns.erase(c);
    // MHD closes its descriptor after this returns. Closed with input
    // still unread, the socket would be reset, and a client still sending
    // would lose the answer; so a refused connection, or one whose input
    // MHD left unread (its own refusal of an oversized head), goes on
    // through a copy of the descriptor in the lingering stage.
    linger = !c->cut && (c->refused || Unread(c->fd) > 0);
  }
  if (linger && core.linger) {
    const int copy = ::fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) core.linger->Take(copy);
  }
  delete c;
}

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string_view p = addr.substr(colon + 1);
  if (p.empty() || p.size() > 5 ||
      !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (std::stoi(std::string(p)) > 65535) return false;
  host = h;
  port = p;
  return true;
}

// Raises the soft open-file limit to the hard one; returns the soft limit.
std::uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return UINT64_MAX;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) (void)::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
}

// The descriptors the process has open.
std::uint64_t OpenFiles() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own
}

// How many descriptors the server may take for connections: under the
// open-file limit, beside those open now, the daemon's own (an epoll set
// and a wake-up per thread), and a reserve for the program's other files,
// serial lines, pipes to children and outgoing connections, which open
// and close as the program runs.
std::uint64_t ConnectionBudget(std::uint64_t limit, unsigned threads) {
  if (limit == UINT64_MAX) return UINT64_MAX;
  const std::uint64_t reserve = std::clamp<std::uint64_t>(limit / 8, 16, 256);
  const std::uint64_t used = OpenFiles() + 2 * (std::uint64_t{threads} + 1) + 2 + reserve;
  return limit > used + 8 ? limit - used : 8;
}

// Stops the head watcher, when it runs.
void StopWatcher(Core& core) {
  {
    std::lock_guard lock(core.conns_mu);
    core.watch_stop = true;
  }
  core.watch_cv.notify_all();
  if (core.watcher.joinable()) core.watcher.join();
}

}  // namespace

Server::Server(Router router, Limits limits) : core_(std::make_shared<Core>()) {
  core_->router = std::move(router);
  limits.NetworkThreads = std::max(1u, limits.NetworkThreads);
  limits.HandlerThreads = std::max(1u, limits.HandlerThreads);
  core_->limits = limits;
}

Server::~Server() {
  (void)Shutdown(base::Duration::zero());
  if (fd_ >= 0) ::close(fd_);
}

base::Status Server::Listen(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return base::Fail(base::Error::New("invalid address"));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    const int err = errno;
    ::freeaddrinfo(res);
    return base::Fail(base::FromErrno(err, "socket"));
  }
  // Plain SO_REUSEADDR only skips TIME_WAIT; SO_REUSEPORT would let a
  // second server bind the same port unnoticed.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const int bound = ::bind(fd, res->ai_addr, res->ai_addrlen);
  const int bind_err = errno;
  ::freeaddrinfo(res);
  if (bound != 0) {
    ::close(fd);
    return base::Fail(base::FromErrno(bind_err, "bind"));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::FromErrno(err, "listen"));
  }

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port_ = ntohs(a->sin6_port);
    address_ = fmt::format("[{}]:{}", text, port_);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port_ = ntohs(a->sin_port);
    address_ = fmt::format("{}:{}", text, port_);
  }
  fd_ = fd;
  core_->local = LocalNames({host, std::string(text)});
  return {};
}

int Server::Port() const { return port_; }

std::string Server::Address() const { return address_; }

base::Status Server::Start() {
  if (fd_ < 0) return base::Fail(base::Error::New("server is not listening"));
  Core& core = *core_;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  core.ctx = ctx;
  core.cancel = cancel;
  const Limits& lim = core.limits;
  const unsigned timeout_s = static_cast<unsigned>(
      std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(lim.IdleTimeout).count()));
  // The connection's memory pool holds the request head: room for the
  // header limit, whose exact check is ours, plus MHD's own bookkeeping.
  const std::size_t pool = lim.MaxHeaderBytes + lim.MaxHeaderBytes / 2 + 16 * 1024;
  // An eighth of the descriptors goes to refused connections lingering on;
  // the rest to connections, which MHD closes at once beyond its limit.
  // MHD splits that limit among its network threads and the kernel hands a
  // new connection to any of them, so shedding keeps all of them together
  // a little under one thread's share: a new client always gets in.
  const std::uint64_t budget = ConnectionBudget(RaiseOpenFileLimit(), lim.NetworkThreads);
  const unsigned max_conns = static_cast<unsigned>(
      std::clamp<std::uint64_t>(budget - budget / 8, 2, std::max(2u, lim.MaxConnections)));
  const std::size_t max_linger = static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / 8, 1, max_conns));
  {
    std::lock_guard lock(core.conns_mu);
    const std::size_t share = max_conns / lim.NetworkThreads;
    core.shed_above = std::max<std::size_t>(1, share - share / 8);
  }
  auto linger = LingeringClose::New(lim.LingerTimeout, kMaxLingerBytes, max_linger);
  if (!linger) return base::Fail(linger.error().Wrap("start HTTP server"));
  core.linger = std::move(*linger);
  // The server's own threads first: until the daemon runs, no request can
  // be waiting for them when one of them is refused.
  auto fail = [&core](const base::Error& err) {
    core.linger.reset();
    StopWatcher(core);
    {
      std::lock_guard lock(core.mu);
      core.closing = true;
    }
    core.cv.notify_all();
    for (std::thread& t : core.workers) t.join();
    core.workers.clear();
    return base::Fail(err.Wrap("start HTTP server"));
  };
  auto watcher = base::StartThread([c = core_] { c->Watch(); });
  if (!watcher) return fail(watcher.error());
  core.watcher = std::move(*watcher);
  for (unsigned i = 0; i < lim.HandlerThreads; ++i) {
    auto worker = base::StartThread([c = core_] { c->Work(); });
    if (!worker) return fail(worker.error());
    core.workers.push_back(std::move(*worker));
  }
  errno = 0;
  core.daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME, 0, &AcceptPolicy,
      &core, &Access, &core, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd_),
      MHD_OPTION_THREAD_POOL_SIZE, lim.NetworkThreads, MHD_OPTION_CONNECTION_LIMIT,
      max_conns, MHD_OPTION_CONNECTION_TIMEOUT, timeout_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, pool, MHD_OPTION_NOTIFY_COMPLETED, &Completed, &core,
      MHD_OPTION_NOTIFY_CONNECTION, &NotifyConnection, &core, MHD_OPTION_END);
  if (core.daemon == nullptr) {
    const int err = errno;
    if (err != 0) return fail(base::FromErrno(err, "start daemon"));
    return fail(base::Error::New("start daemon failed"));
  }
  fd_ = -1;  // the daemon closes it
  return {};
}

base::Status Server::Shutdown(base::Duration limit) {
  if (shut_ || core_->daemon == nullptr) {
    shut_ = true;
    return {};
  }
  shut_ = true;
  Core& core = *core_;
  core.refuse_new = true;

  // From here a new request on an open connection gets 503; those whose
  // head has come are read, handled and answered within the limit.
  std::vector<ExchangePtr> stuck;
  {
    std::unique_lock lock(core.mu);
    core.stopping = true;
    (void)core.idle_cv.wait_for(lock, limit, [&] { return core.admitted.empty() && core.running.empty(); });
    // A body that completes from here is answered 503: every handler the
    // stop must account for is in this list.
    core.sealed = true;
    stuck.assign(core.running.begin(), core.running.end());
    core.jobs.clear();
  }
  const bool finished = stuck.empty();
  if (!finished) core.cancel();
  // A suspended connection must be resumed before the daemon stops.
  for (const ExchangePtr& ex : stuck) {
    std::lock_guard ex_lock(ex->mu);
    if (ex->state != Exchange::State::kRunning) continue;
    ex->res = Response{};
    ex->res.SetText(503, "Service Unavailable\n");
    ex->state = Exchange::State::kAbandoned;
    {
      std::lock_guard lock(core.mu);
      core.answering.insert(ex.get());
    }
    MHD_resume_connection(ex->conn);
  }
  // Give the answers already made (the 503s included) a moment to leave
  // before every connection is closed.
  {
    std::unique_lock lock(core.mu);
    (void)core.idle_cv.wait_for(lock, std::chrono::milliseconds(250),
                                [&] { return core.answering.empty(); });
  }
  // The connections closed from here are closed at once.
  core.linger->Stop();
  MHD_stop_daemon(core.daemon);
  core.daemon = nullptr;
  StopWatcher(core);
  {
    std::lock_guard lock(core.mu);
    core.closing = true;
  }
  core.cv.notify_all();
  // A handler that does not return keeps its thread; it holds the core, so
  // it may finish after this server is gone.
  for (std::thread& t : core.workers) {
    if (finished) {
      t.join();
    } else {
      t.detach();
    }
  }
  core.workers.clear();
  if (!finished) return base::Fail(base::DeadlineExceeded());
  return {};
}

}  // namespace pylar::httpserver
