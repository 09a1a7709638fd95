// The camera-reset function values that start-up hands to the loopback API
// and to the manufacturing test's camera preview. Both call the helper's
// camera_reset action with an operation id "<prefix>-<Unix time in ns>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_format.h"
#include "internal/privileged/client.h"

namespace pylar::privileged {

inline constexpr std::string_view kAPICameraResetPrefix = "aging-camera-reset";
inline constexpr std::string_view kPreviewCameraResetPrefix = "manufacturing-camera-reset";

// "<prefix>-<now as whole nanoseconds since 1970>".
std::string OperationID(std::string_view prefix, base::Time now);

// The API's camera reset: with the camera enabled a camera_reset of
// `device` (also when it is empty), otherwise the error "camera is disabled"
// without a request. `client` must not be null.
std::function<base::Status(const base::Context&)> APICameraReset(std::shared_ptr<const Client> client,
                                                                 bool camera_enabled,
                                                                 std::string device);

// The manufacturing camera preview's reset of the device it names.
// `client` must not be null.
std::function<base::Status(const base::Context&, const std::string&)> PreviewCameraReset(
    std::shared_ptr<const Client> client);

}  // namespace pylar::privileged
