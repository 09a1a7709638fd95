#include "cmd/pylar-agent/app.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "cmd/pylar-agent/carrier_publisher.h"
#include "cmd/pylar-agent/mc300_link.h"
#include "internal/api/server.h"
#include "internal/carrier/watchdog_runner.h"
#include "internal/core/novastar_poller.h"
#include "internal/novastar/client.h"
#include "internal/platform/client.h"
#include "internal/platform/http_transport.h"
#include "internal/platform/identity.h"
#include "internal/platform/log_transport.h"
#include "internal/platform/provision.h"
#include "internal/platform/spool.h"
#include "internal/relayboard/client.h"
#include "internal/base/quote.h"
#include "internal/base/wait_group.h"
#include "internal/config/config.h"
#include "internal/core/mc300_poller.h"
#include "internal/core/pollers.h"
#include "internal/core/store.h"
#include "internal/host/probe.h"
#include "internal/mc300/mock.h"

namespace pylar::agent {
namespace {

using base::Error;
using base::Fail;

base::Logger newLogger(std::string_view level, std::string_view format,
                       std::shared_ptr<base::LogWriter> output) {
  return base::Logger(std::move(output), {.level = base::LogLevelFromText(level),
                                          .format = base::LogFormatFromText(format)});
}

base::Result<std::shared_ptr<mc300::Client>> newMC300Client(const base::Logger& log,
                                                             const config::MC300Config& cfg) {
  if (cfg.Mode == config::kModeMock) return std::shared_ptr<mc300::Client>(mc300::NewMock());
  if (cfg.Mode == config::kModeDisabled) return std::shared_ptr<mc300::Client>();
  if (cfg.Mode == config::kModeSerial) return newMC300SerialClient(log, cfg);
  return Fail(base::Errorf("unknown mode {}", base::Quote(cfg.Mode)));
}

// A configured component that this build cannot drive yet ends start-up:
// running without it would leave part of the cabinet silently unwatched.
std::unexpected<Error> unbuilt(std::string_view section) {
  return Fail(base::Errorf("{} is enabled, but this build of the agent cannot drive it yet", section));
}

// The guarded routes accept any local caller when the token is empty.
void warnOnOpenControlRoutes(const base::Logger& log, const config::Config& cfg) {
  const bool aging = cfg.RelayBoard.Enabled && cfg.RelayBoard.Aging.Enabled;
  if (cfg.ManufacturingTest.ControlToken.empty() && (cfg.ManufacturingTest.Enabled || aging)) {
    log.Warn("manufacturing_test.control_token is empty: the manufacturing-test, camera-reset "
             "and aging-relay routes accept requests from any local process");
  }
}

// The first snapshot, from the configuration alone.
void writeFirstSnapshot(core::Snapshot& s, const config::Config& cfg, base::Time started) {
  s.MC300.Mode = cfg.MC300.Mode;
  s.MC300.Present = cfg.MC300.Mode != config::kModeDisabled;

  s.Host.Enabled = cfg.Host.Enabled;
  s.Host.StartedAt = started;
  s.Host.Thresholds = core::HostThresholds{
      .AlertsDisabled = !cfg.Host.AlertsEnabled,
      .StaleAfter = 3 * cfg.Host.Interval.D(),
      .DiskWarnFreeBytes = cfg.Host.DiskWarnFreeBytes,
      .DiskWarnFreePercent = cfg.Host.DiskWarnFreePercent,
      .SpoolWarnPercent = cfg.Host.SpoolWarnPercent,
      .AgentMemoryWarnBytes = cfg.Host.AgentMemoryWarnBytes,
  };

  s.NovaStar.Enabled = cfg.NovaStar.Enabled;
  s.NovaStar.Expected = cfg.NovaStar.ExpectedControllers;
  std::vector<core::NovaStarControllerState> controllers;
  for (const auto& c : cfg.NovaStar.Controllers) {
    core::NovaStarControllerState st;
    st.ID = c.ID;
    st.Model = c.Model;
    st.Port = c.Port;
    st.USBSerial = c.USBSerial;
    st.Required = c.Required;
    st.ReceivingExpected = c.ReceivingExpected;
    controllers.push_back(std::move(st));
  }
  s.NovaStar.Controllers = core::SharedList<core::NovaStarControllerState>(std::move(controllers));

  s.RelayBoard.Enabled = cfg.RelayBoard.Enabled;
  s.RelayBoard.Port = cfg.RelayBoard.Port;
  s.RelayBoard.Address = cfg.RelayBoard.Address;
  s.RelayBoard.StaleAfter = 3 * cfg.RelayBoard.Interval.D();

  const auto& cam = cfg.Platform.RemoteOperations.Camera;
  s.Camera.Enabled = cam.Enabled;
  s.Camera.ID = cam.ID;
  s.Camera.Device = cam.Device;
  s.Camera.Width = cam.Width;
  s.Camera.Height = cam.Height;
  s.Camera.FrameRate = cam.FrameRate;
}

// Splits "host:port"; the host may be bracketed.
bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port_text = addr.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return false;
  port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

// cpp-httplib reports a failed bind only as false; repeat the bind on a
// socket of our own to learn why.
Error bindError(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return base::Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
    } else if (::listen(fd, 1) != 0) {
      err = errno;
    } else {
      err = 0;
    }
    ::close(fd);
    if (err != 0) break;
  }
  ::freeaddrinfo(res);
  if (err == 0) return Error::New("bind failed");
  return base::FromErrno(err, "bind");
}

}  // namespace

