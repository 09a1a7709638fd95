// The ceiling of the HTTP layer: a server built with the same server layer
// as the agent's API that answers GET /status with a fixed body of a given
// size.
//   fixed_body_server PORT BODY_BYTES
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/httpserver/server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT BODY_BYTES\n", argv[0]);
    return 2;
  }
  std::string body(static_cast<std::size_t>(std::atol(argv[2])), 'x');
  if (!body.empty()) body.back() = '\n';
  pylar::httpserver::Router router;
  router.Handle("GET", "/status", [&](const pylar::httpserver::Request&, pylar::httpserver::Response& res) {
    res.Body = body;
    res.SetHeader("Content-Type", "application/json");
  }, pylar::httpserver::Runs::kQuick);  // as the agent's GET /status
  pylar::httpserver::Server server(std::move(router));
  if (!server.Listen(std::string("127.0.0.1:") + argv[1]) || !server.Start()) return 1;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
