#include "internal/api/server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/control_token.h"
#include "internal/base/json.h"

namespace pylar::api {
namespace {

// The small answers are maps, written in sorted key order.
using Map = nlohmann::json;

using Handler = void (*)(const Server&, const httplib::Request&, httplib::Response&);

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handle;
};

// Every method a route may be asked with; HEAD goes to the GET handlers.
constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};

base::Time Now(const Server& s) { return s.Now ? s.Now() : std::chrono::system_clock::now(); }

template <class J>
void WriteJSON(httplib::Response& res, int status, const J& value) {
  res.status = status;
  res.set_content(base::json::Indented(value), "application/json");
}

// A document already written as text, with its trailing newline. The body
// is moved in, where set_content would copy it.
void WriteJSONText(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.body = std::move(text);
  res.set_header("Content-Type", "application/json");
}

void WritePlain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

// A manufacturing test exists only when start-up hands one over, and
// nothing hands one over yet.
bool HasManufacturingTest(const Server&) { return false; }

// The token rule of the manufacturing routes. True when the request may go
// on; otherwise the refusal has been written.
bool PassManufacturingRule(const Server& s, const httplib::Request& req, httplib::Response& res) {
  if (!HasManufacturingTest(s)) {
    WriteJSON(res, 404, Map{{"error", "manufacturing test is disabled"}});
    return false;
  }
  if (s.ManufacturingToken.empty() ||
      ControlTokenMatches(req.get_header_value(std::string(kControlTokenHeader)),
                          s.ManufacturingToken)) {
    return true;
  }
  WriteJSON(res, 401, Map{{"error", "invalid control token"}});
  return false;
}

void Healthz(const Server& s, const httplib::Request&, httplib::Response& res) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Now(s) - s.Started);
  WriteJSON(
      res, 200,
      Map{{"ok", true}, {"uptime_sec", std::int64_t{uptime.count()}}, {"version", s.Version}});
}

void Status(const Server& s, const httplib::Request&, httplib::Response& res) {
  const core::Snapshot snap = s.Store->Snapshot();
  const base::Time now = Now(s);
  std::optional<CarrierSerialState> carrier;
  if (s.CarrierSerial) carrier = s.CarrierSerial();
  WriteJSONText(res, 200, StatusText(snap, now, carrier ? &*carrier : nullptr));
}

void ModulePresence(const Server& s, const httplib::Request&, httplib::Response& res) {
  if (s.RequestModulePresence && s.RequestModulePresence()) {
    WriteJSON(res, 202, Map{{"accepted", true}});
    return;
  }
  WriteJSON(res, 503,
            Map{{"accepted", false}, {"error", "module presence diagnostic is not configured"}});
}

void CameraReset(const Server& s, const httplib::Request& req, httplib::Response& res) {
  if (!PassManufacturingRule(s, req, res)) return;
  // httplib gives no notice of a client that went away, so the reset runs
  // to its end.
  if (base::Status done = s.ResetCamera(base::Context::Background()); !done) {
    WriteJSON(res, 503, Map{{"accepted", false}, {"error", done.error().Message()}});
    return;
  }
  WriteJSON(res, 200, Map{{"accepted", true}});
}

// The route table; a route whose collaborator is not set is left out, so
// the router answers 404 for it.
std::vector<Route> Routes(const Server& s) {
  std::vector<Route> routes = {
      {"GET", "/healthz", &Healthz},
      {"GET", "/status", &Status},
      {"POST", "/diagnostics/novastar/module-presence", &ModulePresence},
  };
  if (s.ResetCamera) routes.push_back({"POST", "/diagnostics/camera/reset", &CameraReset});
  return routes;
}

// httplib matches paths as regular expressions; ours are exact.
std::string ExactPattern(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

void Add(httplib::Server& http, std::string_view method, const std::string& pattern,
         httplib::Server::Handler handler) {
  if (method == "GET") {
    http.Get(pattern, std::move(handler));
  } else if (method == "POST") {
    http.Post(pattern, std::move(handler));
  } else if (method == "PUT") {
    http.Put(pattern, std::move(handler));
  } else if (method == "DELETE") {
    http.Delete(pattern, std::move(handler));
  } else if (method == "PATCH") {
    http.Patch(pattern, std::move(handler));
  } else if (method == "OPTIONS") {
    http.Options(pattern, std::move(handler));
  }
}

}  // namespace

void Server::Register(httplib::Server& http) const {
  auto self = std::make_shared<const Server>(*this);
  const std::vector<Route> routes = Routes(*self);

  std::vector<std::string_view> paths;
  for (const Route& r : routes) {
    if (std::find(paths.begin(), paths.end(), r.path) == paths.end()) paths.push_back(r.path);
  }
  for (std::string_view path : paths) {
    std::vector<std::string> allowed;
    for (const Route& r : routes) {
      if (r.path != path) continue;
      allowed.emplace_back(r.method);
      if (r.method == "GET") allowed.emplace_back("HEAD");
    }
    std::sort(allowed.begin(), allowed.end());
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;

    const std::string pattern = ExactPattern(path);
    for (std::string_view method : kMethods) {
      const auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
        return r.path == path && r.method == method;
      });
      if (route != routes.end()) {
        Add(http, method, pattern,
            [self, handle = route->handle](const httplib::Request& req, httplib::Response& res) {
              handle(*self, req, res);
            });
      } else {
        Add(http, method, pattern, [allow](const httplib::Request&, httplib::Response& res) {
          res.set_header("Allow", allow);
          WritePlain(res, 405, "Method Not Allowed\n");
        });
      }
    }
  }

  // httplib calls this for every answer of 400 and above; only its own
  // bodiless 404 for a path nobody registered gets a text here.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.status != 404 || !res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        WritePlain(res, 404, "404 page not found\n");
        return httplib::Server::HandlerResponse::Handled;
      }));
}

}  // namespace pylar::api
