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

class Router {
 public:
  // Adds a route. The path is matched exactly against Request::Path (no
  // patterns, no trailing-slash rule). A second route for the same method
  // and path replaces the first.
  void Handle(std::string_view method, std::string_view path, Handler handler);

  // Answers `req` through its route or with 404 or 405.
  void Serve(const Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace pylar::httpserver
