#include "cmd/pylar-agent/startup_remoteops.h"

#include <curl/curl.h>

#include <memory>

#include "internal/base/quote.h"
#include "internal/cameracapture/capturer.h"
#include "internal/mqtttransport/client.h"
#include "internal/platform/client.h"
#include "internal/privileged/camera_reset.h"
#include "internal/privileged/client.h"
#include "internal/privileged/handler.h"
#include "internal/remoteconfig/devices.h"
#include "internal/remoteconfig/manager.h"
#include "internal/remoteops/client.h"
#include "internal/remoteops/runner.h"
#include "internal/screencapture/remote_capturer.h"

namespace pylar::agent {
namespace {

constexpr base::Duration kRemoteOperationsTimeout = std::chrono::seconds(30);

// The host of an http(s) URL is a loopback name or address.
bool loopbackHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  const std::string h = base::ToLower(host);
  curl_free(host);
  return h == "localhost" || h == "[::1]" || h.starts_with("127.");
}

}  // namespace

bool tokenTravelsInClear(const std::string& url) {
  return base::ToLower(url).starts_with("http://") && !loopbackHost(url);
}

namespace {

// Plain http to another machine shows the device token to the network.
void warnOnPlainHTTP(const base::Logger& log, const std::string& url) {
  if (tokenTravelsInClear(url)) {
    log.Warn("platform.remote_operations.url uses plain http: the device token travels in clear");
  }
}

}  // namespace

void startPrivilegedClient(application& app) {
  app.privilegedClient =
      privileged::NewClient(privileged::kSocketPath, app.log.Component("privileged"));
}

base::Status startRemoteRunner(application& app, const PlatformLink& link) {
  const auto& ops = link.platform.RemoteOperations;
  if (!link.up || !ops.Enabled) return {};
  auto runner = std::make_shared<remoteops::Runner>();
  if (link.platform.Transport == "mqtt") {
    runner->Client = app.mqttClient;
  } else {
    warnOnPlainHTTP(app.log, ops.URL);
    runner->Client = std::make_shared<remoteops::Client>(
        remoteops::NewClient(ops.URL, link.platform.DeviceID, link.platform.Token,
                             kRemoteOperationsTimeout));
  }
  runner->Capturer = std::make_shared<screencapture::RemoteCapturer>();
  if (const auto& cam = ops.Camera; cam.Enabled) {
    runner->Camera = std::make_shared<cameracapture::Capturer>(
        cameracapture::Config{.ID = cam.ID,
                              .Device = cam.Device,
                              .Width = cam.Width,
                              .Height = cam.Height,
                              .FrameRate = cam.FrameRate,
                              .WarmupFrames = cam.WarmupFrames,
                              .Timeout = cam.Timeout.D(),
                              .FFmpegPath = cam.FFmpegPath});
  }
  runner->Store = remoteops::Store{ops.ArtifactsDir};
  runner->Log = app.log.Component("remote-operations");
  runner->Interval = ops.PollInterval.D();
  runner->SystemActions = std::make_shared<privileged::Handler>(app.privilegedClient);
  app.remoteRunner = runner;
  return {};
}

void startRemoteConfiguration(application& app, const config::Config& cfg) {
  if (!app.remoteRunner) return;
  auto manager = std::make_shared<remoteconfig::Manager>();
  manager->Path = cfg.Platform.RemoteOperations.ArtifactsDir + "/" + remoteconfig::kStateFileName;
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  manager->Initial = remoteconfig::Config::object();
  manager->Initial["heartbeat_interval_seconds"] =
      static_cast<std::int64_t>(duration_cast<seconds>(cfg.Platform.Heartbeat.D()).count());
  manager->Initial["telemetry_interval_seconds"] =
      static_cast<std::int64_t>(duration_cast<seconds>(cfg.Platform.Telemetry.D()).count());
  manager->NovaStar = remoteconfig::NovaStarCards(app.novaClientsByID);
  manager->NovaStarTimeout = cfg.NovaStar.Timeout.D();
  manager->MC300 = app.device;
  manager->Fans = remoteconfig::FanControl(app.device);
  manager->Intervals = app.platformClient;
  manager->Log = app.log.Component("remote-operations");
  app.remoteRunner->Configuration = manager;
}

std::function<base::Status(const base::Context&)> apiCameraReset(const application& app,
                                                                  const config::Config& cfg) {
  const auto& cam = cfg.Platform.RemoteOperations.Camera;
  return privileged::APICameraReset(app.privilegedClient, cam.Enabled, cam.Device);
}

}  // namespace pylar::agent
