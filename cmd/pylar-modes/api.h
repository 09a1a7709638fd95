// The service's own HTTP API: the mode, gestures and direct mode requests.
//
// The handlers are plain functions of the service state and the request's
// query, so that the routes stay a thin layer over them. They run on the
// HTTP server's threads, many at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/pylar-modes/app.h"

namespace pylar::modes {

struct apiAnswer {
  int Status = 204;
  std::string Body;
  std::string ContentType;
};

// GET /state: one line of compact JSON.
apiAnswer getState(app& a);
// POST /gesture?seconds=: the press-duration gestures.
apiAnswer postGesture(app& a, const std::optional<std::string>& seconds);
apiAnswer postModeNormal(app& a);
// POST /mode/aging?mode=: 1, 2 or 3; anything else means 1.
apiAnswer postModeAging(app& a, const std::optional<std::string>& mode);
apiAnswer postModeTesting(app& a);

}  // namespace pylar::modes
