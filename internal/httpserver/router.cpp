/*
 * Keeps an ordered list of method and path routes and dispatches a request to one of them. Find
 * serves both Quick and Serve, and when no route answers, Serve writes a 404 or a 405 with an
 * Allow list.
 */
#include "internal/httpserver/router.h"

#include <algorithm>
#include <utility>

namespace pylar::httpserver {

void Router::Handle(std::string_view method, std::string_view path, Handler handler, Runs runs) {
  for (Route& r : routes_) {
    // Registering the same method and path again replaces the handler and keeps the route's place.
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      r.runs = runs;
      return;
    }
  }
  routes_.push_back({std::string(method), std::string(path), std::move(handler), runs});
}

// The route that answers `req` (a GET route for HEAD); nullptr when none
// does, with `path_known` telling 405 from 404.
const Router::Route* Router::Find(const Request& req, bool& path_known) const {
  path_known = false;
  const Route* get = nullptr;
  for (const Route& r : routes_) {
    if (r.path != req.Path) continue;
    path_known = true;
    // An exact method match wins even over a GET route listed earlier.
    if (r.method == req.Method) return &r;
    if (r.method == "GET") get = &r;
  }
  // A HEAD request falls back to the GET route for the same path.
  return req.Method == "HEAD" ? get : nullptr;
}

bool Router::Quick(const Request& req) const {
  bool path_known = false;
  const Route* r = Find(req, path_known);
  // No route counts as quick, since Serve then only writes a 404 or 405 text.
  return r == nullptr || r->runs == Runs::kQuick;
}

void Router::Serve(const Request& req, Response& res) const {
  bool path_known = false;
  if (const Route* r = Find(req, path_known)) {
    r->handler(req, res);
    return;
  }
  if (!path_known) {
    res.SetText(404, "404 page not found\n");
    return;
  }
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (r.path != req.Path) continue;
    allowed.push_back(r.method);
    // With GET and POST routes on one path, the header reads "GET, HEAD, POST".
    if (r.method == "GET") allowed.emplace_back("HEAD");
  }
  std::sort(allowed.begin(), allowed.end());
  // Sorting before deduplicating collapses a HEAD that comes both from a GET route and from an
  // explicit HEAD route.
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  res.SetHeader("Allow", std::move(allow));
  res.SetText(405, "Method Not Allowed\n");
}

}  // namespace pylar::httpserver
