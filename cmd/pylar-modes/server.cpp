#include "cmd/pylar-modes/server.h"

#include "cmd/pylar-modes/api.h"
#include "internal/base/loopback.h"
#include "internal/httpserver/server.h"

namespace pylar::modes {
namespace {

void answer(httpserver::Response& res, const apiAnswer& a) {
  res.Status = a.Status;
  res.Body = a.Body;
  if (!a.ContentType.empty()) res.SetHeader("Content-Type", a.ContentType);
}

class httpAPIServer : public apiServer {
 public:
  explicit httpAPIServer(httpserver::Router router)
      : server_(std::move(router), limits()) {}

  base::Status Listen(const std::string& listen) {
    if (auto st = server_.Listen(listen); !st) {
      return base::Fail(base::Wrapf(st.error(), "listen tcp {}", listen));
    }
    return {};
  }

  base::Status Start() override {
    if (started_) return {};
    if (auto st = server_.Start(); !st) return st;
    started_ = true;
    return {};
  }

  base::Status Serve() override {
    if (auto st = Start(); !st) return st;
    // The server answers on its own threads and does not stop by itself.
    base::Context::Background().Wait();
    return {};
  }

  std::string Address() const override { return server_.Address(); }

 private:
  // Idle clients are closed after a few seconds and slow heads after ten,
  // and thousands of connections are held, so that slow clients cannot
  // hold the API; a test start may hold a handler for the agent's 2 s.
  static httpserver::Limits limits() {
    httpserver::Limits l;
    l.MaxBodyBytes = 64 * 1024;
    l.IdleTimeout = std::chrono::seconds(5);
    l.HeadTimeout = std::chrono::seconds(10);
    l.MaxConnections = 4096;
    l.NetworkThreads = 1;
    // Every route but GET /state may wait on the agent (up to its 2 s per
    // call): room for a dozen such requests at once beside the others.
    l.HandlerThreads = 16;
    return l;
  }

  httpserver::Server server_;
  bool started_ = false;
};

}  // namespace

base::Result<std::unique_ptr<apiServer>> newAPIServer(app& a, const std::string& listen) {
  httpserver::Router r;
  // Answered on the network threads: it only reads the mode and the
  // recorder's flag, so handlers waiting on a hanging agent cannot hold it.
  r.Handle(
      "GET", "/state",
      [&a](const httpserver::Request&, httpserver::Response& res) { answer(res, getState(a)); },
      httpserver::Runs::kQuick);
  r.Handle("POST", "/gesture", [&a](const httpserver::Request& req, httpserver::Response& res) {
    answer(res, postGesture(a, req.QueryValue("seconds")));
  });
  r.Handle("POST", "/mode/normal", [&a](const httpserver::Request&, httpserver::Response& res) {
    answer(res, postModeNormal(a));
  });
  r.Handle("POST", "/mode/aging", [&a](const httpserver::Request& req, httpserver::Response& res) {
    answer(res, postModeAging(a, req.QueryValue("mode")));
  });
  r.Handle("POST", "/mode/testing", [&a](const httpserver::Request&, httpserver::Response& res) {
    answer(res, postModeTesting(a));
  });
  auto server = std::make_unique<httpAPIServer>(std::move(r));
  if (auto st = server->Listen(listen); !st) return base::Fail(st.error());
  return std::unique_ptr<apiServer>(std::move(server));
}

bool isLoopbackListen(std::string_view listen) {
  std::string_view host = listen;
  if (const std::size_t colon = listen.rfind(':'); colon != std::string_view::npos) {
    host = listen.substr(0, colon);
  }
  return base::IsLoopbackHost(host);
}

}  // namespace pylar::modes
