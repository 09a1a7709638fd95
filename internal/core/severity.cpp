/*
 * Gives each Severity its lower-case text; a value outside the enum falls back to "warning".
 */
#include "internal/core/severity.h"

namespace pylar::core {

std::string_view ToString(Severity severity) {
  switch (severity) {
    case Severity::kCritical:
      return "critical";
    case Severity::kWarning:
      return "warning";
  }
  return "warning";
}

}  // namespace pylar::core
