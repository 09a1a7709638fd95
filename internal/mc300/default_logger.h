// The logger a component of this package uses when its caller gives none.
#pragma once

#include "internal/base/log.h"

namespace pylar::mc300 {

// Text records at info level on standard error.
base::Logger DefaultLogger();

}  // namespace pylar::mc300
