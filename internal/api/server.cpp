#include "internal/api/server.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/control_token.h"
#include "internal/api/request_body.h"
#include "internal/base/json.h"
#include "internal/httpserver/router.h"
#include "internal/manufacturingtest/manager.h"

namespace pylar::api {
namespace {

// The small answers are maps, written in sorted key order.
using Map = nlohmann::json;

using httpserver::Request;
using httpserver::Response;
using Handler = void (*)(const Server&, const Request&, Response&);

struct Route {
  std::string_view method;
  std::string_view path;
  Handler handle;
  httpserver::Runs runs = httpserver::Runs::kMayBlock;
};

base::Time Now(const Server& s) { return s.Now ? s.Now() : std::chrono::system_clock::now(); }
core::MonoTime MonoNow(const Server& s) { return s.MonoNow ? s.MonoNow() : core::MonoNow(); }

template <class J>
void WriteJSON(Response& res, int status, const J& value) {
  res.Status = status;
  res.Body = base::json::Indented(value);
  res.SetHeader("Content-Type", "application/json");
}

// A document already written as text, with its trailing newline.
void WriteJSONText(Response& res, int status, std::string text) {
  res.Status = status;
  res.Body = std::move(text);
  res.SetHeader("Content-Type", "application/json");
}

// A manufacturing test exists only when start-up hands one over.
bool HasManufacturingTest(const Server& s) { return s.ManufacturingTest != nullptr; }

// The token rule of the manufacturing routes. True when the request may go
// on; otherwise the refusal has been written.
bool PassManufacturingRule(const Server& s, const Request& req, Response& res) {
  if (!HasManufacturingTest(s)) {
    WriteJSON(res, 404, Map{{"error", "manufacturing test is disabled"}});
    return false;
  }
  if (s.ManufacturingToken.empty() ||
      ControlTokenMatches(req.Header(kControlTokenHeader),
                          s.ManufacturingToken)) {
    return true;
  }
  WriteJSON(res, 401, Map{{"error", "invalid control token"}});
  return false;
}

void Healthz(const Server& s, const Request&, Response& res) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Now(s) - s.Started);
  WriteJSON(
      res, 200,
      Map{{"ok", true}, {"uptime_sec", std::int64_t{uptime.count()}}, {"version", s.Version}});
}

void Status(const Server& s, const Request&, Response& res) {
  const core::Snapshot snap = s.Store->Snapshot();
  const base::Time now = Now(s);
  const core::MonoTime mono_now = MonoNow(s);
  std::optional<CarrierSerialState> carrier;
  if (s.CarrierSerial) carrier = s.CarrierSerial();
  WriteJSONText(res, 200, StatusText(snap, now, mono_now, carrier ? &*carrier : nullptr));
}

void ModulePresence(const Server& s, const Request&, Response& res) {
  if (s.RequestModulePresence && s.RequestModulePresence()) {
    WriteJSON(res, 202, Map{{"accepted", true}});
    return;
  }
  WriteJSON(res, 503,
            Map{{"accepted", false}, {"error", "module presence diagnostic is not configured"}});
}

void CameraReset(const Server& s, const Request& req, Response& res) {
  if (!PassManufacturingRule(s, req, res)) return;
  if (base::Status done = s.ResetCamera(req.Ctx); !done) {
    WriteJSON(res, 503, Map{{"accepted", false}, {"error", done.error().Message()}});
    return;
  }
  WriteJSON(res, 200, Map{{"accepted", true}});
}

// The aging rule: only the token counts, whether or not a manufacturing
// test exists. True when the request may go on.
bool PassAgingRule(const Server& s, const Request& req, Response& res) {
  if (s.ManufacturingToken.empty() || ControlTokenMatches(req.Header(kControlTokenHeader), s.ManufacturingToken)) {
    return true;
  }
  WriteJSON(res, 401, Map{{"error", "invalid control token"}});
  return false;
}

constexpr BodyMember kAgingBody[] = {{"door_open", BodyMember::Kind::kBool}};

void AgingRelayBoard(const Server& s, const Request& req, Response& res) {
  if (!PassAgingRule(s, req, res)) return;
  auto body = ReadStrictBody(req.Body, kAgingBody);
  if (!body) {
    WriteJSON(res, 400, Map{{"error", "invalid JSON body: " + body.error().Message()}});
    return;
  }
  const bool door_open = body->value("door_open", false);
  s.RenewAgingRelays(door_open);
  WriteJSON(res, 200, Map{{"accepted", true}, {"door_open", door_open}});
}

