// Delivery of message batches to the platform by HTTPS POST.
//
// A batch is delivered only on a durable acknowledgement: status 200 with a
// JSON object {"ok":true} in the first 512 bytes of the answer whose
// "device_id", when given, is this device's. Every other outcome is an
// error and leaves the batch in the spool.
//
// Secrets: the token travels only in the Authorization header of requests
// to the configured origin (scheme, host and port). Redirects (at most ten)
// are followed within that origin, plain http included, and elsewhere only
// to https, without the Authorization header; never from https down to
// http nor to another host over http. Error texts never contain the token
// or the password of the address.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/time_format.h"
#include "internal/platform/transport.h"

namespace pylar::platform {

inline constexpr std::size_t kMaxBatchMessages = 100;
inline constexpr std::size_t kMaxBatchBytes = 1 << 20;  // 1 MiB; a body of exactly this passes
inline constexpr std::size_t kMaxAnswerBytes = 512;

// How the HTTP exchange is made.
struct HTTPClient {
  // Limit of one whole exchange, redirects included.
  base::Duration Timeout = std::chrono::seconds(30);
  long MaxRedirects = 10;
  // The schemes a redirect to another origin may lead to, comma-separated
  // ("https" or "http,https"). Plain http is for tests against loopback only.
  std::string RedirectProtocols = "https";
  // Roots to trust besides the system's (a PEM file), for tests against a
  // loopback TLS fake; empty: the system's alone.
  std::string CAFile;
  // The clock of the envelope's sent_at; empty means the system clock.
  std::function<base::Time()> Now;
};

class HTTPTransport : public Transport {
 public:
  // Use NewHTTPTransport.
  HTTPTransport(std::string url, std::string device_id, std::string token, HTTPClient client);
  ~HTTPTransport() override;
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  std::string Name() const override { return "https"; }

  // Checks the batch (1 to 100 messages, each with this device's pylar id,
  // sequence numbers strictly increasing), then POSTs the envelope to URL.
  //
  // A batch whose body would exceed 1 MiB goes out in several requests, each
  // within the limit; when a later one fails the error is a
  // PartialDeliveryError naming the delivered messages. Messages that can
  // never be sent — another pylar id, or too large even alone — give a
  // RefusedError naming them, and nothing is sent.
  //
  // Safe to call from several threads; calls run one at a time.
  base::Status Send(const base::Context& ctx, const std::vector<Message>& messages) override;

  const std::string& URL() const { return url_; }
  const std::string& DeviceID() const { return device_id_; }
  const HTTPClient& Client() const { return client_; }

 private:
  base::Status Post(const base::Context& ctx, const std::string& body, std::size_t count);
  base::Status Deliver(const base::Context& ctx, const std::vector<Message>& messages,
                       const std::vector<std::string>& encoded);
  std::string Redact(std::string text) const;

  const std::string url_;
  const std::string device_id_;
  const std::string token_;
  const HTTPClient client_;
  friend base::Result<std::shared_ptr<HTTPTransport>> NewHTTPTransport(std::string, std::string,
                                                                       std::string, HTTPClient);
  struct Connections;  // the curl handle that keeps connections between calls
  std::mutex mu_;
  const std::unique_ptr<Connections> conns_;  // guarded by mu_
};

// Whether the device id and the token can go into the request headers (no
// CR, LF or NUL); every delivery fails otherwise: "invalid header field
// value for %q" with the header's name, never the value.
base::Status ValidateCredentials(std::string_view device_id, std::string_view token);

// A transport to `url` for `device_id`; `token` may be empty (no
// Authorization header then). The client limits each exchange to 30 s.
base::Result<std::shared_ptr<HTTPTransport>> NewHTTPTransport(std::string url,
                                                              std::string device_id,
                                                              std::string token,
                                                              HTTPClient client = {});

}  // namespace pylar::platform
