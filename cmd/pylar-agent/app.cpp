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
#include "cmd/pylar-agent/startup_devices.h"
#include "cmd/pylar-agent/startup_platform.h"
#include "internal/api/server.h"
#include "internal/base/quote.h"
#include "internal/base/wait_group.h"
#include "internal/carrier/watchdog_runner.h"
#include "internal/config/config.h"
#include "internal/core/mc300_poller.h"
#include "internal/core/novastar_poller.h"
#include "internal/core/pollers.h"
#include "internal/core/store.h"
#include "internal/mc300/mock.h"
#include "internal/novastar/client.h"
#include "internal/platform/client.h"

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

// The run loop's workers, in their start order.
void addWorkers(application& app) {
  auto add = [&app](std::string name, auto component) {
    if (!component) return;
    app.workers.push_back({std::move(name), [component](const base::Context& c) { component->Run(c); }});
  };
  add("watchdog", app.watchdog);
  if (app.carrierClient) {
    add("carrier serial", std::make_shared<CarrierSerialPublisher>(
                              CarrierSerialPublisher{.Client = app.carrierClient, .Store = app.store}));
  }
  add("mc300 poller", app.poller);
  add("host poller", app.hostPoller);
  add("novastar poller", app.novastarPoller);
  add("relay-board poller", app.relayPoller);
  add("camera poller", app.cameraPoller);
  add("platform client", app.platformClient);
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

  // Carrier board.
  if (auto st = startCarrier(*app, cfg); !st) return Fail(st.error());

  // Platform identity.
  auto identity = startIdentity(*app, cfg);
  if (!identity) return Fail(identity.error());
  PlatformLink link = std::move(*identity);

  // The start-up line.
  app->log.Info("starting", {{"version", kVersion},
                             {"host", "foreground"},
                             {"pylar_id", link.pylar_id},
                             {"mc300_mode", cfg.MC300.Mode},
                             {"api", cfg.API.Listen},
                             {"spool", cfg.Platform.SpoolDir}});
  if (cfg.MC300.Mode == config::kModeMock) {
    app->log.Warn("MC300 is MOCKED - readings are synthetic, not from hardware");
  }
  warnOnOpenControlRoutes(app->log, cfg);

  // Store and first snapshot.
  app->store = core::NewStore(link.pylar_id);
  app->store->Update([&](core::Snapshot& s) {
    writeFirstSnapshot(s, cfg, started);
    if (app->carrierClient) s.Carrier = CarrierStateOf(app->carrierClient->SerialState());
  });

  // MC300 client. From here on a failed step closes it again.
  auto device = newMC300Client(app->log, cfg.MC300);
  if (!device) return Fail(device.error().Wrap("mc300"));
  app->device = std::move(*device);
  auto failed = [&app](const Error& err) {
    app->closeDevice();
    return Fail(err);
  };

  // Spool, in every configuration.
  if (auto st = startSpool(*app, link); !st) return failed(st.error());

  // Relay board and its poller; the aging relays come with the factory
  // modes.
  if (cfg.RelayBoard.Enabled && cfg.RelayBoard.Aging.Enabled) return failed(unbuilt("relay_board.aging"));
  if (auto st = startRelayBoard(*app, cfg); !st) return failed(st.error());

  // Camera poller.
  startCameraPoller(*app, cfg);

  // Watchdog runner.
  startWatchdog(*app, cfg);

  // Platform transport, when the link is up.
  if (auto st = startTransport(*app, link); !st) return failed(st.error());

  // NovaStar clients and their poller.
  if (auto st = startNovaStar(*app, cfg); !st) return failed(st.error());

  // Privileged client and remote operations: come with the platform link.
  if (cfg.Platform.RemoteOperations.Enabled) return failed(unbuilt("platform.remote_operations"));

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
  startHostPoller(*app, cfg, started);

  // Platform client, when there is a transport; remote configuration
  // comes with the remote operations.
  startPlatformClient(*app, link);

  // Manufacturing test: comes with the factory modes.
  if (cfg.ManufacturingTest.Enabled) return failed(unbuilt("manufacturing_test"));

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
  addWorkers(*app);
  return app;
}

Error unbuilt(std::string_view section) {
  return base::Errorf("{} is enabled, but this build of the agent cannot drive it yet", section);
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