application::application() = default;

application::~application() = default;

base::Result<std::unique_ptr<application>> newApplication(
    const std::string& config_path, std::shared_ptr<base::LogWriter> log_output) {
  // The agent's start time.
  const base::Time started = std::chrono::system_clock::now();

  // Configuration.
  config::LoadInfo info;
  auto loaded = config::Load(config_path, &info);
  if (!loaded) return Fail(loaded.error());
  const config::Config cfg = std::move(*loaded);

  auto app = std::make_unique<application>();

  // Base logger.
  app->log = newLogger(cfg.Log.Level, cfg.Log.Format, std::move(log_output));
  if (info.missing) {
    app->log.Warn("config file not found; using the built-in all-mock defaults",
                  {{"path", config_path}});
  }

  // Carrier board: one watchdog refresh, then the serial, whose failure
  // is only logged.
  if (cfg.Carrier.Enabled) {
    auto carrier = carrier::New(cfg.Carrier.I2CDevice, cfg.Carrier.EEPROMAddress,
                                cfg.Carrier.Watchdog.Address);
    if (!carrier) return Fail(carrier.error().Wrap("carrier"));
    app->carrierClient = *carrier;
    if (cfg.Carrier.Watchdog.Enabled) {
      if (auto st = app->carrierClient->RefreshWatchdog(base::Context::Background()); !st) {
        return Fail(st.error());
      }
    }
    auto [read_ctx, cancel_read] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
    auto serial = app->carrierClient->ReadSerial(read_ctx);
    cancel_read();
    if (!serial) {
      app->log.Warn("carrier serial read failed", {{"err", serial.error()}});
    } else if (!serial->empty()) {
      app->log.Info("carrier serial loaded", {{"serial", *serial}});
    } else {
      app->log.Warn("carrier serial is not assigned");
    }
  }

  // Platform identity. With "https" the configured credentials are used
  // when complete; otherwise provisioning gets three seconds, and when it
  // fails the agent runs offline under the identity file's installation id.
  config::PlatformConfig platform = cfg.Platform;
  std::string pylar_id = cfg.PylarID;
  bool link_up = true;
  if (platform.Transport == "mqtt") return unbuilt("platform.transport \"mqtt\"");
  if (platform.Transport == "https") {
    if (platform.DeviceID.empty() || platform.Token.empty()) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), platform::kProvisionTimeout);
      auto identity = platform::EnsureIdentity(ctx, platform.ProvisionURL, platform.BootstrapToken,
                                               platform.IdentityFile, "", false);
      cancel();
      if (identity) {
        platform.DeviceID = identity->DeviceID;
        platform.Token = identity->Token;
      } else {
        link_up = false;
        if (auto stored = platform::ReadIdentity(platform.IdentityFile);
            stored && !stored->InstallationID.empty()) {
          pylar_id = stored->InstallationID;
        }
        app->log.Warn("platform provisioning unavailable; starting offline",
                      {{"err", identity.error()}, {"pylar_id", pylar_id}});
      }
    }
    if (link_up) pylar_id = platform.DeviceID;
  }

  // The start-up line.
  app->log.Info("starting", {{"version", kVersion},
                             {"host", "foreground"},
                             {"pylar_id", pylar_id},
                             {"mc300_mode", cfg.MC300.Mode},
                             {"api", cfg.API.Listen},
                             {"spool", cfg.Platform.SpoolDir}});
  if (cfg.MC300.Mode == config::kModeMock) {
    app->log.Warn("MC300 is MOCKED - readings are synthetic, not from hardware");
  }
  warnOnOpenControlRoutes(app->log, cfg);

  // Store and first snapshot.
  app->store = core::NewStore(pylar_id);
  app->store->Update([&](core::Snapshot& s) {
    writeFirstSnapshot(s, cfg, started);
    if (app->carrierClient) s.Carrier = CarrierStateOf(app->carrierClient->SerialState());
  });

  // MC300 client.
  auto device = newMC300Client(app->log, cfg.MC300);
  if (!device) return Fail(device.error().Wrap("mc300"));
  app->device = std::move(*device);

  // Spool, in every configuration.
  auto spool = platform::NewSpool(platform.SpoolDir, platform.SpoolMax, app->log.Component("platform"));
  if (!spool) {
    app->closeDevice();
    return Fail(spool.error().Wrap("platform spool"));
  }
  app->spool = *spool;
  if (auto pending = app->spool->Len(); pending && *pending > 0) {
    app->log.Info("resuming with undelivered messages", {{"pending", *pending}});
  }

  // Relay board and its poller; the aging relays come with the factory
  // modes.
  if (cfg.RelayBoard.Enabled) {
    const auto& rb = cfg.RelayBoard;
    if (rb.Aging.Enabled) return unbuilt("relay_board.aging");
    auto relay = relayboard::New(relayboard::Config{.Port = rb.Port,
                                                    .Baud = static_cast<int>(rb.Baud),
                                                    .Address = rb.Address,
                                                    .Timeout = rb.Timeout.D(),
                                                    .USBVID = rb.USBVID,
                                                    .USBPID = rb.USBPID,
                                                    .USBSerial = rb.USBSerial});
    if (!relay) return Fail(relay.error().Wrap("relay board"));
    app->relayClient = *relay;
    auto poller = std::make_shared<core::RelayBoardPoller>();
    poller->Client = app->relayClient;
    poller->Store = app->store;
    poller->Log = app->log.Component("relay-board");
    poller->Interval = rb.Interval.D();
    poller->Timeout = rb.Timeout.D();
    app->relayPoller = poller;
  }
  // Camera poller.
  if (cfg.Platform.RemoteOperations.Camera.Enabled &&
      !cfg.Platform.RemoteOperations.Camera.Device.empty()) {
    auto camera = std::make_shared<core::CameraPoller>();
    camera->Store = app->store;
    camera->Device = cfg.Platform.RemoteOperations.Camera.Device;
    camera->Interval = std::chrono::seconds(1);
    app->cameraPoller = camera;
  }
  // Watchdog runner.
  if (app->carrierClient && cfg.Carrier.Watchdog.Enabled) {
    app->watchdog = std::make_shared<carrier::WatchdogRunner>(carrier::NewWatchdogRunner(
        app->carrierClient, cfg.Carrier.Watchdog.RefreshInterval.D(), app->log.Component("watchdog")));
  }
  // Platform transport, when the link is up.
  std::shared_ptr<platform::Transport> transport;
  if (link_up) {
    if (platform.Transport == "https") {
      auto https = platform::NewHTTPTransport(platform.URL, platform.DeviceID, platform.Token);
      if (!https) {
        app->closeDevice();
        return Fail(https.error());
      }
      transport = *https;
    } else {
      app->log.Warn("platform transport is \"log\": messages will be printed, not sent");
      transport = std::make_shared<platform::LogTransport>(app->log.Component("platform"));
    }
  }
  // NovaStar clients and their poller.
  if (cfg.NovaStar.Enabled) {
    auto poller = std::make_shared<core::NovaStarPoller>();
    poller->Store = app->store;
    poller->Log = app->log.Component("novastar");
    poller->Interval = cfg.NovaStar.Interval.D();
    poller->Timeout = cfg.NovaStar.Timeout.D();
    poller->ModulePresenceInterval = cfg.NovaStar.ModulePresenceInterval.D();
    poller->ModulePresenceSettle = core::NovaStarPoller::kDefaultModulePresenceSettle;
    for (const auto& c : cfg.NovaStar.Controllers) {
      auto client = novastar::NewSelectedClient(c.Port, c.USBVID, c.USBPID, c.USBSerial,
                                                static_cast<int>(c.USBOrdinal), c.Model, c.Output,
                                                c.Board);
      if (!client) return Fail(client.error());
      std::shared_ptr<novastar::Client> shared = std::move(*client);
      app->novaClientsByID[c.ID] = shared;
      app->novaClients.push_back(shared);
      core::NovaStarTarget target{.ID = c.ID, .Model = c.Model, .Port = c.Port,
                                  .USBSerial = c.USBSerial, .Required = c.Required,
                                  .Client = shared, .ReceivingCards = {}};
      for (const auto& card : c.ReceivingCards) {
        target.ReceivingCards.push_back({.Output = card.Output, .Board = card.Board});
      }
      poller->Targets.push_back(std::move(target));
    }
    app->novastarPoller = poller;
  }
  // Privileged client and remote operations: come with the platform link.
  if (cfg.Platform.RemoteOperations.Enabled) return unbuilt("platform.remote_operations");

  // MC300 poller.
  if (app->device) {
    auto poller = std::make_shared<core::Poller>();
    poller->Client = app->device;
    poller->Store = app->store;
    poller->Log = app->log.Component("poller");
    poller->StatusInterval = cfg.Poll.Status.D();
    poller->SlowInterval = cfg.Poll.Slow.D();
    poller->PollPowerSupply = cfg.Poll.PowerSupply;
    poller->Mode = cfg.MC300.Mode;
    app->poller = poller;
  } else {
    app->log.Warn("MC300 is disabled; no controller readings will be produced");
  }

  // Host poller.
  if (cfg.Host.Enabled) {
    auto host = std::make_shared<core::HostPoller>();
    host->Probe = host::NewProbe();
    host->Store = app->store;
    host->Log = app->log.Component("host");
    host->Interval = cfg.Host.Interval.D();
    host->DiskPath = cfg.Host.DiskPath.empty() ? cfg.Platform.SpoolDir : cfg.Host.DiskPath;
    host->ProcessNames = cfg.Host.ProcessNames;
    host->AgentStartedAt = started;
    host->SpoolMax = cfg.Platform.SpoolMax;
    host->Spool = app->spool;
    app->hostPoller = host;
  } else {
    app->log.Warn("host monitoring is disabled");
  }

  // Platform client, when the link is up; remote configuration comes with
  // the remote operations.
  if (transport) {
    app->platformClient = platform::NewClient(
        app->store, app->spool, transport,
        platform::Options{.PylarID = pylar_id,
                          .AgentVersion = kVersion,
                          .HeartbeatInterval = platform.Heartbeat.D(),
                          .TelemetryInterval = platform.Telemetry.D(),
                          .FlushInterval = platform.Flush.D(),
                          .BatchSize = platform.BatchSize,
                          .StaleAfter = core::kStaleAfter,
                          .Log = app->log.Component("platform"),
                          .AlertCheckInterval = std::chrono::seconds(1)});
  }
  // Module-presence request and aging-lease renewal: come with the
  // device links and the factory modes.
  // Manufacturing test: comes with the factory modes.
  if (cfg.ManufacturingTest.Enabled) return unbuilt("manufacturing_test");

  // API.
  auto api = std::make_shared<api::Server>();
  api->Store = app->store;
  api->Log = app->log.Component("api");
  api->Version = kVersion;
  api->Started = started;
  api->ManufacturingToken = cfg.ManufacturingTest.ControlToken;
  if (app->novastarPoller) {
    api->RequestModulePresence = [p = app->novastarPoller] { return p->RequestModulePresence(); };
  }
  const bool camera_enabled = cfg.Platform.RemoteOperations.Camera.Enabled;
  api->ResetCamera = [camera_enabled](const base::Context&) -> base::Status {
    if (!camera_enabled) return Fail(Error::New("camera is disabled"));
    return Fail(Error::New("camera reset needs the privileged helper, which this build lacks"));
  };
  // Without a carrier board the serial is unknown and nothing failed.
  api->CarrierSerial = [carrier = app->carrierClient] {
    if (!carrier) return api::CarrierSerialState{};
    auto st = carrier->SerialState();
    return api::CarrierSerialState{.Serial = st.Serial, .Known = st.Known, .Error = st.Error};
  };
  app->server = std::make_unique<httplib::Server>();
  app->server->set_read_timeout(std::chrono::seconds(5));
  api->Register(*app->server);
  app->api = api;
  app->listen = cfg.API.Listen;

  // The run loop's workers, in their start order.
  if (app->watchdog) {
    app->workers.push_back({"watchdog", [w = app->watchdog](const base::Context& c) { w->Run(c); }});
  }
  if (app->carrierClient) {
    CarrierSerialPublisher publisher{.Client = app->carrierClient, .Store = app->store};
    app->workers.push_back({"carrier serial", [publisher](const base::Context& c) { publisher.Run(c); }});
  }
  if (app->poller) {
    app->workers.push_back({"mc300 poller", [p = app->poller](const base::Context& c) { p->Run(c); }});
  }
  if (app->hostPoller) {
    app->workers.push_back({"host poller", [p = app->hostPoller](const base::Context& c) { p->Run(c); }});
  }
  if (app->novastarPoller) {
    app->workers.push_back({"novastar poller", [p = app->novastarPoller](const base::Context& c) { p->Run(c); }});
  }
  if (app->relayPoller) {
    app->workers.push_back({"relay-board poller", [p = app->relayPoller](const base::Context& c) { p->Run(c); }});
  }
  if (app->cameraPoller) {
    app->workers.push_back({"camera poller", [p = app->cameraPoller](const base::Context& c) { p->Run(c); }});
  }
  if (app->platformClient) {
    app->workers.push_back({"platform client", [p = app->platformClient](const base::Context& c) { p->Run(c); }});
  }

  // Done.
  return app;
}

