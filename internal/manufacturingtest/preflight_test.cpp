/*
 * Exercises the preflight checks against a loopback listener, a store filled with scripted
 * controller states, a temporary commissioning file, a scripted or file-backed host probe and a
 * scripted NovaStar client. The snapshot and commissioning fixtures cut the limits and pauses to
 * milliseconds, so failing waits end quickly. The tests check both the values a passing check
 * reports and the exact error text of a failing one.
 */
#include "internal/manufacturingtest/preflight.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/raw_http.h"

namespace pylar::manufacturingtest {
namespace {

using namespace std::chrono_literals;

// Gives empty text for a passing result, so the failure message can be printed alongside any
// assertion.
std::string errorOf(const CheckResult& r) { return r.Err ? r.Err->Message() : ""; }

TEST(PlatformDialTarget, PortsAndHosts) {
  // The cases cover the scheme defaults (https gives 443, anything else 80, mqtts included), an
  // explicit port, and bracketed IPv6 hosts with and without a port.
  struct Case {
    std::string url, target, port, address;
  } cases[] = {
      {"https://platform.example", "platform.example", "443", "platform.example:443"},
      {"http://platform.example/api", "platform.example", "80", "platform.example:80"},
      {"mqtts://platform.example", "platform.example", "80", "platform.example:80"},
      {"https://platform.example:8443/x", "platform.example", "8443", "platform.example:8443"},
      {"https://[2001:db8::1]/", "2001:db8::1", "443", "[2001:db8::1]:443"},
      {"http://[::1]:9000", "::1", "9000", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    auto t = PlatformDialTarget(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->address, c.address) << c.url;
  }
  // An empty string, text that is not a URL, a URL without a host and a file URL with an empty
  // host all fail with the same message.
  for (const char* bad : {"", "not a url", "https://", "file:///etc/passwd"}) {
    auto t = PlatformDialTarget(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Message(), "invalid platform URL");
  }
}

// A listening socket on an ephemeral loopback port.
class Listener {
 public:
  // The descriptor and port come from ListenLoopback. The port is kept after Close, so a later
  // dial can target the now-closed port.
  Listener() {
    const auto l = testutil::ListenLoopback(4);
    fd_ = l.fd;
    port_ = l.port;
  }
  ~Listener() { Close(); }
  // Resets the descriptor to -1, so the destructor's later Close does nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(SystemPreflight, NetworkDialsThePlatform) {
  Listener l;
  SystemPreflight p;
  p.PlatformURL = "http://127.0.0.1:" + std::to_string(l.port()) + "/v1";
  auto ok = p.Network(base::Context::Background());
  ASSERT_TRUE(ok.Ok()) << errorOf(ok);
  EXPECT_EQ(std::get<std::string>(ok.Values.at("target")), "127.0.0.1");
  EXPECT_EQ(std::get<std::string>(ok.Values.at("port")), std::to_string(l.port()));

  // With the listener closed nothing accepts on that loopback port, so the connect is refused at
  // once rather than timing out.
  l.Close();
  auto refused = p.Network(base::Context::Background());
  EXPECT_EQ(errorOf(refused),
            "dial tcp 127.0.0.1:" + std::to_string(l.port()) + ": connect: connection refused");

  p.PlatformURL = "";  // the "log" transport needs no URL
  EXPECT_EQ(errorOf(p.Network(base::Context::Background())), "invalid platform URL");
}

// Builds one controller state. A healthy one gets a success recorded now, so it passes the
// staleness check. Each receiving card takes its index as output and has four module slots, the
// first present_modules_per_card of them marked present.
core::NovaStarControllerState controller(bool healthy, std::vector<bool> cards,
                                         int present_modules_per_card = 0) {
  core::NovaStarControllerState c;
  if (healthy) c.RecordSuccess(std::chrono::system_clock::now());
  std::vector<core::NovaStarReceivingCardState> list;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    core::NovaStarReceivingCardState card;
    card.Output = static_cast<std::uint16_t>(i);
    card.Healthy = cards[i];
    std::vector<core::NovaStarModulePresenceState> modules;
    for (int m = 1; m <= 4; ++m) {
      modules.push_back({.Module = static_cast<std::uint8_t>(m),
                         .State = m <= present_modules_per_card ? novastar::ModulePresenceState::kPresent
                                                                : novastar::ModulePresenceState::kAbsent,
                         .RawHex = ""});
    }
    card.ModulePresence = core::SharedList<core::NovaStarModulePresenceState>(std::move(modules));
    list.push_back(std::move(card));
  }
  c.ReceivingCards = core::SharedList<core::NovaStarReceivingCardState>(std::move(list));
  return c;
}

class SnapshotPreflight : public ::testing::Test {
 protected:
  // Limits of 30 ms and pauses of 5 ms let a failing wait give up after a few snapshots.
  void SetUp() override {
    p.Store = core::NewStore("cabinet-1");
    p.NovaStarLimit = 30ms;
    p.ModulesLimit = 30ms;
    p.SnapshotPause = 5ms;
  }
  void Controllers(std::vector<core::NovaStarControllerState> list) {
    // Replaces the whole controller list in the store; the checks read it back through Snapshot.
    p.Store->Update([&](core::Snapshot& s) {
      s.NovaStar.Controllers = core::SharedList<core::NovaStarControllerState>(std::move(list));
    });
  }
  SystemPreflight p;
};

TEST_F(SnapshotPreflight, ReceivingCardsCountOnUnhealthyControllersToo) {
  // The healthy controller has cards {true, false} and the unhealthy one {true, true}. One sending
  // counts, but receiving is 1 + 2 = 3, which meets the 1 × 3 wanted.
  Controllers({controller(true, {true, false}), controller(false, {true, true})});
  auto ok = p.NovaStar(base::Context::Background(), 1, 3, 0);
  ASSERT_TRUE(ok.Ok()) << errorOf(ok);
  EXPECT_EQ(std::get<std::int64_t>(ok.Values.at("sendings")), 1);
  EXPECT_EQ(std::get<std::int64_t>(ok.Values.at("receiving")), 3);

  // Two screens of two cards want 2 sendings and 4 receiving. With 1 and 3 the wait runs out its
  // 30 ms, and the failure still carries the counts.
  auto short_of_cards = p.NovaStar(base::Context::Background(), 2, 2, 0);
  EXPECT_EQ(errorOf(short_of_cards), "expected 2 sendings and 4 receiving");
  EXPECT_EQ(std::get<std::int64_t>(short_of_cards.Values.at("sendings")), 1);
}

TEST_F(SnapshotPreflight, ModulesAsksForACheckAndCountsPresentOnes) {
  // Two screens of 24 modules; one module short.
  std::vector<core::NovaStarControllerState> list;
  // Six full cards give 24 and five give 20, and the last card has 3 of its 4 modules present: 47
  // against the 2 × 24 = 48 wanted.
  list.push_back(controller(true, {true, true, true, true, true, true}, 4));
  auto second = controller(true, {true, true, true, true, true}, 4);
  auto last = controller(true, {true}, 3);
  list.push_back(second);
  list.push_back(last);
  Controllers(std::move(list));
  int requests = 0;
  // Counts the calls; the check makes one per Modules call, before it starts waiting.
  p.RequestModulePresence = [&requests] { return ++requests > 0; };
  auto r = p.Modules(base::Context::Background(), 2, 24);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(errorOf(r), "expected 48 modules, got 47");
  EXPECT_EQ(std::get<std::int64_t>(r.Values.at("modules")), 47);
  // One screen wants only 24, which the 47 present modules exceed.
  EXPECT_TRUE(p.Modules(base::Context::Background(), 1, 24).Ok());
}

TEST_F(SnapshotPreflight, WaitsEndWithTheContext) {
  // The store holds no controllers, so the check can only wait. Despite the 10 s limit, the
  // cancelled context ends its first pause at once.
  p.NovaStarLimit = 10s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(errorOf(p.NovaStar(ctx, 1, 1, 0)), "context canceled");
}

class CommissioningPreflight : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary directory. A 5 ms pause lets a wait re-read the file many
    // times within its timeout.
    p.CommissioningStatusPath = dir.Join("status.json");
    p.CommissioningPause = 5ms;
  }
  // Overwrites the status file in place with the given JSON text.
  void Write(std::string_view text) { std::ofstream(p.CommissioningStatusPath) << text; }
  testutil::TempDir dir;
  SystemPreflight p;
};

