// TLS to an "ssl" broker: the CA file, and the client's own OpenSSL
// context, which verifies the broker's certificate and host name against
// the system's trusted roots plus the CA file, with the callbacks that
// note why a handshake failed for the attempt's log line.
#pragma once

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace pylar::mqtttransport {

// What the context's callbacks saw of the handshake in progress. They run
// on the network thread, which clears it before each attempt.
struct HandshakeNotes {
  // The first verification error.
  std::string verify_error;
  // The socket error that stopped the handshake.
  std::optional<int> socket_errno;

  void Clear() {
    verify_error.clear();
    socket_errno.reset();
  }
};

// The CA file's text: "read MQTT CA: ..." when it cannot be read, "MQTT CA
// file contains no certificates" when it holds none.
base::Result<std::string> ReadCAFile(const std::string& path);

// Gives the library handle `mosq` a TLS context of ours for the broker at
// `host`, trusting the system's roots and the CA text, with callbacks that
// write to `notes` (which outlives the context): "connect to MQTT broker:
// TLS set-up failed" when it cannot. `ctx` holds the context from its
// making on, even when the library then refuses it; the caller frees it
// after the handle.
base::Status UseTLSContext(mosquitto* mosq, const std::string& host, const std::string& ca_pem,
                           HandshakeNotes* notes, SSL_CTX*& ctx);

}  // namespace pylar::mqtttransport
