// Delivery throughput from the spool to a platform on loopback, and the cost
// of the spool's durable outbox next to a bare write-then-rename loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/time_format.h"
#include "internal/mqtttransport/client.h"
#include "internal/mqtttransport/test_broker.h"
#include "internal/platform/fake_platform.h"
#include "internal/platform/http_transport.h"
#include "internal/platform/spool.h"
#include "internal/platform/test_util.h"

namespace pylar::platform {
namespace {

constexpr std::int64_t kBatchSize = 100;

// Messages per second through Pending, Send (one POST per batch of 100,
// acknowledged by the fake platform) and Ack, with `range(0)` messages
// waiting at the start of each round.
void BM_SpoolToPlatform(benchmark::State& state) {
  const std::int64_t backlog = state.range(0);
  testing::TempDir tmp;
  FakePlatform platform;
  platform.SetRecording(false);
  platform.Accept("cab-0042");
  auto spool = NewSpool(tmp.Join("spool"), 5000).value();
  HTTPClient client;
  auto tx = NewHTTPTransport(platform.URL(), "cab-0042", "token", client).value();
  Message msg = testing::FullTelemetry();

  std::int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < backlog; ++i) {
      msg.Seq = spool->NextSeq();
      if (!spool->Add(msg)) state.SkipWithError("add failed");
    }
    state.ResumeTiming();
    for (;;) {
      auto entries = spool->Pending(kBatchSize);
      if (!entries || entries->empty()) break;
      std::vector<Message> batch;
      batch.reserve(entries->size());
      for (const auto& e : *entries) batch.push_back(e.Msg);
      if (!tx->Send(base::Context::Background(), batch)) {
        state.SkipWithError("send failed");
        break;
      }
      if (!spool->Ack(*entries)) state.SkipWithError("ack failed");
      delivered += static_cast<std::int64_t>(entries->size());
    }
  }
  state.SetItemsProcessed(delivered);
  state.counters["msg_bytes"] = static_cast<double>(EncodeMessage(msg).size());
}
BENCHMARK(BM_SpoolToPlatform)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A mosquitto broker on loopback with the platform's side as a Paho client
// that acknowledges every batch durably; one per benchmark run. The peer
// that acknowledges batches runs in a process of its own ("mqtt-peer"
// below): the library serves every client of a process from one receiving
// thread, so a peer beside the agent would charge its reading of each
// batch to the agent. The in-process peer only publishes commands.
struct LocalBroker {
  testing::TempDir tmp;
  mqtttransport::testing::Mosquitto broker{tmp.path()};
  mqtttransport::testing::Peer peer{broker.URL(), "fleet-commands", "command-peer"};
  std::unique_ptr<base::Process> acker;
  bool ok = false;

  LocalBroker() {
    if (!broker.running() || !peer.Ok()) return;
    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    base::ProcessOptions o;
    o.capture_stdout = true;
    o.parent_death_signal = SIGKILL;
    auto p = base::Process::Start({self, "mqtt-peer", broker.URL()}, o);
    if (!p) return;
    acker = std::move(*p);
    std::string line;
    while (line.find("ready") == std::string::npos &&
           base::ReadSome(acker->StdoutFd(), line, std::chrono::seconds(10))) {
    }
    ok = line.find("ready") != std::string::npos;
  }
  static LocalBroker& Get() {
    static LocalBroker b;
    return b;
  }
};