TEST_F(CommissioningPreflight, ReadyGivesTheDetails) {
  Write(R"({"ready_for_test": true, "hostname": {"state": "ok", "detail": "pylar-1"},
            "mesh": {"state": "ok", "detail": "mesh-7"}, "platform": {"state": "ok"}})");
  auto r = p.Commissioning(base::Context::Background(), 0s);  // read once even when already late
  ASSERT_TRUE(r.Ok()) << errorOf(r);
  EXPECT_EQ(std::get<std::string>(r.Values.at("hostname")), "pylar-1");
  EXPECT_EQ(std::get<std::string>(r.Values.at("mesh")), "mesh-7");
  // The platform block has no detail, so its value is an empty string.
  EXPECT_EQ(std::get<std::string>(r.Values.at("platform")), "");
}

TEST_F(CommissioningPreflight, FailureTexts) {
  // Before any file exists, the read error reaches the message at the deadline. Once the file
  // exists, not ready and without a last error, the generic text is used.
  EXPECT_EQ(errorOf(p.Commissioning(base::Context::Background(), 20ms)),
            "read commissioning status: open " + p.CommissioningStatusPath +
                ": no such file or directory");
  Write(R"({"ready_for_test": false})");
  EXPECT_EQ(errorOf(p.Commissioning(base::Context::Background(), 20ms)),
            "commissioning did not become ready");
}