base::Status application::Run(const base::Context& ctx) {
  // Listen first: nothing starts when the address cannot be had.
  std::string host;
  int port = 0;
  if (!splitHostPort(listen, host, port)) {
    return Fail(base::Errorf("api listen {}: invalid address", listen));
  }
  // The library's default SO_REUSEPORT would let a second agent bind the
  // same port unnoticed; plain SO_REUSEADDR only skips TIME_WAIT.
  server->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Small JSON answers on keep-alive connections would otherwise wait for
  // the peer's delayed acknowledgement.
  server->set_tcp_nodelay(true);
  int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return Fail(bindError(host, port).Wrap("api listen " + listen));

  // The workers' context.
  auto [worker_ctx, cancel_workers] = base::WithCancel(ctx);

  // What the tasks share with this function lives on the heap: tasks that
  // a timed-out shutdown leaves behind may outlive this call.
  struct RunState {
    base::WaitGroup wg;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> api_error;  // the one-place queue of the API task
    bool api_done = false;
    bool stopping = false;
  };
  auto state = std::make_shared<RunState>();
  auto& st = *state;

  // One task per worker, in order.
  std::vector<std::thread> threads;
  for (const auto& w : workers) {
    st.wg.Add();
    threads.emplace_back([state, run = w.run, c = worker_ctx] {
      run(c);
      state->wg.Done();
    });
  }

  // The API task.
  st.wg.Add();
  const std::string actual = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(bound);
  threads.emplace_back([this, state, actual] {
    log.Info("api listening", {{"addr", actual}});
    bool ok = server->listen_after_bind();
    {
      std::lock_guard lock(state->mu);
      if (!ok && !state->stopping && !state->api_error) {
        state->api_error = Error::New("serving HTTP failed");
      }
      state->api_done = true;
    }
    state->cv.notify_all();
    state->wg.Done();
  });

  // Wait for the end.
  base::DoneHook hook = ctx.OnDone([&st] {
    std::lock_guard lock(st.mu);
    st.cv.notify_all();
  });
  std::optional<Error> result;
  {
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&] { return ctx.Done() || st.api_error.has_value() || st.api_done; });
    if (st.api_error) {
      result = st.api_error->Wrap("api");
    } else if (st.api_done && !ctx.Done()) {
      result = Error::New("api: server stopped");
    }
  }
  hook.Reset();
  if (!result) log.Info("shutting down");

  // Stop the workers.
  cancel_workers();

  // Stop the API server within its limit.
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
  }
  server->stop();
  {
    std::unique_lock lock(st.mu);
    if (!st.cv.wait_for(lock, limits.api, [&] { return st.api_done; })) {
      log.Warn("api shutdown", {{"err", base::DeadlineExceeded()}});
      if (!result) result = base::DeadlineExceeded().Wrap("api shutdown");
    }
  }

  // Wait for every task; close the device handles under stuck
  // workers and give them a little longer.
  bool finished = st.wg.WaitFor(limits.workers);
  if (!finished) {
    (void)Close();
    finished = st.wg.WaitFor(limits.after_close);
  }
  if (!finished) {
    // The stuck tasks are left behind; the process ends right after this.
    for (auto& t : threads) t.detach();
    return Fail(Error::New("shutdown timed out waiting for workers"));
  }
  for (auto& t : threads) t.join();
  if (result) return Fail(*result);
  return {};
}

