// How serious an alert is.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace pylar::core {

enum class Severity {
  kCritical,
  kWarning,
};

// "critical" or "warning", the text used in every answer and message.
std::string_view ToString(Severity severity);

}  // namespace pylar::core

template <>
struct fmt::formatter<pylar::core::Severity> : fmt::formatter<std::string_view> {
  auto format(pylar::core::Severity s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(pylar::core::ToString(s), ctx);
  }
};
