// Service-manager integration. On Linux the system's service manager runs
// the agent in the foreground, so there is nothing to install.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace pylar::agent {

base::Status manageService(const std::string& action, const std::string& config_path);

}  // namespace pylar::agent