void application::closeDevice() {
  if (device) (void)device->Close();
}

base::Status application::Close() {
  std::call_once(closeOnce, [this] {
    if (device) {
      if (auto st = device->Close(); !st) closeErr = st.error();
    }
    for (const auto& c : novaClients) {
      if (auto st = c->Close(); !st && !closeErr) closeErr = st.error();
    }
  });
  if (closeErr) return Fail(*closeErr);
  return {};
}

base::Status runApplication(const base::Context& ctx, const std::string& config_path,
                            std::shared_ptr<base::LogWriter> log_output) {
  auto app = newApplication(config_path, std::move(log_output));
  if (!app) return Fail(app.error());
  auto result = (*app)->Run(ctx);
  (void)(*app)->Close();
  return result;
}

base::Status runForeground(const std::string& config_path) {
  // Block the signals before any thread starts, so that every thread
  // inherits the mask and only the watcher below receives them. SIGUSR1
  // only wakes the watcher when the run is over.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watcher([&set, cancel = cancel] {
    // The first signal cancels; later ones are absorbed until the run has
    // ended.
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) return;
      cancel();
    }
  });

  auto result = runApplication(ctx, config_path, std::make_shared<base::FdLogWriter>(1));

  ::pthread_kill(watcher.native_handle(), SIGUSR1);
  watcher.join();
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &interrupts, nullptr);
  return result;
}

}  // namespace pylar::agent
