#include "cmd/pylar-agent/app.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

#include "cmd/pylar-agent/aging_relays.h"
#include "cmd/pylar-agent/carrier_publisher.h"
#include "cmd/pylar-agent/mc300_link.h"
#include "cmd/pylar-agent/startup_devices.h"
#include "cmd/pylar-agent/startup_factory.h"
#include "cmd/pylar-agent/startup_platform.h"
#include "cmd/pylar-agent/startup_remoteops.h"
#include "internal/api/server.h"
#include "internal/httpserver/server.h"
#include "internal/base/quote.h"
#include "internal/base/thread.h"
#include "internal/base/wait_group.h"
#include "internal/carrier/watchdog_runner.h"
#include "internal/config/config.h"
#include "internal/core/mc300_poller.h"
#include "internal/core/novastar_poller.h"
#include "internal/core/pollers.h"
#include "internal/core/store.h"
#include "internal/manufacturingtest/manager.h"
#include "internal/mc300/mock.h"
#include "internal/mqtttransport/client.h"
#include "internal/novastar/client.h"
#include "internal/platform/client.h"
#include "internal/remoteops/runner.h"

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
  add("aging relays", app.agingRelays);
  add("camera poller", app.cameraPoller);
  add("remote operations", app.remoteRunner);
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

  // Relay board and its poller, and the aging relays.
  if (auto st = startRelayBoard(*app, cfg); !st) return failed(st.error());
  startAgingRelays(*app, cfg);

  // Camera poller.
  startCameraPoller(*app, cfg);

  // Watchdog runner.
  startWatchdog(*app, cfg);

  // Platform transport, when the link is up.
  if (auto st = startTransport(*app, link); !st) return failed(st.error());

  // NovaStar clients and their poller.
  if (auto st = startNovaStar(*app, cfg); !st) return failed(st.error());

  // Privileged client, always.
  startPrivilegedClient(*app);

  // Remote-operations runner, when the link is up and remote operations
  // are enabled.
  if (auto st = startRemoteRunner(*app, link); !st) return failed(st.error());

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

  // Platform client, when there is a transport.
  startPlatformClient(*app, link);

  // Remote configuration, with the runner.
  startRemoteConfiguration(*app, cfg);

  // Manufacturing test.
  if (auto st = startManufacturingTest(*app, cfg); !st) return failed(st.error());

  // API.
  auto api = std::make_shared<api::Server>();
  api->Store = app->store;
  api->Log = app->log.Component("api");
  api->Version = kVersion;
  api->Started = started;
  api->ManufacturingToken = cfg.ManufacturingTest.ControlToken;
  api->RenewAgingRelays = agingLeaseRenewal(*app);
  api->ManufacturingTest = app->manufacturing;
  if (app->novastarPoller) {
    api->RequestModulePresence = [p = app->novastarPoller] { return p->RequestModulePresence(); };
  }
  api->ResetCamera = apiCameraReset(*app, cfg);
  // Without a carrier board the serial is unknown and nothing failed.
  api->CarrierSerial = [carrier = app->carrierClient] {
    if (!carrier) return api::CarrierSerialState{};
    auto st = carrier->SerialState();
    return api::CarrierSerialState{.Serial = st.Serial, .Known = st.Known, .Error = st.Error};
  };
  httpserver::Router router;
  api->Register(router);
  app->server = std::make_unique<httpserver::Server>(
      std::move(router), httpserver::Limits{.IdleTimeout = std::chrono::seconds(5),
                                            .HeadTimeout = std::chrono::seconds(10),
                                            .MaxConnections = 4096});
  app->api = api;
  app->listen = cfg.API.Listen;

  // The run loop's workers, in their start order.
  addWorkers(*app);
  return app;
}

