// Routes requests by method and exact path, with the answers for what no
// route covers:
//   - a path that no route has: 404 "404 page not found\n";
//   - a path that has routes, asked with another method: 405
//     "Method Not Allowed\n" with an Allow header listing the path's
//     methods in alphabetical order, separated by ", ".
// Both in text/plain; charset=utf-8. A GET route also answers HEAD (and
// HEAD is then listed in Allow), unless the path has a HEAD route of its own.
//
// Thread-safety: Handle is called while the router is being built, before
// it is handed to a Server; Serve may then be called from many threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/request.h"

namespace pylar::httpserver {

// Where a route's handler runs.
enum class Runs {
  // On one of the server's handler threads: the handler may wait (on a
  // device, a peer, a file) without holding up other connections.
  kMayBlock,
  // On the network thread that read the request, saving two thread
  // hand-offs per request: only for handlers that never wait for long (a
  // snapshot copy, a short lock). While one runs, the other connections of
  // that network thread wait.
  kQuick,
};

class Router {
 public:
  // Adds a route. The path is matched exactly against Request::Path (no
  // patterns, no trailing-slash rule). A second route for the same method
  // and path replaces the first.
  void Handle(std::string_view method, std::string_view path, Handler handler,
              Runs runs = Runs::kMayBlock);

  // Answers `req` through its route or with 404 or 405.
  void Serve(const Request& req, Response& res) const;

  // True when Serve would answer `req` without waiting: through a kQuick
  // route, or with the router's own 404 or 405.
  bool Quick(const Request& req) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
    Runs runs;
  };
  const Route* Find(const Request& req, bool& path_known) const;
  std::vector<Route> routes_;
};

}  // namespace pylar::httpserver
