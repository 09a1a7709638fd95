/*
 * Turns a port selector into a device name. A configured name is returned as it is. "auto", in any
 * case and with surrounding spaces, chooses among enumerated USB ports whose VID, PID and serial
 * number match. Comparisons ignore case, IDs may carry a 0x prefix, and an empty selector field
 * matches anything. The matches are sorted so that Ordinal indexes a stable order.
 */
#include "internal/serialselect/serialselect.h"

#include <algorithm>
#include <utility>

#include "internal/base/quote.h"

namespace pylar::serialselect {
namespace {

// "0x1A86" and "1a86" both become "1a86".
std::string normalizedID(std::string_view id) {
  std::string s = base::ToLower(id);
  if (s.starts_with("0x")) s.erase(0, 2);
  return s;
}

bool isAuto(std::string_view port) { return base::ToLower(base::TrimSpace(port)) == "auto"; }

struct Candidate {
  std::string name;
  std::string serial;
};

}  // namespace

bool USBIDMatches(std::string_view want, std::string_view got) {
  const std::string w = normalizedID(want);
  // A want that is empty after normalising, such as "" or "0x", matches every port.
  return w.empty() || w == normalizedID(got);
}

bool SerialMatches(std::string_view want, std::string_view got) {
  return want.empty() || base::ToLower(want) == base::ToLower(got);
}

base::Result<std::string> Resolve(const Selector& sel, const Enumerator& enumerate) {
  if (!isAuto(sel.Port)) {
    if (base::TrimSpace(sel.Port).empty()) {
      return base::Fail(base::Error::New("serial port is not configured"));
    }
    // Only the emptiness check trims; the name itself is returned untrimmed.
    return sel.Port;
  }
  // Without any of the three fields, auto would match every USB port.
  if (sel.VID.empty() && sel.PID.empty() && sel.Serial.empty()) {
    return base::Fail(base::Error::New("automatic serial port requires a USB selector"));
  }
  // A null enumerator becomes an error instead of a call.
  auto ports = enumerate ? enumerate()
                         : base::Result<std::vector<PortDetails>>(
                               base::Fail(base::Error::New("no port enumeration available")));
  if (!ports) return base::Fail(ports.error().Wrap("enumerate serial ports"));

  std::vector<Candidate> candidates;
  for (const PortDetails& p : *ports) {
    if (!p.IsUSB) continue;
    if (!USBIDMatches(sel.VID, p.VID) || !USBIDMatches(sel.PID, p.PID)) continue;
    if (!SerialMatches(sel.Serial, p.SerialNumber)) continue;
    candidates.push_back({p.Name, p.SerialNumber});
  }
  // Serial numbers first, device names for ties; an empty serial number
  // sorts before any other, so adapters without one come first.
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
    const std::string sa = base::ToLower(a.serial), sb = base::ToLower(b.serial);
    if (sa != sb) return sa < sb;
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
  // A negative Ordinal, or one at or past the count, falls through to the error; two matches and
  // ordinal 2 give "matched 2 ports".
  if (sel.Ordinal >= 0 && static_cast<std::size_t>(sel.Ordinal) < candidates.size()) {
    return candidates[static_cast<std::size_t>(sel.Ordinal)].name;
  }
  return base::Fail(
      base::Errorf("USB serial selector VID={} PID={} serial={} ordinal={} matched {} ports",
                   base::Quote(sel.VID), base::Quote(sel.PID), base::Quote(sel.Serial), sel.Ordinal,
                   candidates.size()));
}

// This overload enumerates through ListPorts.
base::Result<std::string> Resolve(const Selector& sel) { return Resolve(sel, ListPorts); }

}  // namespace pylar::serialselect
