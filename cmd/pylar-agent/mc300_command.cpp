#include "cmd/pylar-agent/mc300_command.h"

#include "internal/base/quote.h"

namespace pylar::agent {

base::Status runMC300Command(const std::vector<std::string>& args, std::ostream& /*out*/) {
  if (args.empty()) {
    return base::Fail(base::Error::New("mc300 diagnostic command required: probe, capture, or replay"));
  }
  const std::string& cmd = args[0];
  if (cmd == "probe" || cmd == "capture" || cmd == "scan" || cmd == "replay") {
    return base::Fail(base::Errorf("mc300 {}: the MC300 wire link is not part of this build yet", cmd));
  }
  return base::Fail(base::Errorf(
      "unknown mc300 diagnostic command {}: use probe, capture, scan, or replay", base::Quote(cmd)));
}

}  // namespace pylar::agent
