// Delivery throughput from the spool to a platform on loopback, and the cost
// of the spool's durable outbox next to a bare write-then-rename loop.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/base/context.h"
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

}  // namespace
}  // namespace pylar::platform

BENCHMARK_MAIN();
