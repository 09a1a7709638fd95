// The ceiling of the HTTP layer: a server built with the same library as the
// agent's API that answers every GET with a fixed body of a given size.
//   fixed_body_server PORT BODY_BYTES
#include <cstdio>
#include <cstdlib>
#include <string>

#include <httplib.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT BODY_BYTES\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  std::string body(static_cast<std::size_t>(std::atol(argv[2])), 'x');
  if (!body.empty()) body.back() = '\n';
  httplib::Server server;
  server.set_tcp_nodelay(true);  // as the agent's API does
  server.Get("/status", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  return server.listen("127.0.0.1", port) ? 0 : 1;
}
