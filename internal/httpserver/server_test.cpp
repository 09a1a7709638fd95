#include "internal/httpserver/server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/testutil/raw_http.h"
#include "internal/testutil/thread_limit.h"

namespace pylar::httpserver {
namespace {

using namespace std::chrono_literals;
using testutil::RawConn;

// A handler that waits until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Wait(const base::Context& ctx) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open || ctx.Done(); });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool Waiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return waiting >= n; });
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(Limits limits = {}) {
    Router r;
    r.Handle("GET", "/healthz", [](const Request&, Response& res) { res.SetText(200, "ok\n"); });
    r.Handle("GET", "/quick", [](const Request&, Response& res) { res.SetText(200, "quick\n"); },
             Runs::kQuick);
    r.Handle("POST", "/echo", [this](const Request& req, Response& res) {
      ++echoes_;
      res.SetText(200, std::to_string(req.Body.size()) + " " + req.Header("X-Tag") + " " +
                           req.QueryValue("q").value_or("-"));
    });
    // A handler the server gave up on may end after the test: it holds the
    // gate itself.
    r.Handle("GET", "/block", [gate = gate_](const Request& req, Response& res) {
      gate->Wait(req.Ctx);
      res.SetText(200, req.Ctx.Done() ? "ended" : "done");
    });
    server_ = std::make_unique<Server>(std::move(r), limits);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").has_value());
    ASSERT_TRUE(server_->Start().has_value());
  }

  void TearDown() override {
    gate_->Open();
    server_.reset();
  }

  std::optional<RawConn::Answer> Ask(const std::string& request) {
    RawConn c(server_->Port());
    if (!c.Ok() || !c.Send(request)) return std::nullopt;
    return c.Read(5s, request.starts_with("HEAD"));
  }