TEST_F(CommissioningPreflight, AnEarlierLastErrorOutlivesLaterReads) {
  Write(R"({"ready_for_test": false, "last_error": "mesh join refused"})");
  // The reads are seen as the file being closed after reading: the error
  // goes from the file once the check has read it, and the check reads the
  // file without it at least once more.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CLOSE_NOWRITE), 0);
  // Waits for `n` more reads to end; false after a generous bound.
  auto reads = [watch](int n) {
    // Each poll waits up to 5 s. One read can return several events, and n drops by one for each
    // of them.
    while (n > 0) {
      pollfd pfd{watch, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) != 1) return false;
      alignas(inotify_event) char events[4096];
      const ssize_t got = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < got; --n) {
        // Events vary in length: a header followed by len bytes of name, so the offset steps past
        // both.
        at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(events + at)->len);
      }
    }
    return true;
  };
  bool read_without_error = false;
  // Runs beside the check. After the check's first read, it replaces the file with one lacking
  // last_error, then waits for two more reads so that at least one of them saw the new file.
  std::thread rewrite([&] {
    if (!reads(1)) return;
    ASSERT_TRUE(base::WriteFileAtomic(p.CommissioningStatusPath, R"({"ready_for_test": false})"));
    // At most one read was under way at the rename; the second to end
    // after it began after it.
    char drained[4096];
    // Throws away events already queued, so only reads that end after the rename count. Because
    // the descriptor is non-blocking, read fails once the queue is empty.
    while (::read(watch, drained, sizeof drained) > 0) {
    }
    read_without_error = reads(2);
  });
  // 300 ms of 5 ms pauses leaves room for the several reads the other thread waits for.
  auto r = p.Commissioning(base::Context::Background(), 300ms);
  rewrite.join();
  ::close(watch);
  EXPECT_TRUE(read_without_error);
  // The last reads lacked last_error, yet the message is the earlier one, because the status
  // record persists across reads.
  EXPECT_EQ(errorOf(r), "commissioning: mesh join refused");
}

