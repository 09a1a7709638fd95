/*
 * Fails every service action with an error that quotes the action; the configuration path is
 * ignored.
 */
#include "cmd/pylar-agent/service.h"

#include "internal/base/quote.h"

namespace pylar::agent {

base::Status manageService(const std::string& action, const std::string& /*config_path*/) {
  return base::Fail(
      base::Errorf("service action {} is only supported on Windows", base::Quote(action)));
}

}  // namespace pylar::agent