  std::unique_ptr<Server> server_;
  std::atomic<int> echoes_ = 0;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(ServerTest, AnswersAndHead) {
  Start();
  EXPECT_EQ(server_->Address(), "127.0.0.1:" + std::to_string(server_->Port()));
  auto a = Ask("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok\n");
  EXPECT_EQ(RawConn::HeaderOf(*a, "Content-Type"), "text/plain; charset=utf-8");

  auto h = Ask("HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(RawConn::HeaderOf(*h, "Content-Length"), "3");

  auto q = Ask("POST /echo?q=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tag: t\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "5 t a b");

  // Keep-alive: two requests on one connection.
  RawConn c(server_->Port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
}

// Each refusal is answered before the body is read, on any path, and the
// handler never runs.
TEST_F(ServerTest, LimitsRefuseBeforeTheHandler) {
  Start();
  const std::string big_headers = "X-Big: " + std::string(70 * 1024, 'a') + "\r\n";
  std::string many_headers;
  for (int i = 0; i < 20000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  const std::string huge_headers = "X-Huge: " + std::string(1024 * 1024, 'a') + "\r\n";
  std::string chunked = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(4096, 'z') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"length above the limit", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n",
       413, "Request Entity Too Large\n"},
      {"length above the limit on an unknown path",
       "POST /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65537\r\n\r\n", 413,
       "Request Entity Too Large\n"},
      {"chunked above the limit", chunked, 413, "Request Entity Too Large\n"},
      {"gzip body", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
       415, "Unsupported Media Type\n"},
      {"gzip body on an unknown path",
       "POST /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: br\r\nTransfer-Encoding: chunked\r\n\r\n", 415,
       "Unsupported Media Type\n"},
      {"one large header", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big_headers + "\r\n", 431,
       "Request Header Fields Too Large\n"},
      {"many small headers", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_headers + "\r\n", 431, nullptr},
      {"a megabyte of header", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + huge_headers + "\r\n", 431, nullptr},
  };
  for (const Case& c : cases) {
    RawConn conn(server_->Port());
    ASSERT_TRUE(conn.Ok());
    conn.Send(c.request);  // the server may close before it has all of it
    auto a = conn.Read();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(a->body, c.body) << c.name;
    }
    EXPECT_TRUE(conn.Closed()) << c.name;
  }
  EXPECT_EQ(echoes_, 0);

  // At the limits themselves the request goes through.
  const std::string body(64 * 1024, 'b');
  auto a = Ask("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: identity\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "65536  -");
  auto r = Ask("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-0\r\n" + std::string() +
               "X-Fill: " + std::string(60 * 1024, 'f') + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // and whole, Range or not
  EXPECT_EQ(r->body, "ok\n");
}

TEST_F(ServerTest, SlowAndIdleClientsHoldNoThread) {
  Start({.IdleTimeout = 30s, .HeadTimeout = 30s, .NetworkThreads = 1, .HandlerThreads = 1});
  std::vector<RawConn> idle;
  for (int i = 0; i < 300; ++i) idle.emplace_back(server_->Port());
  std::vector<RawConn> body;
  for (int i = 0; i < 8; ++i) {
    body.emplace_back(server_->Port());
    body.back().Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc");
  }
  // 300 heads arriving a byte at a time: each round, every one of them
  // sends one more, and a new quick GET is still answered at once.
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<RawConn> slow;
  for (int i = 0; i < 300; ++i) slow.emplace_back(server_->Port());
  for (std::size_t at = 0; at < 5; ++at) {
    for (RawConn& c : slow) ASSERT_TRUE(c.Send(head.substr(at, 1)));
    RawConn fresh(server_->Port());
    ASSERT_TRUE(fresh.Send("GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto a = fresh.Read(1s);
    ASSERT_TRUE(a) << "round " << at;
    EXPECT_EQ(a->body, "quick\n");
  }
  // The slow ones finish whenever they are done.
  slow[0].Send(head.substr(5) + "\r\n");
  auto s = slow[0].Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
}

// Sends `head` a byte every 50 ms until the server closes the connection;
// how long that took from the first byte, or nothing when it stayed open
// for all of `head`.
std::optional<std::chrono::milliseconds> DripUntilClosed(RawConn& c, const std::string& head) {
  const auto start = std::chrono::steady_clock::now();
  for (char ch : head) {
    if (!c.Send(std::string(1, ch)) || c.Closed(50ms)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                    start);
    }
  }
  return std::nullopt;
}

// A head must be whole within the head time-out of its first byte, on a
// fresh connection and on one that already carried a request; the time a
// connection spends before that first byte does not count.
TEST_F(ServerTest, AHeadMustArriveWithinItsTime) {
  Start({.IdleTimeout = 30s, .HeadTimeout = 300ms});
  const std::string endless = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');

  RawConn fresh(server_->Port());
  auto took = DripUntilClosed(fresh, endless);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 280ms);
  EXPECT_LT(*took, 3s);

  RawConn again(server_->Port());
  ASSERT_TRUE(again.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(again.Read());
  took = DripUntilClosed(again, endless);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 280ms);
  EXPECT_LT(*took, 3s);

  // Quiet for longer than the head time-out, then a whole head at once.
  RawConn quiet(server_->Port());
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(quiet.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto a = quiet.Read();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
    if (i == 0) std::this_thread::sleep_for(500ms);
  }
}

// A client that writes its whole request before it reads gets the refusal
// sent to it while it was writing, not a reset.
TEST_F(ServerTest, RefusalsReachAClientThatWritesFirst) {
  Start();
  const std::string body(20 << 20, 'b');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"20 MB body", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body, 413},
      {"20 MB compressed body", "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 415},
      {"2 MB of headers", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2 << 20, 'h') +
                              "\r\n\r\n", 431},
      {"2 MB of headers in many fields", [] {
         std::string r = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         while (r.size() < (2 << 20)) r += "X-Field-" + std::to_string(r.size()) + ": " + std::string(100, 'v') + "\r\n";
         return r + "\r\n";
       }(), 431},
  };
  for (const Case& c : cases) {
    RawConn conn(server_->Port());
    // A small send buffer, so that the client is still writing when the
    // refusal comes, however large the kernel's buffers may grow.
    const int sndbuf = 64 * 1024;
    ASSERT_EQ(::setsockopt(conn.Fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    auto a = conn.Read();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_TRUE(conn.Closed()) << c.name;
  }
  EXPECT_EQ(echoes_, 0);
}

// A refused client that goes on sending is closed at the linger time.
TEST_F(ServerTest, ARefusedClientIsHeardOutOnlySoLong) {
  Start({.LingerTimeout = 300ms});
  RawConn conn(server_->Port());
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n"));
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  const auto start = std::chrono::steady_clock::now();
  const std::string piece(1024, 'b');
  bool cut = false;
  for (int i = 0; i < 500 && !cut; ++i) {
    cut = !conn.Send(piece);
    if (!cut) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(cut);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST_F(ServerTest, ABlockedHandlerLeavesTheOthersRunning) {
  Start({.HandlerThreads = 2});
  RawConn blocked(server_->Port());
  ASSERT_TRUE(blocked.Send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(gate_->Waiting(1));
  auto a = Ask("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  gate_->Open();
  auto b = blocked.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "done");
}

TEST_F(ServerTest, ShutdownGivesUpOnAStuckHandler) {
  Start();
  RawConn blocked(server_->Port());
  ASSERT_TRUE(blocked.Send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(gate_->Waiting(1));
  RawConn idle(server_->Port());
  const base::Status st = server_->Shutdown(100ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::DeadlineExceeded()));
  auto b = blocked.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 503);
  EXPECT_EQ(b->body, "Service Unavailable\n");
  EXPECT_TRUE(idle.Closed());
  EXPECT_FALSE(RawConn(server_->Port()).Send("GET /healthz HTTP/1.1\r\n\r\n") &&
               RawConn(server_->Port()).Read(200ms));
  EXPECT_TRUE(server_->Shutdown(1s).has_value());  // a second call does nothing
}

TEST_F(ServerTest, ShutdownWaitsForRunningHandlers) {
  Start();
  RawConn blocked(server_->Port());
  ASSERT_TRUE(blocked.Send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(gate_->Waiting(1));
  std::thread opener([this] {
    std::this_thread::sleep_for(50ms);
    gate_->Open();
  });
  EXPECT_TRUE(server_->Shutdown(5s).has_value());
  opener.join();
  auto b = blocked.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "done");
}

// A page in a browser on this machine can reach the server: a request
// naming another host, or changing state from another site's page, is
// refused before the handler runs; clients that send neither header, or
// local names, are served.
TEST_F(ServerTest, ForeignHostsAndOriginsAreRefused) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string post = "POST /echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n";
  const Case cases[] = {
      {"rebinding name", "GET /healthz HTTP/1.1\r\nHost: evil.example:8730\r\n\r\n", 421},
      {"rebinding name on a POST", post + "Host: evil.example\r\n\r\n", 421},
      {"foreign origin", post + "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n", 403},
      {"opaque origin", post + "Host: 127.0.0.1\r\nOrigin: null\r\n\r\n", 403},
      {"local host, foreign origin", post + "Host: localhost:1\r\nOrigin: https://localhost.evil.example\r\n\r\n",
       403},
      {"no host, HTTP/1.0", "POST /echo HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 200},
      {"loopback name", post + "Host: 127.0.0.1:" + std::to_string(9) + "\r\n\r\n", 200},
      {"localhost", post + "Host: localhost\r\n\r\n", 200},
      {"IPv6 loopback", post + "Host: [::1]:8740\r\n\r\n", 200},
      {"local origin", post + "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:8740\r\n\r\n", 200},
      {"foreign origin on a GET", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    auto a = Ask(c.request);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name << ": " << a->body;
    if (c.status == 421) {
      EXPECT_EQ(a->body, "Misdirected Request\n") << c.name;
    } else if (c.status == 403) {
      EXPECT_EQ(a->body, "Forbidden\n") << c.name;
    }
  }
  EXPECT_EQ(echoes_, 5);
}

// Near the connection cap a new client is still answered: idle
// connections and half-sent heads make room, oldest first, while a
// request being handled keeps its connection.
TEST_F(ServerTest, NewClientsAreAnsweredAtTheConnectionCap) {
  Start({.IdleTimeout = 30s, .HeadTimeout = 30s, .MaxConnections = 16});
  RawConn blocked(server_->Port());
  ASSERT_TRUE(blocked.Send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(gate_->Waiting(1));
  std::vector<RawConn> held;
  for (int i = 0; i < 60; ++i) {
    held.emplace_back(server_->Port());
    if (i % 2 == 0) held.back().Send("GET /healthz HTTP/1.1\r\nHost: 1");
  }
  for (int round = 0; round < 3; ++round) {
    auto a = Ask("GET /quick HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(a) << "round " << round;
    EXPECT_EQ(a->body, "quick\n");
  }
  EXPECT_TRUE(held[1].Closed(2s));  // the oldest that sent nothing made room
  gate_->Open();
  auto b = blocked.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "done");
}

// A request whose head came before the shutdown is read to its end,
// handled and answered, with its connection closed after it.
TEST_F(ServerTest, ShutdownAnswersARequestStillArriving) {
  Start();
  RawConn slow(server_->Port());
  // The interim answer shows that the server has read the head.
  ASSERT_TRUE(slow.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                        "Content-Length: 5\r\n\r\n"));
  auto go = slow.Read(5s, true);  // an interim answer has no body
  ASSERT_TRUE(go);
  ASSERT_EQ(go->status, 100);
  std::atomic<bool> stopped = false;
  base::Status st;
  std::thread stopper([&] {
    st = server_->Shutdown(5s);
    stopped = true;
  });
  bool sent = true;
  for (char ch : std::string("hello")) {
    std::this_thread::sleep_for(30ms);
    sent = sent && !stopped && slow.Send(std::string(1, ch));
  }
  auto a = slow.Read();
  stopper.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "5  -");
  EXPECT_EQ(RawConn::HeaderOf(*a, "Connection"), "close");
  EXPECT_TRUE(st.has_value());
}

TEST_F(ServerTest, ARequestAfterTheShutdownBeganGets503) {
  Start();
  RawConn slow(server_->Port());
  ASSERT_TRUE(slow.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                        "Content-Length: 1\r\n\r\n"));
  ASSERT_TRUE(slow.Read(5s, true));
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<RawConn> idle;
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(server_->Port());
    ASSERT_TRUE(idle.back().Send(get));
    ASSERT_TRUE(idle.back().Read());
  }
  std::thread stopper([&] { (void)server_->Shutdown(5s); });
  // The shutdown waits for the slow request; meanwhile a keep-alive
  // connection's next request is refused. (An answer with "Connection:
  // close" was begun just before: the second connection tries again.)
  std::optional<RawConn::Answer> a;
  for (RawConn& c : idle) {
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(c.Send(get));
      a = c.Read();
      ASSERT_TRUE(a);
      if (a->status == 503 || !RawConn::HeaderOf(*a, "Connection").empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    if (a->status == 503) break;
  }
  EXPECT_EQ(a->status, 503);
  ASSERT_TRUE(slow.Send("x"));
  auto s = slow.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  stopper.join();
}

// The late body during a shutdown, in a process of its own, so that an
// abort of the server is seen as its exit status: a request whose head
// came before the shutdown began gets its last body byte `offset` after
// the sign that the shutdown began, while another connection is still
// being sent a large answer. Writes what went wrong to standard error and
// returns 1, or returns 0.
struct LateBody {
  const char* name;
  std::chrono::milliseconds limit;   // the shutdown's
  std::chrono::milliseconds offset;  // of the last body byte
  const char* path;                  // /echo answers at once, /hold waits
  std::vector<int> outcomes;         // statuses allowed; 0 is a close without an answer
};

int LateBodyDuringShutdown(const LateBody& c) {
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", c.name, why.c_str());
    return 1;
  };
  auto gate = std::make_shared<Gate>();
  Router r;
  r.Handle("GET", "/healthz", [](const Request&, Response& res) { res.SetText(200, "ok\n"); });
  r.Handle("GET", "/big", [](const Request&, Response& res) {
    res.SetText(200, std::string(std::size_t{32} << 20, 'x'));
  });
  r.Handle("POST", "/echo", [](const Request& req, Response& res) { res.SetText(200, req.Body); });
  r.Handle("POST", "/hold", [gate](const Request& req, Response& res) {
    gate->Wait(req.Ctx);
    res.SetText(200, req.Body);
  });
  Server server(std::move(r));
  if (!server.Listen("127.0.0.1:0") || !server.Start()) return fail("start");

  // An answer far larger than the sockets hold, of which only the start is
  // read: it is still being sent when the shutdown closes the connections.
  RawConn big(server.Port());
  if (!big.Send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return fail("send /big");
  pollfd p{big.Fd(), POLLIN, 0};
  char first[64];
  if (::poll(&p, 1, 5000) != 1 || ::recv(big.Fd(), first, sizeof first, 0) <= 0) {
    return fail("no start of the large answer");
  }

  RawConn late(server.Port());
  if (!late.Send(std::string("POST ") + c.path +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")) {
    return fail("send head");
  }
  auto go = late.Read(5s, true);  // the head has been read
  if (!go || go->status != 100) return fail("no interim answer");
  if (!late.Send("hell")) return fail("send body");

  const std::string get = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RawConn probe(server.Port());
  if (!probe.Send(get) || !probe.Read()) return fail("probe");

  base::Status st;
  std::thread stopper([&] { st = server.Shutdown(c.limit); });
  // The shutdown has begun once an answer closes its connection or is 503.
  bool begun = false;
  for (int i = 0; i < 5000 && !begun; ++i) {
    auto a = probe.Send(get) ? probe.Read() : std::nullopt;
    begun = !a || a->status == 503 || !RawConn::HeaderOf(*a, "Connection").empty();
    if (!begun) std::this_thread::sleep_for(1ms);
  }
  if (!begun) {
    stopper.join();
    return fail("the shutdown did not begin");
  }
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + c.offset);
  (void)late.Send("o");
  auto a = late.Read(5s);
  const int status = a ? a->status : 0;
  stopper.join();
  gate->Open();
  if (std::find(c.outcomes.begin(), c.outcomes.end(), status) == c.outcomes.end()) {
    return fail("answered " + std::to_string(status));
  }
  if (status == 200 && a->body != "hello") return fail("body " + a->body);
  return 0;
}

// Whenever the last body byte of a request admitted before the shutdown
// arrives, the shutdown ends cleanly: handled within the limit, answered
// 503 after it, or closed with the rest after the daemon stopped.
TEST(ServerDeathTest, ALateBodyDuringTheShutdownEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const LateBody cases[] = {
      {"before the limit", 1s, 0ms, "/echo", {200}},
      {"at the limit", 100ms, 100ms, "/echo", {200, 503, 0}},
      {"at the limit, held", 100ms, 100ms, "/hold", {503, 0}},
      {"after the limit", 100ms, 150ms, "/echo", {503, 0}},
      {"after the limit, held", 100ms, 150ms, "/hold", {503, 0}},
      {"well after the limit", 100ms, 200ms, "/echo", {503, 0}},
      {"well after the limit, held", 100ms, 300ms, "/hold", {503, 0}},
      {"after the stop", 100ms, 800ms, "/hold", {503, 0}},
  };
  for (const LateBody& c : cases) {
    EXPECT_EXIT(std::_Exit(LateBodyDuringShutdown(c)), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

// Starts servers with ever more threads allowed, from none beside the
// caller's; an exit code other than 0 says what went wrong.
int StartUnderThreadLimits() {
  Router r;
  r.Handle("GET", "/healthz", [](const Request&, Response& res) { res.SetText(200, "ok\n"); });
  constexpr int kMost = 16;
  if (!testutil::LimitThreads(kMost)) return 2;
  // Threads that were joined leave the count a moment later.
  const auto alone = [] {
    for (int i = 0; i < 200; ++i) {
      if (std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                        std::filesystem::directory_iterator()) == 1) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // With `k` threads allowed, k - 1 can start beside this one.
  bool started_once = false;
  for (int k = 1; k < kMost; ++k) {
    const rlimit lim{static_cast<rlim_t>(k), kMost};
    if (::setrlimit(RLIMIT_NPROC, &lim) != 0) return 3;
    Server server(r, {.NetworkThreads = 2, .HandlerThreads = 3});
    if (!server.Listen("127.0.0.1:0")) return 4;
    const base::Status st = server.Start();
    if (st) {
      started_once = true;
      RawConn c(server.Port());
      if (!c.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") || !c.Read()) return 5;
      if (!server.Shutdown(1s) || !alone()) return 10;
      continue;
    }
    if (started_once) return 6;  // more threads allowed, and still refused
    if (st.error().Message().rfind("start HTTP server", 0) != 0) return 7;
    if (!alone()) return 8;  // a thread of the failed start is left
  }
  return started_once ? 0 : 9;
}

// When the system refuses a thread, Start fails with an error and leaves
// nothing running, at whichever of its threads that happens.
TEST(ServerDeathTest, StartFailsWhenAThreadIsRefused) {
  if (!testutil::CanLimitThreads()) GTEST_SKIP() << "needs root to run as a limited user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(StartUnderThreadLimits()), ::testing::ExitedWithCode(0), "");
}

TEST(ServerListenTest, Errors) {
  Server first{Router{}};
  ASSERT_TRUE(first.Listen("127.0.0.1:0").has_value());
  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", "invalid address"},
      {"127.0.0.1:http", "invalid address"},
      {"127.0.0.1:70000", "invalid address"},
      {"127.0.0.1:" + std::to_string(first.Port()), "bind: address already in use"},
  };
  for (const Case& c : cases) {
    Server s{Router{}};
    const base::Status st = s.Listen(c.address);
    ASSERT_FALSE(st.has_value()) << c.address;
    EXPECT_EQ(st.error().Message(), c.want) << c.address;
  }
  Server v6{Router{}};
  if (v6.Listen("[::1]:0")) {
    EXPECT_EQ(v6.Address(), "[::1]:" + std::to_string(v6.Port()));
  }
}

}  // namespace
}  // namespace pylar::httpserver
