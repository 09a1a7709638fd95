/*
 * Tests for the player side of the modes app: how commands are encoded, how showSVG writes,
 * rasterises and loads a screen, how it behaves while the player is missing, crashed or restarted,
 * how a screen's answer is ordered against the return to normal, and one run against a real mpv.
 * Most tests build an app on a temporary run directory and a fake player socket. They make spawn
 * run its work inline so that background sends finish before the call returns, and swap in a
 * counting rasteriser. They then check what each player connection received.
 */
#include "cmd/pylar-modes/player.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/pylar-modes/app.h"
#include "cmd/pylar-modes/screens.h"
#include "cmd/pylar-modes/test_helpers.h"
#include "internal/testutil/running.h"
#include "internal/testutil/temp_dir.h"

namespace pylar::modes {
namespace {

using namespace std::chrono_literals;
using fakes::CapturedLog;
using fakes::FakePlayer;
namespace fs = std::filesystem;

// The log's timestamp prefix. Each regex_match below must cover the whole log text, so a match
// proves that exactly one such line was written.
const std::string kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The whole file as text; empty when it cannot be opened.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlayerCommandTest, CommandLines) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"set_property", "image-display-duration", "inf"},
       R"({"command":["set_property","image-display-duration","inf"]})"},
      {{"loadlist", "/run/a \"b\"\\c.txt", "replace"},
       R"({"command":["loadlist","/run/a \"b\"\\c.txt","replace"]})"},
      {{"loadfile", "/x/<a>&\n\x01.png", "replace"},
       R"({"command":["loadfile","/x/<a>&\u000a\u0001.png","replace"]})"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(playerCommand(args), want);
}

class PlayerTest : public ::testing::Test {
 protected:
  // The rasteriser counts every call. When rasterizeOK_ is false it fails with "exit status 1".
  // When usePNG_ is false it reports that no rasteriser exists. Otherwise it writes "png of <svg
  // path>", so a test can tell which SVG fed which PNG.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    a_.spawn = [](std::function<void()> f) { f(); };
    a_.rasterize = [this](const std::string& svg, const std::string& png) -> base::Result<bool> {
      ++rasterized_;
      if (!rasterizeOK_) return base::Fail(base::Error::New("exit status 1"));
      if (!usePNG_) return false;
      std::ofstream(png) << "png of " << svg;
      return true;
    };
  }

  // Enters aging and waits for the claim's command, so that the test sees
  // only what follows.
  void Claim(int n) {
    a_.enterAging(n);
    ASSERT_TRUE(testutil::Eventually([&] { return !player_.Connections().empty(); }));
    // Drops the claim's connection, so Lines()[0] is the first screen's command.
    player_.Clear();
  }

  // One entry per connection: everything that connection sent.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& c : player_.Connections()) out.push_back(c);
    return out;
  }

  testutil::TempDir tmp_;
  CapturedLog log_;
  // Listens on the same path the app is given as its socket. The playlist name holds a space and
  // quotes to exercise escaping in loadlist.
  FakePlayer player_{tmp_.Join("mpv.sock")};
  app a_{"http://127.0.0.1:1", tmp_.path(), tmp_.Join("mpv.sock"), tmp_.Join("play \"list\".txt"),
         "", log_.log()};
  int rasterized_ = 0;
  bool rasterizeOK_ = true;
  bool usePNG_ = true;
};

// The first call bumps the generation to 1 and writes mode-1. The second is equal to lastSVG and
// returns before writing, so there is one rasterisation and one connection.
TEST_F(PlayerTest, SameScreenTwiceIsSentOnce) {
  ASSERT_TRUE(player_.ok());
  Claim(3);
  const std::string svg = renderField("#ffffff");
  a_.showSVG(svg, kAging);
  a_.showSVG(svg, kAging);
  ASSERT_TRUE(testutil::Eventually([&] { return player_.Connections().size() == 1; }));
  EXPECT_EQ(rasterized_, 1);
  EXPECT_EQ(Lines()[0],
            "{\"command\":[\"loadfile\",\"" + tmp_.Join("mode-1.png") + "\",\"replace\"]}\n");
  EXPECT_EQ(ReadAll(tmp_.Join("mode-1.svg")), svg);
  EXPECT_EQ(fs::status(tmp_.Join("mode-1.svg")).permissions() & fs::perms::all,
            fs::perms(0644));
  // The PNG's temporary file has been renamed into place.
  EXPECT_FALSE(fs::exists(tmp_.Join("mode-1.png.tmp")));

  // The next screen takes the other name.
  a_.showSVG(renderField("#ff0000"), kAging);
  // Generation 2 gives 2 % 2 = 0, so this screen is written as mode-0.
  ASSERT_TRUE(testutil::Eventually([&] { return player_.Connections().size() == 2; }));
  EXPECT_NE(Lines()[1].find("mode-0.png"), std::string::npos);
}