// The same as BM_SpoolToPlatform over MQTT: Pending, Send (one publication
// on "uplink" per batch of 100, waiting for the peer's "uplink_ack") and
// Ack.
void BM_SpoolToMQTT(benchmark::State& state) {
  const std::int64_t backlog = state.range(0);
  auto& local = LocalBroker::Get();
  if (!local.ok) {
    state.SkipWithError("mosquitto or its peer did not start");
    return;
  }
  testing::TempDir tmp;
  auto spool = NewSpool(tmp.Join("spool"), 5000).value();
  auto tx = mqtttransport::New(local.broker.URL(), "bench-agent", "", "", "", "fleet", "cab-0042",
                               std::chrono::seconds(10));
  if (!tx) {
    state.SkipWithError(tx.error().Message().c_str());
    return;
  }
  // The client connects in the background.
  if (auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      !(*tx)->WaitConnected(ctx)) {
    state.SkipWithError("no connection to mosquitto");
    return;
  }
  Message msg = testing::FullTelemetry();
  std::int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::int64_t i = 0; i < backlog; ++i) {
      msg.Seq = spool->NextSeq();
      if (!spool->Add(msg)) state.SkipWithError("add failed");
    }
    state.ResumeTiming();
    for (;;) {
      auto entries = spool->Pending(kBatchSize);
      if (!entries || entries->empty()) break;
      std::vector<Message> batch;
      batch.reserve(entries->size());
      for (const auto& e : *entries) batch.push_back(e.Msg);
      if (auto st = (*tx)->Send(base::Context::Background(), batch); !st) {
        state.SkipWithError(st.error().Message().c_str());
        break;
      }
      if (!spool->Ack(*entries)) state.SkipWithError("ack failed");
      delivered += static_cast<std::int64_t>(entries->size());
    }
  }
  state.SetItemsProcessed(delivered);
}
BENCHMARK(BM_SpoolToMQTT)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the platform's publication of a command on "commands" to the
// runner's Claim returning it, which is when its execution starts. Over
// REST the same command waits for the next claim, by default 10 s (±20 %)
// after the last one.
void BM_MQTTCommandToExecution(benchmark::State& state) {
  auto& local = LocalBroker::Get();
  if (!local.ok) {
    state.SkipWithError("mosquitto or its peer did not start");
    return;
  }
  const std::string notices = "fleet-commands/cab-0043/command-results";
  const std::size_t before = local.peer.Count(notices);
  auto c = mqtttransport::New(local.broker.URL(), "bench-runner", "", "", "", "fleet-commands", "cab-0043",
                              std::chrono::seconds(10));
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  // Its command-sync notice: from then on it is subscribed.
  if (!local.peer.WaitCount(notices, before + 1)) {
    state.SkipWithError("no command-sync notice");
    return;
  }
  std::vector<double> latencies_us;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "op-" + std::to_string(++n);
    const std::string lease = base::FormatRFC3339NanoUTC(std::chrono::system_clock::now() + std::chrono::minutes(5));
    const auto start = std::chrono::steady_clock::now();
    local.peer.PublishAsync("fleet-commands/cab-0043/commands",
                            R"({"id":")" + id + R"(","type":"configuration/v1","lease_expires_at":")" +
                                lease + R"(","parameters":{"config_revision":1,"config":{}}})");
    auto got = (*c)->Claim(base::Context::Background());
    const auto end = std::chrono::steady_clock::now();
    if (!got.command || got.command->ID != id) {
      state.SkipWithError("command not claimed");
      break;
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
}
BENCHMARK(BM_MQTTCommandToExecution)->Iterations(200)->UseRealTime();

// NextSeq, Add and Ack of one telemetry message, with `range(0)` other
// entries lying in the spool (every Add lists the directory to prune).
void BM_SpoolAddAck(benchmark::State& state) {
  testing::TempDir tmp;
  auto spool = NewSpool(tmp.Join("spool"), 5000).value();
  Message msg = testing::FullTelemetry();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    msg.Seq = spool->NextSeq();
    (void)spool->Add(msg);
  }
  for (auto _ : state) {
    msg.Seq = spool->NextSeq();
    if (!spool->Add(msg)) state.SkipWithError("add failed");
    Entry e{msg.Seq, spool->Dir() + "/" + EntryName(msg.Seq), {}};
    if (!spool->Ack({e})) state.SkipWithError("ack failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpoolAddAck)->Arg(0)->Arg(1000)->ArgName("backlog")->UseRealTime();

// Writes data to path+".tmp" and renames it over path.
bool WriteRename(const std::string& path, const std::string& data) {
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

// The floor: write the already encoded message under a temporary name,
// rename it into place and delete it, in the same kind of directory.
// With range(1) set, a counter file is replaced by a rename as well, which
// is the spool's own pattern of file operations without encoding and
// directory listing.
void BM_PlainWriteRename(benchmark::State& state) {
  testing::TempDir tmp;
  auto spool = NewSpool(tmp.Join("spool"), 5000).value();
  Message msg = testing::FullTelemetry();
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    msg.Seq = spool->NextSeq();
    (void)spool->Add(msg);
  }
  const std::string body = EncodeMessage(msg);
  const bool counter = state.range(1) != 0;
  const std::string counter_path = spool->Dir() + "/.counter";
  std::uint64_t seq = 1'000'000;
  for (auto _ : state) {
    ++seq;
    if (counter && !WriteRename(counter_path, std::to_string(seq))) {
      state.SkipWithError("counter failed");
    }
    const std::string path = spool->Dir() + "/" + EntryName(seq);
    if (!WriteRename(path, body)) state.SkipWithError("write failed");
    ::unlink(path.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainWriteRename)
    ->ArgsProduct({{0, 1000}, {0, 1}})
    ->ArgNames({"backlog", "counter"})
    ->UseRealTime();

// The share of message writing and reading in the figures above.
void BM_EncodeMessage(benchmark::State& state) {
  const Message msg = testing::FullTelemetry();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeMessage(msg));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeMessage);

void BM_DecodeMessage(benchmark::State& state) {
  const std::string text = EncodeMessage(testing::FullTelemetry());
  for (auto _ : state) benchmark::DoNotOptimize(DecodeMessage(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeMessage);

// The acknowledging peer: platform_bench mqtt-peer <broker URL>, until the
// benchmark ends (it is killed then, or when its parent dies).
int PeerMain(const std::string& url) {
  mqtttransport::testing::Peer peer(url, "fleet", "bench-peer");
  if (!peer.Ok()) return 1;
  peer.SetRecording(false);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace
}  // namespace pylar::platform

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "mqtt-peer") return pylar::platform::PeerMain(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
