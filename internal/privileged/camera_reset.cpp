/*
 * Turns a time into an operation id and wraps Client::ResetCamera into the two closures that
 * start-up hands out. Each closure reads the clock at every call, so every reset carries its own
 * id. The API closure fixes its device when it is built, while the preview closure takes the
 * device at each call.
 */
#include "internal/privileged/camera_reset.h"

#include <chrono>

#include <fmt/format.h>

namespace pylar::privileged {

// Counts whole nanoseconds since the clock's epoch. For example, prefix "x" at one second past the
// epoch gives "x-1000000000".
std::string OperationID(std::string_view prefix, base::Time now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  return fmt::format("{}-{}", prefix, ns.count());
}

std::function<base::Status(const base::Context&)> APICameraReset(std::shared_ptr<const Client> client,
                                                                 bool camera_enabled,
                                                                 std::string device) {
  // With the camera disabled, the closure does not capture the client, so every call fails without
  // sending a request.
  if (!camera_enabled) {
    return [](const base::Context&) -> base::Status {
      return base::Fail(base::Error::New("camera is disabled"));
    };
  }
  // The client and device move into the closure, so the closure keeps the client alive for as long
  // as it exists.
  return [client = std::move(client), device = std::move(device)](const base::Context& ctx) {
    return client->ResetCamera(
        ctx, OperationID(kAPICameraResetPrefix, std::chrono::system_clock::now()), device);
  };
}

std::function<base::Status(const base::Context&, const std::string&)> PreviewCameraReset(
    std::shared_ptr<const Client> client) {
  return [client = std::move(client)](const base::Context& ctx, const std::string& device) {
    return client->ResetCamera(
        ctx, OperationID(kPreviewCameraResetPrefix, std::chrono::system_clock::now()), device);
  };
}

}  // namespace pylar::privileged
