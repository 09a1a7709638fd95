// The process that the MQTT crash test kills: a platform client delivering
// over MQTT until it receives SIGKILL or SIGTERM.
//   mqtt_crash_child <spool dir> <broker URL>
#include <cstdio>

#include "internal/mqtttransport/client.h"
#include "internal/platform/crash_harness.h"

int main(int argc, char** argv) {
  using namespace pylar;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <spool dir> <broker URL>\n", argv[0]);
    return 2;
  }
  const std::string url = argv[2];
  return platform::crashtest::ChildMainWith(
      argv[1], [&url]() -> base::Result<std::shared_ptr<platform::Transport>> {
        mqtttransport::Options o;
        o.ReconnectBase = std::chrono::milliseconds(100);
        auto c = mqtttransport::New(url, "crash-agent", "", "", "", "fleet",
                                    platform::crashtest::kDevice, std::chrono::seconds(5), o);
        if (!c) return std::unexpected(c.error());
        return std::shared_ptr<platform::Transport>(*c);
      });
}
