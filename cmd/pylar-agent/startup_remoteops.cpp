/*
 * Builds the remote-operations side of the agent and the checks for URLs that would carry secrets
 * in clear. The privileged-helper client must exist before startRemoteRunner, which hands it to
 * the runner as its system-action handler. The runner also needs a link that is up and, with
 * "mqtt", the client from startMQTTTransport. startRemoteConfiguration then attaches a
 * configuration manager to that runner. travelsInClear parses a URL with libcurl and counts it as
 * plain only for a listed scheme and a host that is not loopback.
 */
#include "cmd/pylar-agent/startup_remoteops.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "internal/base/loopback.h"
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

// Limit for each REST call of the remote-operations client; the MQTT path does not use it.
constexpr base::Duration kRemoteOperationsTimeout = std::chrono::seconds(30);

// The scheme and host of `url` as libcurl reads them; empty when it does
// not parse.
std::pair<std::string, std::string> schemeAndHost(const std::string& url) {
  // The handle is freed by curl_url_cleanup on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME makes libcurl parse schemes it cannot transfer, such as mqtt, instead
  // of rejecting them.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK) {
    return {};
  }
  const auto part = [&](CURLUPart which) {
    char* out = nullptr;
    // A missing part, such as an absent host, gives an empty string rather than failing the whole
    // parse.
    if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return std::string();
    std::string s(out);
    curl_free(out);
    return s;
  };
  return {base::ToLower(part(CURLUPART_SCHEME)), part(CURLUPART_HOST)};
}

}  // namespace

bool travelsInClear(const std::string& url, std::initializer_list<std::string_view> plain_schemes) {
  auto [scheme, host] = schemeAndHost(url);
  if (scheme.empty()) {
    // Not a URL libcurl takes; judge the scheme as written.
    scheme = base::ToLower(url.substr(0, url.find("://")));
  }
  for (std::string_view plain : plain_schemes) {
    if (scheme == plain) return !base::IsLoopbackHost(host);
  }
  // Any other scheme, https or mqtts among them, is not counted as in clear.
  return false;
}

bool tokenTravelsInClear(const std::string& url) { return travelsInClear(url, {"http"}); }

void startPrivilegedClient(application& app) {
  app.privilegedClient =
      privileged::NewClient(privileged::kSocketPath, app.log.Component("privileged"));
}

base::Status startRemoteRunner(application& app, const PlatformLink& link) {
  const auto& ops = link.platform.RemoteOperations;
  // Offline or disabled means no runner, and therefore no remote configuration later either.
  if (!link.up || !ops.Enabled) return {};
  auto runner = std::make_shared<remoteops::Runner>();
  if (link.platform.Transport == "mqtt") {
    // app.mqttClient is set only by startMQTTTransport, which runs when the link is up with
    // "mqtt".
    runner->Client = app.mqttClient;
  } else {
    // REST client with the device id and token settled by startIdentity and a 30-second limit per
    // call.
    runner->Client = std::make_shared<remoteops::Client>(
        remoteops::NewClient(ops.URL, link.platform.DeviceID, link.platform.Token,
                             kRemoteOperationsTimeout));
  }
  runner->Capturer = std::make_shared<screencapture::RemoteCapturer>();
  // The camera capturer is made only when the camera is enabled.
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
  runner->Log = app.log.Component("remote-operations");
  // Artifacts go under ArtifactsDir, the same directory that holds the remote-configuration state
  // file.
  runner->Store = remoteops::Store{.Dir = ops.ArtifactsDir, .Log = runner->Log};
  runner->Interval = ops.PollInterval.D();
  // Reads app.privilegedClient, so startPrivilegedClient must run first.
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
  // Initial values are whole seconds, truncated: a 90.5-second heartbeat becomes 90.
  manager->Initial["heartbeat_interval_seconds"] =
      static_cast<std::int64_t>(duration_cast<seconds>(cfg.Platform.Heartbeat.D()).count());
  manager->Initial["telemetry_interval_seconds"] =
      static_cast<std::int64_t>(duration_cast<seconds>(cfg.Platform.Telemetry.D()).count());
  manager->NovaStar = remoteconfig::NovaStarCards(app.novaClientsByID);
  manager->NovaStarTimeout = cfg.NovaStar.Timeout.D();
  manager->MC300 = app.device;
  manager->Fans = remoteconfig::FanControl(app.device);
  // Copies app.platformClient as it stands now, so startPlatformClient must run before this step.
  manager->Intervals = app.platformClient;
  manager->Log = app.log.Component("remote-operations");
  app.remoteRunner->Configuration = manager;
}

std::function<base::Status(const base::Context&)> apiCameraReset(const application& app,
                                                                  const config::Config& cfg) {
  const auto& cam = cfg.Platform.RemoteOperations.Camera;
  // The enabled flag is passed along rather than checked here; the helper call decides what a
  // disabled camera answers.
  return privileged::APICameraReset(app.privilegedClient, cam.Enabled, cam.Device);
}

}  // namespace pylar::agent
