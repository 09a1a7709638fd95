// The mc300 diagnostic subcommands: probe, capture, scan and replay.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace pylar::agent {

// Runs the subcommand named by args[0] with the remaining arguments; results
// go to `out`, failures come back as the error.
base::Status runMC300Command(const std::vector<std::string>& args, std::ostream& out);

}  // namespace pylar::agent
