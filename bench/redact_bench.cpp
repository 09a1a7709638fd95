// The cost of keeping an upload descriptor's secrets out of a store's or a
// platform's answer: a descriptor of 64 KiB with 1,000 query parameters
// against an answer of 64 KiB, the redactor built and applied once, as a
// failed upload does.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/remoteops/client.h"

namespace pylar::remoteops {
namespace {

constexpr std::size_t kParameters = 1000;
constexpr std::size_t kAnswerBytes = 64 * 1024;

// 1,000 parameters of about 60 bytes each; with `short_values` every tenth
// value is one letter, so that matches are everywhere in the answer.
Upload Descriptor(bool short_values) {
  Upload u;
  u.URL = "https://store.example/bucket/object.png?";
  for (std::size_t i = 0; i < kParameters; ++i) {
    const std::string value =
        short_values && i % 10 == 0 ? std::string(1, "adert"[i / 10 % 5])
                                    : fmt::format("{:058x}{:02}", i * 2654435761u, i % 100);
    u.URL += fmt::format("{}p{:03}={}", i == 0 ? "" : "&", i, value);
  }
  return u;
}

// Words around quoted values of the descriptor.
std::string Answer(const Upload& u) {
  std::string text;
  for (std::size_t at = u.URL.find('?') + 1; text.size() < kAnswerBytes;) {
    const auto end = u.URL.find('&', at);
    text += "<Code>SignatureDoesNotMatch</Code> ";
    text += u.URL.substr(at, end == std::string::npos ? std::string::npos : end - at);
    text += ' ';
    at = end == std::string::npos ? u.URL.find('?') + 1 : end + 1;
  }
  text.resize(kAnswerBytes);
  return text;
}

void BM_RedactUpload(benchmark::State& state) {
  const Upload u = Descriptor(state.range(0) != 0);
  const std::string answer = Answer(u);
  std::size_t out = 0;
  for (auto _ : state) {
    const std::string clean = RedactUpload(answer, u);
    out = clean.size();
    benchmark::DoNotOptimize(clean.data());
  }
  state.counters["descriptor_bytes"] = static_cast<double>(u.URL.size());
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
  state.counters["redacted_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_RedactUpload)->ArgName("short_values")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pylar::remoteops

BENCHMARK_MAIN();