base::Status application::Run(const base::Context& ctx) {
  // Listen first: nothing starts when the address cannot be had.
  if (auto bound = server->Listen(listen); !bound) {
    return Fail(bound.error().Wrap("api listen " + listen));
  }

  // The workers' context.
  auto [worker_ctx, cancel_workers] = base::WithCancel(ctx);

  // What the tasks share with this function lives on the heap: tasks that
  // a timed-out shutdown leaves behind may outlive this call.
  struct RunState {
    base::WaitGroup wg;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> api_error;     // the API server could not start
    std::optional<Error> worker_error;  // the first worker ended by an exception
  };
  auto state = std::make_shared<RunState>();
  auto& st = *state;

  // One task per worker, in order. A task the system refuses ends the
  // run before the API serves; the tasks already started are stopped.
  // An exception that escapes a worker (a std::bad_alloc while it holds a
  // large capture) is logged with the worker's name and ends the run with
  // that error, as a failure of the API does.
  std::vector<std::thread> threads;
  for (const auto& w : workers) {
    st.wg.Add();
    auto t = base::StartThread([state, run = w.run, name = w.name, c = worker_ctx, log = log] {
      std::optional<std::string> escaped;
      try {
        run(c);
      } catch (const std::exception& e) {
        escaped = e.what();
      } catch (...) {
        escaped = "unknown exception";
      }
      if (escaped) {
        log.Error("worker ended by an exception", {{"worker", name}, {"err", *escaped}});
        {
          std::lock_guard lock(state->mu);
          if (!state->worker_error) state->worker_error = Error::New("worker " + name + ": " + *escaped);
        }
        state->cv.notify_all();
      }
      state->wg.Done();
    });
    if (!t) {
      st.wg.Done();
      cancel_workers();
      const bool finished = st.wg.WaitFor(limits.workers);
      for (auto& started : threads) {
        if (finished) {
          started.join();
        } else {
          started.detach();
        }
      }
      return Fail(t.error().Wrap("start " + w.name));
    }
    threads.push_back(std::move(*t));
  }

  // The API serves on its own threads from here until its shutdown. The
  // line comes once they run: a start the system refuses ends the run
  // without ever having said that the API listens.
  if (auto started = server->Start(); !started) {
    std::lock_guard lock(st.mu);
    st.api_error = started.error();
  } else {
    log.Info("api listening", {{"addr", server->Address()}});
  }

  // Wait for the end.
  base::DoneHook hook = ctx.OnDone([&st] {
    std::lock_guard lock(st.mu);
    st.cv.notify_all();
  });
  std::optional<Error> result;
  {
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&] { return ctx.Done() || st.api_error || st.worker_error; });
    if (st.api_error) {
      result = st.api_error->Wrap("api");
    } else if (st.worker_error) {
      result = st.worker_error;
    }
  }
  hook.Reset();
  if (!result) log.Info("shutting down");

  // Stop the workers.
  cancel_workers();

  // Stop the API server within its limit.
  if (auto stopped = server->Shutdown(limits.api); !stopped) {
    log.Warn("api shutdown", {{"err", stopped.error()}});
    if (!result) result = stopped.error().Wrap("api shutdown");
  }

  // A factory-test run drives the device handles too: now that no request
  // can start another, it is cancelled and waited for with the workers, so
  // that it restores the outputs and ends before the handles close.
  const auto workers_deadline = std::chrono::steady_clock::now() + limits.workers;
  bool run_ended = !manufacturing || manufacturing->Shutdown(limits.workers);

  // Wait for every task; close the device handles under stuck
  // workers and give them a little longer.
  bool finished = st.wg.WaitFor(
      std::max(base::Duration::zero(), workers_deadline - std::chrono::steady_clock::now()));
  if (!finished || !run_ended) {
    (void)Close();
    finished = st.wg.WaitFor(limits.after_close);
    if (!run_ended) run_ended = manufacturing->Shutdown(limits.after_close);
  }
  if (!finished || !run_ended) {
    // The stuck tasks are left behind; the process ends right after this.
    for (auto& t : threads) t.detach();
    return Fail(Error::New("shutdown timed out waiting for workers"));
  }
  for (auto& t : threads) t.join();
  if (!result) {
    // A worker that threw while it was stopping.
    std::lock_guard lock(st.mu);
    result = st.worker_error;
  }
  if (result) return Fail(*result);
  return {};
}

void application::closeDevice() {
  if (device) (void)device->Close();
}

base::Status application::Close() {
  std::call_once(closeOnce, [this] {
    // The MQTT client first; how its disconnect went is not kept.
    if (mqttClient) mqttClient->Close();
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
  // stays blocked too: its default action would end the agent, and it means
  // nothing to it. The watcher's own wake-up at the end is an eventfd that
  // no other process can reach.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  const int sig_fd = ::signalfd(-1, &interrupts, SFD_CLOEXEC);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (sig_fd < 0 || wake_fd < 0) {
    const int err = errno;
    if (sig_fd >= 0) ::close(sig_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    return Fail(base::FromErrno(err, "signal watcher"));
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto watcher = base::StartThread([sig_fd, wake_fd, cancel = cancel] {
    // Every SIGINT or SIGTERM cancels; after the first it changes nothing
    // until the run has ended.
    for (;;) {
      pollfd fds[2] = {{sig_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      signalfd_siginfo info{};
      if (fds[0].revents != 0 && ::read(sig_fd, &info, sizeof info) == sizeof info) cancel();
    }
  });
  if (!watcher) {
    // The signals stay blocked here too: one already waiting would end the
    // agent by its default action before its line is written.
    ::close(sig_fd);
    ::close(wake_fd);
    return Fail(watcher.error().Wrap("signal watcher"));
  }

  auto result = runApplication(ctx, config_path, std::make_shared<base::FdLogWriter>(1));

  const std::uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
  watcher->join();
  ::close(sig_fd);
  ::close(wake_fd);
  // The signals stay blocked until the agent leaves: one that came after the
  // watcher ended would otherwise end it by its default action, not its status.
  return result;
}

}  // namespace pylar::agent
