// The screens of pylar-modes: SVG documents for the 640x1080 portrait panel,
// each one string without line breaks, built by appending elements in a
// fixed order. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/pylar-modes/agent_status.h"
#include "internal/base/time_format.h"

namespace pylar::modes {

inline constexpr std::string_view kGreen = "#238636";
inline constexpr std::string_view kRed = "#c93535";
inline constexpr std::string_view kOrange = "#c56a00";
inline constexpr std::string_view kGrey = "#30363d";

// A badge's label and colour.
struct badgeValue {
  std::string Label;
  std::string_view Colour;
  bool operator==(const badgeValue&) const = default;
};

std::string escapeXML(std::string_view text);
// Trims surrounding white space; longer than n code points becomes its
// first n-3 and "..." (n > 3), else its first n.
std::string truncateText(std::string_view text, int n);

// A left-aligned text element. Content that would run past x 632 at `size`
// is drawn at the largest size at which it ends there; it is never cut.
void text(std::string& b, int x, int y, int size, std::string_view colour,
          std::string_view content);
// A badge: its rect and its centred label, shrunk as text() shrinks.
void badge(std::string& b, int x, int y, int width, int height, std::string_view label,
           std::string_view colour);

badgeValue temperatureValue(const std::vector<reading>& list, std::size_t index);
badgeValue readingValue(const std::vector<reading>& list, std::size_t index);
badgeValue fanValue(const std::vector<reading>& list, std::size_t index, std::int64_t critical,
                    std::int64_t warning);
badgeValue cpuTemperatureValue(bool valid, std::optional<double> value);
badgeValue diskFreeValue(bool valid, std::optional<double> percent);
std::pair<badgeValue, badgeValue> networkValues(std::string_view ethernet, std::string_view wifi);

// A bare colour field.
std::string renderField(std::string_view colour);
// What aging mode 2 shows at a Unix second: empty for the status board,
// else the colour of the field.
std::string_view agingCycleColour(std::int64_t unixSeconds);

std::string renderAgingInfo(int n, std::int64_t fanCritical, std::int64_t fanWarning,
                            std::string_view previewURI, std::string_view previewState,
                            const agentStatus& st, base::Time now);
std::string renderTest(const testStatus& st);
// The detail wraps onto lines 30 px apart; a detail longer than the panel
// holds ends with "..." on the last line.
std::string renderMessage(std::string_view title, std::string_view headline,
                          std::string_view detail, std::string_view colour);

// The product logo as a PNG data URI.
std::string_view logoDataURI();

}  // namespace pylar::modes
