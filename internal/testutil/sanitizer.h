// Tells whether a child's standard error holds a sanitizer report, so that a
// harness that reads it fails the test instead of dropping the report with
// the rest of the output. scripts/sanitize.sh sends the reports to files
// instead (log_path) and counts them there.
#pragma once

#include <regex>
#include <string>

namespace pylar::testutil {

inline bool HoldsSanitizerReport(const std::string& err) {
  static const std::regex kSummary("SUMMARY: [A-Za-z]+Sanitizer");
  return std::regex_search(err, kSummary);
}

}  // namespace pylar::testutil
