// The adapters start-up puts behind the manufacturing test's Preflight and
// Sending roles: questions about the host, the network, the platform
// identity, the NovaStar hardware in the snapshot and the commissioning
// state, and the probe of one NovaStar sending card.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/roles.h"
#include "internal/core/store.h"
#include "internal/host/probe.h"
#include "internal/manufacturingtest/roles.h"

namespace pylar::manufacturingtest {

struct SystemPreflight final : Preflight {
  std::shared_ptr<core::Store> Store;
  std::string DiskPath;
  std::string PlatformURL;
  std::function<bool()> PlatformIdentityReady;  // may be empty
  std::function<bool()> RequestModulePresence;  // may be empty
  std::string CommissioningStatusPath;

  // Seams for tests. The host check takes two samples this far apart, so
  // that its processor figure covers a real interval; empty NewProbe
  // builds the probe over "/proc" and "/sys".
  std::function<std::unique_ptr<host::Probe>()> NewProbe;
  base::Duration CPUSampleGap = std::chrono::seconds(1);
  // The fixed limits and pauses of the waits.
  base::Duration NovaStarLimit = std::chrono::seconds(10);
  base::Duration ModulesLimit = std::chrono::seconds(30);
  base::Duration SnapshotPause = std::chrono::seconds(1);
  base::Duration CommissioningPause = std::chrono::milliseconds(500);
  base::Duration ConnectLimit = std::chrono::seconds(5);

  CheckResult Commissioning(const base::Context& ctx, base::Duration timeout) override;
  CheckResult Modules(const base::Context& ctx, int expected_sendings, int modules_per_screen) override;
  CheckResult Network(const base::Context& ctx) override;
  CheckResult NovaStar(const base::Context& ctx, int expected_sendings, int receiving_per_screen,
                       int modules_per_screen) override;
  CheckResult Platform(const base::Context& ctx) override;
  CheckResult RPi(const base::Context& ctx) override;
};

// One sending card and the receiving cards behind it.
struct NovaSending final : Sending {
  std::string Name;
  std::shared_ptr<core::NovaStarPollingClient> Client;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> Cards;  // (output, board)
  base::Duration Timeout{};

  base::Result<novastar::AmbientLight> AmbientLight(const base::Context& ctx) override;
  std::string ID() const override { return Name; }
  base::Status Probe(const base::Context& ctx) override;
};

// The address a TCP check of `url` dials: host and port, the host
// bracketed when it holds a colon; the bare host as `target`.
struct DialTarget {
  std::string target;
  std::string port;
  std::string address;
};
base::Result<DialTarget> PlatformDialTarget(const std::string& url);

}  // namespace pylar::manufacturingtest
