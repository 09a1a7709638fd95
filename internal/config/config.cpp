#include "internal/config/config.h"

namespace pylar::config {

// The defaults live in the member initialisers, so a fresh value is the
// built-in configuration, lists included.
Config Default() { return Config{}; }

}  // namespace pylar::config
