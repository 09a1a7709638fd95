// The transport of a device without a platform endpoint: every message is
// logged and counts as delivered, so the spool does not fill up.
#pragma once

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/platform/transport.h"

namespace pylar::platform {

class LogTransport : public Transport {
 public:
  explicit LogTransport(base::Logger log) : Log(std::move(log)) {}

  std::string Name() const override { return "log"; }

  // One info line per message, in order, with kind, seq and the number of
  // alerts. Makes no checks and never fails, even for an empty list.
  base::Status Send(const base::Context& ctx, const std::vector<Message>& messages) override;

  const base::Logger Log;
};

}  // namespace pylar::platform