// Each name the code may write is first planted as a symlink to target. Afterwards target must
// still read "keep", and the published names must be regular files, not links.
TEST_F(PlayerTest, PlantedLinksAreReplacedNeverWrittenThrough) {
  const std::string target = tmp_.Join("target");
  std::ofstream(target) << "keep";
  for (const char* name : {"screen.claimed", "mode-1.svg", "mode-1.svg.tmp", "mode-1.png",
                           "mode-1.png.tmp"}) {
    fs::create_symlink(target, tmp_.Join(name));
  }
  Claim(3);
  const std::string svg = renderField("#ffffff");
  a_.showSVG(svg, kAging);
  ASSERT_TRUE(testutil::Eventually([&] { return player_.Connections().size() == 1; }));
  EXPECT_EQ(ReadAll(target), "keep");
  for (const char* name : {"screen.claimed", "mode-1.svg", "mode-1.png"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp_.Join(name)))) << name;
  }
  EXPECT_EQ(ReadAll(tmp_.Join("mode-1.svg")), svg);
  // The PNG was rasterised from the SVG at its published path.
  EXPECT_EQ(ReadAll(tmp_.Join("mode-1.png")), "png of " + tmp_.Join("mode-1.svg"));
  // No temporary file of ours is left behind.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// The rasteriser returns false, so its temporary file is removed and the SVG path stays what is
// loaded.
TEST_F(PlayerTest, WithoutRasteriserTheSVGIsLoaded) {
  usePNG_ = false;
  Claim(3);
  a_.showSVG(renderField("#ffffff"), kAging);
  ASSERT_TRUE(testutil::Eventually([&] { return player_.Connections().size() == 1; }));
  EXPECT_EQ(Lines()[0],
            "{\"command\":[\"loadfile\",\"" + tmp_.Join("mode-1.svg") + "\",\"replace\"]}\n");
}

TEST_F(PlayerTest, FailedRasterisingIsLoggedAndRetried) {
  rasterizeOK_ = false;
  Claim(3);
  (void)log_.Text();
  // Failure leaves lastSVG unset, so the identical second screen is rasterised again (2 calls). No
  // loadfile is sent, so nothing follows the cleared claim.
  const std::string svg = renderField("#ffffff");
  a_.showSVG(svg, kAging);
  a_.showSVG(svg, kAging);
  EXPECT_EQ(rasterized_, 2);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("rasterize aging screen: exit status 1\n"), std::string::npos) << text;
  EXPECT_TRUE(player_.Connections().empty());
}

// No socket file exists, so each showSVG writes its SVG, then fails the claim and returns. lastSVG
// stays empty, so the same screen is written again: generation 1 gives mode-1, generation 2 gives
// mode-0.
TEST(PlayerNoSocketTest, UnsentScreenIsWrittenAgainUnderTheOtherName) {
  testutil::TempDir tmp;
  CapturedLog log;
  app a("http://127.0.0.1:1", tmp.path(), tmp.Join("missing.sock"), tmp.Join("p.txt"), "",
        log.log());
  a.spawn = [](std::function<void()> f) { f(); };
  a.enterAging(3);
  const std::string svg = renderField("#ffffff");
  a.showSVG(svg, kAging);
  EXPECT_TRUE(fs::exists(tmp.Join("mode-1.svg")));
  EXPECT_FALSE(fs::exists(tmp.Join("mode-0.svg")));
  a.showSVG(svg, kAging);
  EXPECT_TRUE(fs::exists(tmp.Join("mode-0.svg")));
  // playerUnreachable returns early once playerLost is set, so only the first failure is logged.
  EXPECT_EQ(a.generation, 2u);
  // Said once, not on every try.
  EXPECT_TRUE(std::regex_match(
      log.Text(), std::regex(kPrefix + "player unreachable: connect " + tmp.Join("missing.sock") +
                             ": no such file or directory; screens wait for it\n")));
}