// A probe whose samples are scripted, recording when it was asked.
class ScriptedProbe : public host::Probe {
 public:
  using Times = std::vector<std::chrono::steady_clock::time_point>;
  // The times vector is shared, so the test can still read the call times after RPi has destroyed
  // the probe it built.
  ScriptedProbe(std::vector<host::Sample> samples, std::shared_ptr<Times> times = std::make_shared<Times>())
      : samples_(std::move(samples)), times_(std::move(times)) {}
  host::Sample Collect(const base::Context&, const host::Request&) override {
    times_->push_back(std::chrono::steady_clock::now());
    // Returns the sample matching the call's index and repeats the last one once the script runs
    // out. With one sample, every call returns it.
    return samples_.at(std::min(times_->size() - 1, samples_.size() - 1));
  }

 private:
  std::vector<host::Sample> samples_;
  std::shared_ptr<Times> times_;
};

// Sets every validity flag, so only the processor figure varies between samples.
host::Sample healthySample(double cpu) {
  host::Sample s;
  s.System.Valid = true;
  s.System.CPUTemperatureValid = true;
  s.System.CPUTemperatureC = 48.3;
  s.System.MemoryValid = true;
  s.System.MemoryUsedPercent = 40;
  s.System.CPUPercent = cpu;
  s.Disk.Valid = true;
  s.Disk.FreeBytes = 1 << 20;
  s.Processes.Valid = true;
  return s;
}

TEST(SystemPreflightRPi, ProcessorFigureSpansTheGap) {
  SystemPreflight p;
  // With a 20 ms gap, the result must carry the second sample's 37.5, not the first's 0, and the
  // two calls must be at least the gap apart.
  p.CPUSampleGap = 20ms;
  auto times = std::make_shared<ScriptedProbe::Times>();
  p.NewProbe = [times] {
    return std::make_unique<ScriptedProbe>(std::vector{healthySample(0), healthySample(37.5)}, times);
  };
  auto r = p.RPi(base::Context::Background());
  ASSERT_TRUE(r.Ok()) << errorOf(r);
  ASSERT_EQ(times->size(), 2u);
  EXPECT_GE((*times)[1] - (*times)[0], 20ms);
  EXPECT_EQ(std::get<double>(r.Values.at("cpu_percent")), 37.5);
  EXPECT_EQ(std::get<std::uint64_t>(r.Values.at("disk_free_bytes")), 1u << 20);
}

TEST(SystemPreflightRPi, NamesTheMissingBlocks) {
  host::Sample broken = healthySample(0);
  // Invalidates two blocks, and the expected text lists the uptime error before the disk one.
  broken.System.Valid = false;
  broken.System.Error = "uptime: open /proc/uptime: no such file or directory";
  broken.Disk.Valid = false;
  broken.Disk.Error = "statfs /data: permission denied";
  host::Sample no_thermal = healthySample(0);
  no_thermal.System.CPUTemperatureValid = false;  // this machine has no cpu-thermal zone
  struct Case {
    host::Sample sample;
    std::string want;
  } cases[] = {
      {broken, "required host metrics are unavailable: [{uptime uptime: open /proc/uptime: no such file "
               "or directory} {disk statfs /data: permission denied}]"},
      {no_thermal, "required host metrics are unavailable: []"},
  };
  for (const auto& c : cases) {
    SystemPreflight p;
    // A zero gap takes a single sample, so each case scripts just one.
    p.CPUSampleGap = 0s;
    p.NewProbe = [&c] { return std::make_unique<ScriptedProbe>(std::vector{c.sample}); };
    EXPECT_EQ(errorOf(p.RPi(base::Context::Background())), c.want);
  }
}

