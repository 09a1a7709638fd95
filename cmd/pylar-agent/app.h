// The assembled agent: every configured component, the store, the device
// handles and the HTTP server. Built once by newApplication, run by Run,
// its device handles released once by Close.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"

namespace pylar::httpserver {
class Server;
}

namespace pylar::core {
class Store;
struct Poller;
struct HostPoller;
struct CameraPoller;
struct RelayBoardPoller;
class NovaStarPoller;
}  // namespace pylar::core

namespace pylar::novastar {
class Client;
}

namespace pylar::relayboard {
class Client;
}

namespace pylar::platform {
class Spool;
class Client;
}  // namespace pylar::platform

namespace pylar::mqtttransport {
class Client;
}

namespace pylar::privileged {
class Client;
}

namespace pylar::remoteops {
class Runner;
}

namespace pylar::api {
struct Server;
}

namespace pylar::mc300 {
class Client;
}

namespace pylar::manufacturingtest {
class Manager;
}

namespace pylar::carrier {
class Client;
class WatchdogRunner;
}  // namespace pylar::carrier

namespace pylar::agent {

class agingRelayController;

inline constexpr const char* kVersion = "20260914-v1";

// A component that works until its context ends.
struct Worker {
  std::string name;
  std::function<void(const base::Context&)> run;
};

// The limits of the shutdown; tests shorten them.
struct ShutdownLimits {
  base::Duration api = std::chrono::seconds(5);
  base::Duration workers = std::chrono::seconds(10);
  base::Duration after_close = std::chrono::seconds(2);
};

struct application {
  application();
  ~application();
  application(const application&) = delete;
  application& operator=(const application&) = delete;

  base::Logger log;
  std::shared_ptr<core::Poller> poller;
  std::shared_ptr<core::HostPoller> hostPoller;
  std::shared_ptr<core::CameraPoller> cameraPoller;
  std::shared_ptr<core::NovaStarPoller> novastarPoller;
  std::shared_ptr<core::RelayBoardPoller> relayPoller;
  std::shared_ptr<agingRelayController> agingRelays;  // with the relay board's aging section
  std::shared_ptr<platform::Client> platformClient;
  std::shared_ptr<remoteops::Runner> remoteRunner;  // with the link up and remote operations on
  std::shared_ptr<privileged::Client> privilegedClient;
  std::shared_ptr<mqtttransport::Client> mqttClient;  // also the transport, with "mqtt"
  std::shared_ptr<platform::Spool> spool;
  std::shared_ptr<api::Server> api;
  std::unique_ptr<httpserver::Server> server;
  std::string listen;  // api.listen
  std::shared_ptr<mc300::Client> device;
  std::shared_ptr<core::Store> store;
  std::shared_ptr<carrier::Client> carrierClient;
  std::shared_ptr<carrier::WatchdogRunner> watchdog;
  std::shared_ptr<relayboard::Client> relayClient;
  std::vector<std::shared_ptr<novastar::Client>> novaClients;  // in configuration order
  std::map<std::string, std::shared_ptr<novastar::Client>> novaClientsByID;
  // With manufacturing_test.enabled. Its run task is no worker, but the
  // shutdown cancels it and waits for it with the workers, before it closes
  // the device handles the run drives.
  std::shared_ptr<manufacturingtest::Manager> manufacturing;

  // The run loop's workers in their start order; built from the fields
  // above by newApplication, extended by tests.
  std::vector<Worker> workers;
  ShutdownLimits limits;

  // Run's steps, in order. Returns only after the shutdown.
  base::Status Run(const base::Context& ctx);
  // Closes the device handles once; later calls return the first result.
  base::Status Close();
  // Closes the MC300 client when start-up fails after opening it.
  void closeDevice();

 private:
  std::once_flag closeOnce;
  std::optional<base::Error> closeErr;
};

// Loads the configuration at `config_path` and builds the agent; log
// records go to `log_output`.
base::Result<std::unique_ptr<application>> newApplication(
    const std::string& config_path, std::shared_ptr<base::LogWriter> log_output);

// Builds and runs the agent until `ctx` ends, then closes it.
base::Status runApplication(const base::Context& ctx, const std::string& config_path,
                            std::shared_ptr<base::LogWriter> log_output);

// Runs the agent in the foreground until SIGINT or SIGTERM.
base::Status runForeground(const std::string& config_path);

}  // namespace pylar::agent
