// TLS to an "ssl" broker: the CA file, and the client's own OpenSSL
// context, which verifies the broker's certificate and host name against
// the system's trusted roots plus the CA file, with the callbacks that
// note why a handshake failed for the attempt's log line.
#pragma once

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

// TLS 1.2 or later; the system's roots (none when they cannot be loaded)
// with every certificate of the CA text; the broker's host name or address
// checked by OpenSSL itself, so that a mismatch has its own reason. The
// callbacks write to `notes`, which outlives the context.
base::Result<SSL_CTX*> NewTLSContext(const std::string& host, const std::string& ca_pem,
                                     HandshakeNotes* notes);

}  // namespace pylar::mqtttransport
