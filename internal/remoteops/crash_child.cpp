// The process the crash test kills:
//   crash_child <platform base URL> <artifacts dir> <capture log>
// A runner over the REST client whose screen capturer appends a line to the
// capture log for every picture it takes, so that the test can tell a
// resumed capture from a new one.
#include <cstdio>
#include <fstream>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/remoteops/client.h"
#include "internal/remoteops/runner.h"

namespace {

using namespace pylar;

class CountingCapturer : public remoteops::Capturer {
 public:
  explicit CountingCapturer(std::string log) : log_(std::move(log)) {}
  base::Result<remoteops::Capture> Capture(const base::Context&, std::int64_t display) override {
    std::ofstream(log_, std::ios::app) << "capture\n" << std::flush;
    return remoteops::Capture{"\x89PNG crash-test picture", display, 4, 3,
                              std::chrono::system_clock::now(), ""};
  }

 private:
  std::string log_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <platform URL> <artifacts dir> <capture log>\n", argv[0]);
    return 2;
  }
  remoteops::Runner r;
  r.Client = std::make_shared<remoteops::Client>(
      remoteops::NewClient(argv[1], "crash-dev", "crash-token", std::chrono::seconds(30)));
  r.Capturer = std::make_shared<CountingCapturer>(argv[3]);
  r.Store = remoteops::Store{argv[2]};
  r.Log = base::Logger(std::make_shared<base::FdLogWriter>(2), {});
  r.Interval = std::chrono::milliseconds(50);
  r.Run(base::Context::Background());
  return 0;
}
