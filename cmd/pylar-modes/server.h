// The service's HTTP server: the five routes over the handlers of api.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/pylar-modes/app.h"
#include "internal/base/error.h"

namespace pylar::modes {

class apiServer {
 public:
  virtual ~apiServer() = default;
  // Starts answering on the bound address.
  virtual base::Status Start() = 0;
  // Serves until the server fails; returns why. Starts it if need be.
  virtual base::Status Serve() = 0;
  // The bound address, "host:port".
  virtual std::string Address() const = 0;
};

// Binds `listen` ("host:port") and registers the routes on `a`.
base::Result<std::unique_ptr<apiServer>> newAPIServer(app& a, const std::string& listen);

// The host of "host:port" is 127.0.0.0/8, ::1 or localhost.
bool isLoopbackListen(std::string_view listen);

}  // namespace pylar::modes
