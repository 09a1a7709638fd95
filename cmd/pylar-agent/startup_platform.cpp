/*
 * Prepares platform delivery during start-up. startIdentity settles the platform settings and the
 * reported id, provisioning them when the configured credentials are incomplete, and returns a
 * PlatformLink that the later steps read. startSpool builds the spool and startTransport the
 * transport, but only when the link is up. startHostPoller builds the host poller on that spool,
 * and startPlatformClient builds the client that joins the store, spool and transport. A failed
 * provisioning does not end start-up: it marks the link down, so no transport and no client are
 * made.
 */
#include "cmd/pylar-agent/startup_platform.h"

#include "cmd/pylar-agent/startup_mqtt.h"
#include "cmd/pylar-agent/startup_remoteops.h"

#include "internal/core/pollers.h"
#include "internal/core/store.h"
#include "internal/host/probe.h"
#include "internal/platform/client.h"
#include "internal/platform/http_transport.h"
#include "internal/platform/identity.h"
#include "internal/platform/log_transport.h"
#include "internal/platform/provision.h"
#include "internal/platform/spool.h"

namespace pylar::agent {

using base::Fail;

namespace {

// Any transport other than "mqtt", "https" included, needs only the device id and token.
bool credentialsIncomplete(const config::PlatformConfig& platform) {
  if (platform.Transport == "mqtt") return mqttCredentialsIncomplete(platform);
  return platform.DeviceID.empty() || platform.Token.empty();
}

// Judged on the configuration, whether or not this run gets the link up:
// the next one may.
void warnOnTokensInClear(const base::Logger& log, const config::PlatformConfig& platform) {
  // Only "https" and "mqtt" provision, so only they can send the bootstrap token.
  const bool identity = platform.Transport == "https" || platform.Transport == "mqtt";
  if (platform.Transport == "https" && tokenTravelsInClear(platform.URL)) {
    log.Warn("platform.url uses plain http: the device token travels in clear");
  }
  // Warns about the provision URL only when provisioning would actually run, that is when
  // credentials are incomplete.
  if (identity && credentialsIncomplete(platform) && tokenTravelsInClear(platform.ProvisionURL)) {
    log.Warn("platform.provision_url uses plain http: the bootstrap token travels in clear");
  }
  // With "mqtt" the runner goes over the MQTT client and the REST URL is never used.
  if (platform.Transport != "mqtt" && platform.RemoteOperations.Enabled &&
      tokenTravelsInClear(platform.RemoteOperations.URL)) {
    log.Warn("platform.remote_operations.url uses plain http: the device token travels in clear");
  }
}

}  // namespace

base::Result<PlatformLink> startIdentity(application& app, const config::Config& cfg) {
  // up starts true, so complete credentials or a transport that does not provision count as
  // online.
  PlatformLink link{.platform = cfg.Platform, .pylar_id = cfg.PylarID, .up = true, .transport = {}};
  auto& platform = link.platform;
  warnOnTokensInClear(app.log, platform);
  const bool mqtt = platform.Transport == "mqtt";
  // Other transports, such as "log", skip provisioning and keep the configured device id and
  // reported id.
  if (platform.Transport != "https" && !mqtt) return link;
  const bool incomplete = credentialsIncomplete(platform);
  if (incomplete) {
    // Judged as the transport will take it: an identity it refuses would
    // stop this and every later start, or fail every delivery.
    platform::IdentityCheck usable = [](const platform::Identity& id) {
      return platform::ValidateCredentials(id.DeviceID, id.Token);
    };
    // With "mqtt" the check also applies the broker credentials to a copy of the configuration and
    // validates them the way the MQTT client will.
    if (mqtt) {
      usable = [configured = platform](const platform::Identity& id) {
        return mqttIdentityUsable(configured, id);
      };
    }
    // Provisioning is bounded by kProvisionTimeout; cancel runs right after, whether or not an
    // identity came back.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), platform::kProvisionTimeout);
    auto identity =
        platform::EnsureIdentity(ctx, platform.ProvisionURL, platform.BootstrapToken,
                                 platform.IdentityFile, "", mqtt, std::nullopt, usable, app.log);
    cancel();
    if (identity) {
      platform.DeviceID = identity->DeviceID;
      platform.Token = identity->Token;
      if (mqtt) {
        // The credentials were already accepted by the check on a copy; here they are applied for
        // real, and a failure ends start-up instead of going offline.
        if (auto st = applyMQTTIdentity(platform, *identity); !st) return Fail(st.error());
      }
    } else {
      link.up = false;
      // When the identity file holds a non-empty installation id it replaces the configured id;
      // otherwise cfg.PylarID stays.
      if (auto stored = platform::ReadIdentity(platform.IdentityFile);
          stored && !stored->InstallationID.empty()) {
        link.pylar_id = stored->InstallationID;
      }
      app.log.Warn("platform provisioning unavailable; starting offline",
                   {{"err", identity.error()}, {"pylar_id", link.pylar_id}});
    }
  }
  // Reached only by "https" and "mqtt": online, the device id (configured or provisioned) becomes
  // the reported id; offline, the stored or configured id is kept.
  if (link.up) link.pylar_id = platform.DeviceID;
  return link;
}

base::Status startSpool(application& app, const PlatformLink& link) {
  auto spool = platform::NewSpool(link.platform.SpoolDir, link.platform.SpoolMax,
                                  app.log.Component("platform"));
  if (!spool) return Fail(spool.error().Wrap("platform spool"));
  app.spool = *spool;
  // A failed Len is not an error; only a positive count is logged.
  if (auto pending = app.spool->Len(); pending && *pending > 0) {
    app.log.Info("resuming with undelivered messages", {{"pending", *pending}});
  }
  return {};
}

base::Status startTransport(application& app, PlatformLink& link) {
  // Offline: no transport is set, so startPlatformClient builds no client and startRemoteRunner
  // makes no runner.
  if (!link.up) return {};
  const auto& platform = link.platform;
  if (platform.Transport == "mqtt") return startMQTTTransport(app, link);
  if (platform.Transport == "https") {
    auto https = platform::NewHTTPTransport(platform.URL, platform.DeviceID, platform.Token);
    if (!https) return Fail(https.error());
    link.transport = *https;
    return {};
  }
  // Any transport value other than "mqtt" and "https" falls through to the log transport.
  app.log.Warn("platform transport is \"log\": messages will be printed, not sent");
  link.transport = std::make_shared<platform::LogTransport>(app.log.Component("platform"));
  return {};
}

void startHostPoller(application& app, const config::Config& cfg, base::Time started) {
  if (!cfg.Host.Enabled) {
    app.log.Warn("host monitoring is disabled");
    return;
  }
  auto host = std::make_shared<core::HostPoller>();
  host->Probe = host::NewProbe();
  host->Store = app.store;
  host->Log = app.log.Component("host");
  host->Interval = cfg.Host.Interval.D();
  // An empty disk path means the spool directory's filesystem is watched.
  host->DiskPath = cfg.Host.DiskPath.empty() ? cfg.Platform.SpoolDir : cfg.Host.DiskPath;
  host->ProcessNames = cfg.Host.ProcessNames;
  host->AgentStartedAt = started;
  host->SpoolMax = cfg.Platform.SpoolMax;
  // Takes app.spool and app.store as they are now, so startSpool and the store must come first.
  host->Spool = app.spool;
  app.hostPoller = host;
}

void startPlatformClient(application& app, const PlatformLink& link) {
  // Without a transport app.platformClient stays unset, and startRemoteConfiguration later hands
  // it on as it is.
  if (!link.transport) return;
  const auto& platform = link.platform;
  // Intervals come from the configured durations; staleness uses core::kStaleAfter and alerts are
  // checked every second, neither of which is configurable here.
  app.platformClient = platform::NewClient(
      app.store, app.spool, link.transport,
      platform::Options{.PylarID = link.pylar_id,
                        .AgentVersion = kVersion,
                        .HeartbeatInterval = platform.Heartbeat.D(),
                        .TelemetryInterval = platform.Telemetry.D(),
                        .FlushInterval = platform.Flush.D(),
                        .BatchSize = platform.BatchSize,
                        .StaleAfter = core::kStaleAfter,
                        .Log = app.log.Component("platform"),
                        .AlertCheckInterval = std::chrono::seconds(1)});
}

}  // namespace pylar::agent
