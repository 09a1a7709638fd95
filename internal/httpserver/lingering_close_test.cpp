#include "internal/httpserver/lingering_close.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace pylar::httpserver {
namespace {

using namespace std::chrono_literals;

// A connected pair: `ours` goes to the stage, `client` stays with the test.
struct Pair {
  int ours = -1;
  int client = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    client = fds[1];
  }
  ~Pair() { ::close(client); }
  bool Send(const std::string& data) const {
    return ::send(client, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // True when the client sees the end of input within a second.
  bool SeesEnd() const {
    pollfd p{client, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 1000) == 1 && ::recv(client, &c, 1, MSG_DONTWAIT) == 0;
  }
};

std::unique_ptr<LingeringClose> NewStage(base::Duration limit, std::uint64_t max_bytes,
                                         std::size_t max_sockets) {
  auto s = LingeringClose::New(limit, max_bytes, max_sockets);
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : nullptr;
}

// The client sees the end of the answer, may go on sending for a while,
// and finds the socket closed once it has sent too much or for too long.
TEST(LingeringCloseTest, HearsTheClientOutUpToItsLimits) {
  struct Case {
    const char* name;
    base::Duration limit;
    std::uint64_t max_bytes;
    std::chrono::milliseconds pause;  // between the client's pieces
    std::uint64_t min_sent;           // at least this much goes through
    std::chrono::milliseconds min_time;
  };
  const Case cases[] = {
      {"byte limit", 30s, 1 << 20, 0ms, 1 << 20, 0ms},
      {"time limit", 200ms, std::uint64_t{256} << 20, 10ms, 0, 150ms},
  };
  for (const Case& c : cases) {
    auto stage = NewStage(c.limit, c.max_bytes, 4);
    ASSERT_TRUE(stage);
    Pair p;
    stage->Take(p.ours);
    EXPECT_TRUE(p.SeesEnd()) << c.name;
    const auto start = std::chrono::steady_clock::now();
    const std::string piece(16 * 1024, 'x');
    std::uint64_t sent = 0;
    bool cut = false;
    while (!cut && sent < (std::uint64_t{64} << 20) && std::chrono::steady_clock::now() - start < 5s) {
      cut = !p.Send(piece);
      if (!cut) sent += piece.size();
      if (c.pause > 0ms) std::this_thread::sleep_for(c.pause);
    }
    EXPECT_TRUE(cut) << c.name;
    EXPECT_GE(sent, c.min_sent) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.min_time) << c.name;
  }
}

TEST(LingeringCloseTest, ClosesAtOnceWhenFullOrStopped) {
  auto stage = NewStage(30s, std::uint64_t{256} << 20, 1);
  ASSERT_TRUE(stage);
  Pair held, over;
  stage->Take(held.ours);
  stage->Take(over.ours);
  EXPECT_FALSE(over.Send("x"));
  EXPECT_TRUE(held.SeesEnd());
  EXPECT_TRUE(held.Send("x"));

  stage->Stop();
  EXPECT_FALSE(held.Send("x"));
  Pair late;
  stage->Take(late.ours);
  EXPECT_FALSE(late.Send("x"));
}

}  // namespace
}  // namespace pylar::httpserver