// An app whose player comes and goes.
class PlayerRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { a.spawn = [](std::function<void()> f) { f(); }; }

  testutil::TempDir tmp;
  CapturedLog log;
  const std::string sock = tmp.Join("mpv.sock");
  // Held by pointer so the test can destroy it and bind a new player at the same path, giving a
  // new socket identity.
  std::unique_ptr<FakePlayer> player = std::make_unique<FakePlayer>(sock);
  app a{"http://127.0.0.1:1", tmp.path(), sock, tmp.Join("p.txt"), "", log.log()};
};

// While the player is away nothing is rasterised for it, however often the
// loop hands over a screen, and its loss and return are said once each.
TEST_F(PlayerRestartTest, NothingIsRasterisedWhileThePlayerIsAway) {
  // Counts rasterisations per SVG content, read from the file passed in.
  std::map<std::string, int> rasterized;
  a.rasterize = [&](const std::string& svg, const std::string& png) -> base::Result<bool> {
    std::ifstream in(svg);
    ++rasterized[std::string(std::istreambuf_iterator<char>(in), {})];
    std::ofstream(png) << "png";
    return true;
  };
  const std::string screens[] = {renderField("#ffffff"), renderField("#ff0000"),
                                 renderField("#00ff00")};
  a.enterAging(3);
  a.showSVG(screens[0], kAging);
  // Two connections: the claim, then the screen's loadfile.
  ASSERT_TRUE(testutil::Eventually([&] { return player->Connections().size() == 2; }));

  // Killed, its socket file left behind; then gone altogether.
  player->Crash();
  // The socket file keeps its identity after the crash. The first call therefore counts as the
  // known player: screens[1] is rasterised, then its loadfile fails and marks the player lost.
  // Every later call, including those after the unlink, fails the claim before rasterising.
  for (int i = 0; i < 200; ++i) a.showSVG(screens[1 + i % 2], kAging);
  ::unlink(sock.c_str());
  for (int i = 0; i < 200; ++i) a.showSVG(screens[1 + i % 2], kAging);
  // The one screen that was drawn before the loss was known, and none since.
  EXPECT_EQ(rasterized[screens[0]], 1);
  // So screens[1] is drawn once, screens[2] never, and the log holds only the first refusal.
  EXPECT_EQ(rasterized[screens[1]], 1);
  EXPECT_EQ(rasterized[screens[2]], 0);
  EXPECT_TRUE(std::regex_match(
      log.Text(), std::regex(kPrefix + "player unreachable: connect " + sock +
                             ": connection refused; screens wait for it\n")));

  // Back: the display time, then the screen, drawn once.
  player.reset();
  // A new socket file at the same path, so playerLost plus the new identity make the next screen
  // send the claim first.
  player = std::make_unique<FakePlayer>(sock);
  ASSERT_TRUE(player->ok());
  a.showSVG(screens[2], kAging);
  a.showSVG(screens[2], kAging);
  // The second identical call returns early, so screens[2] is drawn once.
  EXPECT_EQ(rasterized[screens[2]], 1);
  ASSERT_TRUE(testutil::Eventually([&] { return player->Connections().size() == 2; }));
  const auto conns = player->Connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0], "{\"command\":[\"set_property\",\"image-display-duration\",\"inf\"]}\n");
  EXPECT_NE(conns[1].find("loadfile"), std::string::npos);
  // The log text checked here holds only the return line.
  EXPECT_TRUE(std::regex_match(log.Text(), std::regex(kPrefix + "player " + sock +
                                                      " reachable again\n")));
}