constexpr BodyMember kSerialBody[] = {{"serial", BodyMember::Kind::kString}};

void ManufacturingStatus(const Server& s, const Request&, Response& res) {
  WriteJSONText(res, 200, manufacturingtest::EncodeStatus(s.ManufacturingTest->Status()));
}

void ManufacturingStart(const Server& s, const Request& req, Response& res) {
  if (!PassManufacturingRule(s, req, res)) return;
  // The run outlives the request.
  auto started = s.ManufacturingTest->Start(base::Context::Background());
  if (!started) {
    WriteJSON(res, 409, Map{{"error", started.error().Message()}});
    return;
  }
  WriteJSONText(res, 202, manufacturingtest::EncodeStatus(*started));
}

void ManufacturingCancel(const Server& s, const Request& req, Response& res) {
  if (!PassManufacturingRule(s, req, res)) return;
  if (auto done = s.ManufacturingTest->Cancel(); !done) {
    WriteJSON(res, 409, Map{{"error", done.error().Message()}});
    return;
  }
  WriteJSON(res, 202, Map{{"accepted", true}});
}

void ManufacturingSerial(const Server& s, const Request& req, Response& res) {
  if (!PassManufacturingRule(s, req, res)) return;
  auto body = ReadStrictBody(req.Body, kSerialBody);
  if (!body) {
    WriteJSON(res, 400, Map{{"error", "invalid JSON body: " + body.error().Message()}});
    return;
  }
  const std::string serial = body->value("serial", std::string());
  if (auto done = s.ManufacturingTest->AssignSerial(req.Ctx, serial); !done) {
    WriteJSON(res, 409, Map{{"error", done.error().Message()}});
    return;
  }
  WriteJSON(res, 200, Map{{"serial", serial}, {"verified", true}});
}

// The route table; a route whose collaborator is not set is left out, so
// the router answers 404 for it.
std::vector<Route> Routes(const Server& s) {
  std::vector<Route> routes = {
      // A snapshot copy and the carrier's remembered serial (whose lock a
      // serial write holds for a few milliseconds): quick enough for the
      // network threads, and the two routes asked most often.
      {"GET", "/healthz", &Healthz, httpserver::Runs::kQuick},
      {"GET", "/status", &Status, httpserver::Runs::kQuick},
      {"POST", "/diagnostics/novastar/module-presence", &ModulePresence},
  };
  if (s.ResetCamera) routes.push_back({"POST", "/diagnostics/camera/reset", &CameraReset});
  if (s.RenewAgingRelays) routes.push_back({"POST", "/aging/relay-board", &AgingRelayBoard});
  if (s.ManufacturingTest) {
    routes.push_back({"GET", "/manufacturing-test", &ManufacturingStatus});
    routes.push_back({"POST", "/manufacturing-test/start", &ManufacturingStart});
    routes.push_back({"POST", "/manufacturing-test/cancel", &ManufacturingCancel});
    routes.push_back({"POST", "/manufacturing-test/serial", &ManufacturingSerial});
  }
  return routes;
}

// At most one reset at a time: a helper that never answers then holds one
// handler thread for its time-out, not all of them, and the lease renewals
// and the test's status keep being answered.
std::function<base::Status(const base::Context&)> OneResetAtATime(
    std::function<base::Status(const base::Context&)> reset) {
  auto busy = std::make_shared<std::atomic<bool>>(false);
  return [busy, reset = std::move(reset)](const base::Context& ctx) -> base::Status {
    if (busy->exchange(true)) return base::Fail(base::Error::New("camera reset already in progress"));
    struct Release {
      std::atomic<bool>& busy;
      ~Release() { busy = false; }
    } release{*busy};
    return reset(ctx);
  };
}

}  // namespace

void Server::Register(httpserver::Router& router) const {
  auto copy = std::make_shared<Server>(*this);
  if (copy->ResetCamera) copy->ResetCamera = OneResetAtATime(std::move(copy->ResetCamera));
  std::shared_ptr<const Server> self = std::move(copy);
  for (const Route& r : Routes(*self)) {
    router.Handle(
        r.method, r.path,
        [self, handle = r.handle](const Request& req, Response& res) { handle(*self, req, res); },
        r.runs);
  }
}

}  // namespace pylar::api