TEST(SystemPreflightRPi, RealProbeOverAFakeTree) {
  testutil::TempDir root;
  auto write = [&root](const std::string& rel, std::string_view text) {
    std::filesystem::path path = root.Join(rel);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  write("proc/uptime", "3600.50 7000.00\n");
  write("proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\n");
  write("proc/loadavg", "0.50 0.75 1.25 1/123 4567\n");
  // The expected 75 equals 1500 of 2000 kB, that is, total less available.
  write("proc/meminfo", "MemTotal: 2000 kB\nMemFree: 100 kB\nMemAvailable: 500 kB\n");
  write("sys/class/thermal/thermal_zone0/type", "cpu-thermal\n");
  // The expected 48.312 equals this reading divided by 1000.
  write("sys/class/thermal/thermal_zone0/temp", "48312\n");
  SystemPreflight p;
  // The temporary root is also the disk path, so the disk block has a real directory to measure.
  p.DiskPath = root.path();
  p.CPUSampleGap = 1ms;
  p.NewProbe = [&root] {
    host::ProbeOptions o;
    o.proc_root = root.Join("proc");
    o.sys_root = root.Join("sys");
    return host::NewProbe(o);
  };
  auto r = p.RPi(base::Context::Background());
  ASSERT_TRUE(r.Ok()) << errorOf(r);
  EXPECT_NEAR(std::get<double>(r.Values.at("cpu_temperature_c")), 48.312, 1e-9);
  EXPECT_EQ(std::get<double>(r.Values.at("memory_used_percent")), 75);
}

TEST(SystemPreflight, PlatformNeedsAReadyIdentity) {
  SystemPreflight p;
  // The callback is first empty, then answers false, then true; only the last passes.
  EXPECT_EQ(errorOf(p.Platform(base::Context::Background())), "platform identity is not ready");
  p.PlatformIdentityReady = [] { return false; };
  EXPECT_EQ(errorOf(p.Platform(base::Context::Background())), "platform identity is not ready");
  p.PlatformIdentityReady = [] { return true; };
  EXPECT_TRUE(std::get<bool>(p.Platform(base::Context::Background()).Values.at("identity_ready")));
}

// A sending card whose receiving cards answer as scripted.
class FakeCard : public core::NovaStarPollingClient {
 public:
  // Pairs of output and board whose telemetry read fails with a timeout; every other pair answers
  // with empty telemetry.
  std::set<std::pair<int, int>> silent;
  base::Status Close() override { return {}; }
  base::Result<novastar::AmbientLight> ReadAmbientLight(base::Duration) override {
    return novastar::AmbientLight{.Lux = 200, .Raw = 100, .Valid = true, .ReadAt = {}};
  }
  base::Result<novastar::Brightness> ReadBrightness(base::Duration) override { return novastar::Brightness{}; }
  base::Result<novastar::ModuleFlashPresence> ReadModuleFlashPresence(std::uint8_t, std::uint16_t,
                                                                      base::Duration) override {
    // Operations the sending probe does not call return an error.
    return base::Fail(base::Error::New("unused"));
  }
  base::Result<novastar::ModuleMonitoring> ReadModuleMonitoring(std::uint8_t, std::uint16_t,
                                                                base::Duration) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Result<novastar::ReceivingTelemetry> ReadReceivingTelemetry(std::uint8_t output, std::uint16_t board,
                                                                    base::Duration) override {
    if (silent.contains({output, board})) return base::Fail(base::Error::New("read timeout"));
    return novastar::ReceivingTelemetry{};
  }
  base::Status TriggerModuleFlashPresence(std::uint8_t, std::uint16_t, base::Duration) override { return {}; }
};

TEST(NovaSending, ProbeNamesTheSilentCardAndHonoursCancellation) {
  auto card = std::make_shared<FakeCard>();
  NovaSending s;
  s.Name = "screen-1";
  s.Client = card;
  // Two receiving cards, on outputs 0 and 1 of board 0.
  s.Cards = {{0, 0}, {1, 0}};
  s.Timeout = 100ms;
  EXPECT_TRUE(s.Probe(base::Context::Background()));
  EXPECT_EQ(s.AmbientLight(base::Context::Background())->Lux, 200);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // All reads succeed, so the failure comes from the context check after them.
  auto cancelled = s.Probe(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");

  // Silencing output 1 makes the second card fail while the first still answers, so the message
  // names 1:0.
  card->silent.insert({1, 0});
  auto st = s.Probe(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "receiving 1:0: read timeout");
}

}  // namespace
}  // namespace pylar::manufacturingtest
