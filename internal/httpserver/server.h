// The HTTP/1.1 server both programs serve their loopback APIs with.
//
// Connections are handled by a few network threads that never block on a
// client: a client that sends slowly, or not at all, holds only its socket
// (and at most a little above MaxHeaderBytes of memory), never a thread.
// Handlers run on a separate pool of handler threads, except those of
// routes added as Runs::kQuick and the router's own 404 and 405, which run
// on the network thread (see router.h).
//
// Every request goes through these limits before any handler sees it; the
// refusals are plain text and close the connection:
//   - a Host header that names no address of this machine's loopback
//     server (local_names.h; a DNS-rebinding page): 421 "Misdirected
//     Request\n"; a request without Host passes;
//   - a method other than GET and HEAD with an Origin header of a page that
//     is not served from this machine's loopback: 403 "Forbidden\n";
//   - request line and header fields above MaxHeaderBytes in all: 431
//     "Request Header Fields Too Large\n";
//   - a body with a Content-Encoding other than identity: 415
//     "Unsupported Media Type\n", without reading or decoding the body;
//   - a body above MaxBodyBytes: 413 "Request Entity Too Large\n"; with a
//     Content-Length before a byte of it is read; a chunked body is read to
//     its end, dropped as it arrives once past the limit (never kept), and
//     then refused; after 256 MiB past the limit the connection is closed
//     without an answer;
//   - a request head (request line and header fields) not whole within
//     HeadTimeout of its first byte: the connection is closed without an
//     answer.
// After a refusal the server reads and drops what the client still sends,
// up to 256 MiB or LingerTimeout, before it closes the connection: a
// client that writes its whole request before it reads gets the answer,
// not a reset.
// Range headers are not looked at: every answer is whole.
//
// Lifecycle: construct, Listen, Start, then Shutdown (the destructor shuts
// down with a zero wait if that was not done). Listen, Start and Shutdown
// are called from one thread; Port and Address from any once Listen
// succeeded.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/httpserver/router.h"

namespace pylar::httpserver {

struct Limits {
  std::size_t MaxBodyBytes = 64 * 1024;
  std::size_t MaxHeaderBytes = 64 * 1024;
  // A connection on which nothing arrives or leaves for this long is
  // closed, idle keep-alive connections and half-sent requests alike.
  // Whole seconds; at least 1 s.
  base::Duration IdleTimeout = std::chrono::seconds(5);
  // The time a request head may take from its first byte to its end (on
  // a keep-alive connection, from the first byte after the last answer).
  // Watched every twentieth of it, 10 ms to 250 ms, so the close comes up
  // to two such steps late.
  base::Duration HeadTimeout = std::chrono::seconds(10);
  // The time a refused client may go on sending before its connection is
  // closed.
  base::Duration LingerTimeout = std::chrono::seconds(10);
  // Connections held at once, at most. Start lowers it to fit under the
  // open-file limit, leaving the rest of the program its descriptors. Near
  // the cap each new connection closes the one that has waited longest for
  // a request head (those that sent nothing of one first), so new clients
  // are still answered; a request being read or handled is never closed.
  unsigned MaxConnections = 4096;
  // Threads that read requests and write answers.
  unsigned NetworkThreads = 2;
  // Threads that run handlers: the number of handlers that can block at
  // once before further requests wait for one of them.
  unsigned HandlerThreads = 4;
};

class Server {
 public:
  explicit Server(Router router, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address`, "host:port" (an IPv6 host in brackets,
  // port 0 picks a free port). Errors: "invalid address", "lookup HOST:
  // ...", "bind: <errno text>", "listen: <errno text>". Nothing is answered
  // before Start.
  base::Status Listen(std::string_view address);
  // The bound port and "host:port" with it (IPv6 hosts in brackets).
  // REQUIRES: Listen succeeded.
  int Port() const;
  std::string Address() const;

  // Starts answering on the server's own threads and returns at once.
  // Raises the process's soft open-file limit to its hard limit. Errors:
  // "start HTTP server: start thread: <errno text>" and the like when the
  // system refuses a thread; nothing is left running then. REQUIRES:
  // Listen succeeded.
  base::Status Start();

  // Stops accepting, waits up to `limit` for the requests in progress
  // (those whose head has come: their bodies are read, their handlers run
  // and their answers sent, with "Connection: close"), then closes every
  // connection. A request whose head comes later gets 503, and so does one
  // whose body is still arriving when the limit runs out. Returns
  // DeadlineExceeded when handlers were still running: their request
  // contexts are ended, their clients get 503 "Service Unavailable\n", and
  // the handlers are left to finish on their own. Later calls do nothing.
  base::Status Shutdown(base::Duration limit);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  int fd_ = -1;
  int port_ = 0;
  std::string address_;
  bool shut_ = false;
};

}  // namespace pylar::httpserver
