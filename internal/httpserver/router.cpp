#include "internal/httpserver/router.h"

#include <algorithm>
#include <utility>

namespace pylar::httpserver {

void Router::Handle(std::string_view method, std::string_view path, Handler handler) {
  for (Route& r : routes_) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::string(method), std::string(path), std::move(handler)});
}

void Router::Serve(const Request& req, Response& res) const {
  const Route* get = nullptr;
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (r.path != req.Path) continue;
    if (r.method == req.Method) {
      r.handler(req, res);
      return;
    }
    if (r.method == "GET") get = &r;
    allowed.push_back(r.method);
  }
  if (allowed.empty()) {
    res.SetText(404, "404 page not found\n");
    return;
  }
  if (get != nullptr) {
    if (req.Method == "HEAD") {
      get->handler(req, res);
      return;
    }
    if (std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) allowed.push_back("HEAD");
  }
  std::sort(allowed.begin(), allowed.end());
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  res.SetHeader("Allow", std::move(allow));
  res.SetText(405, "Method Not Allowed\n");
}

}  // namespace pylar::httpserver