// A player that takes the commands of each connection on a thread of its
// own, as mpv does, and holds its answer to a screen until told.
class HoldingPlayer {
 public:
  // Binds and listens on path. On failure fd_ is -1 and ok() is false. The accepter starts one
  // Serve thread per connection, appended under mu_.
  explicit HoldingPlayer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    accepter_ = std::thread([this] {
      while (true) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        clients_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  // Release first so a Serve thread waiting on the loadfile gets out. shutdown makes accept4 fail
  // so the accepter returns, and its join ensures that no thread is added while clients_ is
  // joined.
  ~HoldingPlayer() {
    Release();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : clients_) t.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  // Lets every held loadfile be answered, now and later.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Saw(const std::string& what) const {
    for (const auto& e : Events()) {
      if (e.find(what) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Reads up to the first newline and records "got". It holds a loadfile until Release, then
  // records "answered". It then sends a reply line without "event", the kind of line awaitReply
  // stops at, and drains until the client closes.
  void Serve(int c) {
    std::string data;
    char buf[4096];
    ssize_t n;
    while (data.find('\n') == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = data.substr(0, data.find('\n'));
    std::unique_lock lock(mu_);
    events_.push_back("got " + line);
    if (line.find("loadfile") != std::string::npos) {
      cv_.wait(lock, [&] { return released_; });
      events_.push_back("answered " + line);
    }
    lock.unlock();
    const std::string reply = "{\"request_id\":0,\"error\":\"success\"}\n";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  std::string path_;
  int fd_ = -1;
  std::thread accepter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::thread> clients_;
  std::vector<std::string> events_;
};

// The return to the playlist reaches the player only after it has taken
// the last screen of the mode that ended.
TEST(PlayerOrderTest, TheReturnToNormalFollowsTheAnsweredScreen) {
  testutil::TempDir tmp;
  CapturedLog log;
  const std::string sock = tmp.Join("mpv.sock");
  HoldingPlayer player(sock);
  ASSERT_TRUE(player.ok());
  app a("http://127.0.0.1:1", tmp.path(), sock, tmp.Join("p.txt"), "", log.log());
  a.spawn = [](std::function<void()> f) { f(); };
  a.enterAging(3);
  // showSVG blocks in awaitReply, up to 1 s, with the render lock held, while the player holds its
  // answer.
  std::thread screen([&] { a.showSVG(renderField("#ffffff"), kAging); });
  ASSERT_TRUE(testutil::Eventually([&] { return player.Saw("loadfile"); }));
  // enterNormal sets the mode and then waits for the render lock, per showSVG.
  std::thread normal([&] { a.enterNormal(); });
  ASSERT_TRUE(testutil::Eventually([&] { return a.currentMode().Mode == kNormal; }));
  // Time for the playlist to overtake the screen, if it could.
  (void)testutil::Eventually([&] { return player.Saw("loadlist"); }, 300ms);
  player.Release();
  screen.join();
  normal.join();
  const auto events = player.Events();
  // Claim, got loadfile, answered loadfile, display time "10", loadlist: the playlist arrives only
  // after the screen was answered.
  ASSERT_EQ(events.size(), 5u) << ::testing::PrintToString(events);
  EXPECT_NE(events[0].find("\"inf\""), std::string::npos);
  EXPECT_EQ(events[1].rfind("got {\"command\":[\"loadfile\"", 0), 0u);
  EXPECT_EQ(events[2].rfind("answered {\"command\":[\"loadfile\"", 0), 0u);
  EXPECT_NE(events[3].find("\"10\""), std::string::npos);
  EXPECT_NE(events[4].find("loadlist"), std::string::npos);
}

// No rasteriser is set in this fixture, so the SVG itself is loaded. The second identical call
// sends nothing.
TEST_F(PlayerRestartTest, ARestartedPlayerGetsTheDisplayTimeAndTheScreenAgain) {
  a.enterAging(3);
  const std::string svg = renderField("#ffffff");
  a.showSVG(svg, kAging);
  a.showSVG(svg, kAging);
  ASSERT_TRUE(testutil::Eventually([&] { return player->Connections().size() == 2; }));

  player.reset();
  // A new identity clears lastSVG, so the same SVG is claimed for and loaded again, now as mode-0
  // (generation 2).
  player = std::make_unique<FakePlayer>(sock);
  ASSERT_TRUE(player->ok());
  a.showSVG(svg, kAging);
  a.showSVG(svg, kAging);
  ASSERT_TRUE(testutil::Eventually([&] { return player->Connections().size() == 2; }));
  EXPECT_EQ(player->Connections()[0],
            "{\"command\":[\"set_property\",\"image-display-duration\",\"inf\"]}\n");
  EXPECT_EQ(player->Connections()[1],
            "{\"command\":[\"loadfile\",\"" + tmp.Join("mode-0.svg") + "\",\"replace\"]}\n");

  // A player that is gone and comes back is a new one as well.
  player.reset();
  // With no socket the identity is nothing and differs from the last one; the claim fails and the
  // player is marked lost.
  a.showSVG(svg, kAging);
  player = std::make_unique<FakePlayer>(sock);
  // The new player and playerLost both lead to a claim, then the load.
  a.showSVG(svg, kAging);
  ASSERT_TRUE(testutil::Eventually([&] { return player->Connections().size() == 2; }));
  EXPECT_NE(player->Connections()[0].find("\"inf\""), std::string::npos);
  EXPECT_NE(player->Connections()[1].find("loadfile"), std::string::npos);
}

TEST_F(PlayerTest, TransitionsSendTheirCommandsAndKeepTheMarker) {
  // Claiming leaves an empty screen.claimed marker and sends an infinite display time.
  a_.enterAging(1);
  EXPECT_TRUE(fs::exists(tmp_.Join("screen.claimed")));
  EXPECT_EQ(fs::file_size(tmp_.Join("screen.claimed")), 0u);
  ASSERT_TRUE(testutil::Eventually([&] { return player_.Connections().size() == 1; }));
  EXPECT_EQ(Lines()[0], "{\"command\":[\"set_property\",\"image-display-duration\",\"inf\"]}\n");

  const std::string svg = renderField("#ffffff");
  a_.showSVG(svg, kAging);
  ASSERT_TRUE(testutil::Eventually([&] { return player_.Connections().size() == 2; }));
  // The return to normal removes the marker, sets a 10 s display time, then loads the playlist,
  // whose quotes are escaped.
  a_.enterNormal();
  EXPECT_FALSE(fs::exists(tmp_.Join("screen.claimed")));
  ASSERT_TRUE(testutil::Eventually([&] { return player_.Connections().size() == 4; }));
  EXPECT_EQ(Lines()[2], "{\"command\":[\"set_property\",\"image-display-duration\",\"10\"]}\n");
  EXPECT_EQ(Lines()[3], "{\"command\":[\"loadlist\",\"" + tmp_.path() +
                            "/play \\\"list\\\".txt\",\"replace\"]}\n");

  // A screen drawn for aging is dropped once the mode is normal.
  a_.showSVG(renderField("#ff0000"), kAging);
  // After a new claim the same screen as before is loaded again.
  a_.enterAging(3);
  // The test expects the same SVG to load again after the new claim, a second rasterisation. The
  // red screen returned at the mode check and was never drawn.
  a_.showSVG(svg, kAging);
  ASSERT_TRUE(testutil::Eventually([&] { return player_.Connections().size() == 6; }));
  EXPECT_NE(Lines()[5].find("loadfile"), std::string::npos);
  EXPECT_EQ(rasterized_, 2);
}

// The real player, headless, writes each frame it shows as a PNG.
TEST(PlayerMpvTest, RealPlayerShowsARenderedScreen) {
  testutil::TempDir tmp;
  const std::string out = tmp.Join("frames");
  fs::create_directories(out);
  const std::string sock = tmp.Join("mpv.sock");
  auto mpv = base::Process::Start(
      {"mpv", "--idle=yes", "--no-config", "--vo=image", "--vo-image-format=png",
       "--vo-image-outdir=" + out, "--ao=null", "--input-ipc-server=" + sock},
      {.capture_stdout = true, .capture_stderr = true});
  ASSERT_TRUE(mpv.has_value()) << mpv.error().Message();
  // Waits until mpv's IPC socket accepts a connection.
  ASSERT_TRUE(testutil::Eventually([&] { return playerHealthy(sock); }));

  CapturedLog log;
  app a("http://127.0.0.1:1", tmp.path(), sock, tmp.Join("p.txt"), "", log.log());
  a.spawn = [](std::function<void()> f) { f(); };
  a.rasterize = rsvgRasterizer(10s);
  a.enterAging(3);
  a.showSVG(renderField("#ff0000"), kAging);
  // lastSVG is set only after the loadfile was sent; mode-1.png shows that the rasteriser ran.
  EXPECT_EQ(a.lastSVG, renderField("#ff0000"));
  EXPECT_TRUE(fs::exists(tmp.Join("mode-1.png")));
  EXPECT_TRUE(testutil::Eventually([&] {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() == ".png" && fs::file_size(e.path()) > 0) return true;
    }
    return false;
  })) << log.Text();
  (void)(*mpv)->Signal(SIGTERM);
  (void)(*mpv)->WaitFor(5s);
}

}  // namespace
}  // namespace pylar::modes
