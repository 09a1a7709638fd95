/*
 * Logs one info line per message, in order, instead of sending it, and always reports success.
 */
#include "internal/platform/log_transport.h"

namespace pylar::platform {

base::Status LogTransport::Send(const base::Context&, const std::vector<Message>& messages) {
  for (const auto& m : messages) {
    Log.Info("platform message (not sent: no endpoint configured)",
             {{"kind", m.Kind}, {"seq", m.Seq}, {"alerts", m.Alerts.size()}});
  }
  return {};
}

}  // namespace pylar::platform
