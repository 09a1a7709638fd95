#include "internal/mqtttransport/tls.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace pylar::mqtttransport {
namespace {

using base::Error;

// How many certificates the PEM text holds.
int CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return n;
}

bool IsIPAddress(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The SSL_CTX index under which the context keeps its client's notes.
int NotesIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

HandshakeNotes* NotesOf(const SSL* ssl) {
  return static_cast<HandshakeNotes*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), NotesIndex()));
}

int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  auto* notes = NotesOf(ssl);
  if (notes != nullptr && notes->verify_error.empty()) {
    notes->verify_error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

// Notes the socket error when a step of the handshake ends on one; errno
// is still the failed call's here.
void HandshakeCallback(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_EXIT) == 0 || ret > 0) return;
  const int err = errno;
  if (SSL_get_error(ssl, ret) != SSL_ERROR_SYSCALL) return;
  auto* notes = NotesOf(ssl);
  if (notes != nullptr && !notes->socket_errno) notes->socket_errno = err;
}

// TLS 1.2 or later; the system's roots (none when they cannot be loaded)
// with every certificate of the CA text; the broker's host name or address
// checked by OpenSSL itself, so that a mismatch has its own reason.
base::Result<SSL_CTX*> NewTLSContext(const std::string& host, const std::string& ca_pem,
                                     HandshakeNotes* notes) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Fail(Error::New("connect to MQTT broker: TLS set-up failed"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_default_verify_paths(ctx);
  if (!ca_pem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    while (bio != nullptr) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      X509_STORE_add_cert(store, cert);  // a root the system has already is no error
      X509_free(cert);
    }
    if (bio != nullptr) BIO_free(bio);
  }
  ERR_clear_error();
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = IsIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  if (set != 1) {
    SSL_CTX_free(ctx);
    return base::Fail(Error::New("connect to MQTT broker: TLS set-up failed"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  SSL_CTX_set_info_callback(ctx, HandshakeCallback);
  SSL_CTX_set_ex_data(ctx, NotesIndex(), notes);
  return ctx;
}

}  // namespace

base::Result<std::string> ReadCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::PathErrorFromErrno("open", path, errno).Wrap("read MQTT CA"));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(base::PathErrorFromErrno("read", path, errno).Wrap("read MQTT CA"));
  if (CountCertificates(text.str()) == 0) {
    return base::Fail(Error::New("MQTT CA file contains no certificates"));
  }
  return text.str();
}


base::Status UseTLSContext(mosquitto* mosq, const std::string& host, const std::string& ca_pem,
                           HandshakeNotes* notes, SSL_CTX*& ctx) {
  auto made = NewTLSContext(host, ca_pem, notes);
  if (!made) return base::Fail(made.error());
  ctx = *made;
  // Ours as it is: the library's defaults would replace our verification.
  if (mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
      mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, ctx) != MOSQ_ERR_SUCCESS) {
    return base::Fail(Error::New("connect to MQTT broker: TLS set-up failed"));
  }
  return {};
}

}  // namespace pylar::mqtttransport
