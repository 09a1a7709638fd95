/*
 * Decides whether Host and Origin values name this machine. An authority is split into host and
 * optional port, lower-cased, and compared against loopback names and the configured hosts.
 */
#include "internal/httpserver/local_names.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/base/loopback.h"

namespace pylar::httpserver {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of an authority, lower-cased and without brackets; nothing when
// the authority is malformed.
std::optional<std::string> HostOf(std::string_view a) {
  std::string_view host, rest;
  // For "[::1]:8730" the host is "::1" and the rest is ":8730".
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(1, close - 1);
    rest = a.substr(close + 1);
  } else {
    // Splits at the first colon, so an unbracketed "::1" yields an empty host and fails.
    const auto colon = a.find(':');
    host = a.substr(0, colon);
    if (colon != std::string_view::npos) rest = a.substr(colon);
  }
  if (!rest.empty()) {
    const std::string_view port = rest.substr(1);
    // The port may be empty ("localhost:" passes) or up to five digits; "123456" or "http" fail.
    if (rest.front() != ':' || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  return Lower(host);
}

}  // namespace

LocalNames::LocalNames(std::vector<std::string> hosts) {
  for (const std::string& h : hosts) {
    // Stored lower-cased so that Host can compare exactly.
    if (!h.empty()) hosts_.push_back(Lower(h));
  }
}

bool LocalNames::Host(std::string_view value) const {
  if (value.empty()) return true;
  const auto host = HostOf(value);
  if (!host) return false;
  return base::IsLoopbackHost(*host) || std::find(hosts_.begin(), hosts_.end(), *host) != hosts_.end();
}

bool LocalNames::Origin(std::string_view value) const {
  const std::string lower = Lower(value);
  std::string_view rest = lower;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  return !rest.empty() && rest.find('/') == std::string_view::npos && Host(rest);
}

}  // namespace pylar::httpserver
