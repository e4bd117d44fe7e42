// TLS client connections over any Conn (a socket, a SOCKS stream, a CONNECT tunnel, a TLS
// connection to an https:// proxy), through an OpenSSL BIO that reads and writes the inner
// Conn. TLS 1.2 at least, HTTP/1.1 only; SNI for names; host names checked by name, IP
// literals by address. A read that meets the end of the inner stream without close_notify
// fails with "unexpected EOF".
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/kit/error.h"
#include "net/conn.h"

namespace qz::xnet {

using CertStore = std::shared_ptr<X509_STORE>;

struct TlsConfig {
  // Accept any certificate chain and any host name.
  bool insecureSkipVerify = false;
  // Trusted roots; null: OpenSSL's default paths (SSL_CERT_FILE, SSL_CERT_DIR honoured).
  CertStore roots;
};

// An SSL_CTX made from a TlsConfig.
class TlsContext {
 public:
  static core::Result<std::shared_ptr<TlsContext>> Make(const TlsConfig& cfg);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* ctx() const { return ctx_; }
  bool skipVerify() const { return skip_; }

 private:
  TlsContext() = default;
  SSL_CTX* ctx_ = nullptr;
  bool skip_ = false;
};

// Runs the client handshake over inner (which it owns from here on), verifying serverName
// (a host name or an IP literal, without brackets) unless the context skips checks. The
// handshake must end by the deadline.
core::Result<ConnPtr> TlsClient(ConnPtr inner, std::shared_ptr<TlsContext> ctx, const std::string& serverName,
                                Mono deadline);

// The built-in bundle of public root certificates (PEM).
std::string_view BuiltinRootsPEM();

// Parses every PEM block labelled CERTIFICATE (without headers) that decodes as X.509 into a
// new store; *added gets the count.
CertStore ParseCertBundle(std::string_view pem, int* added);

// A store of the certificates in one PEM file (tests and tools).
core::Result<CertStore> LoadCertFile(const std::string& path);

}  // namespace qz::xnet
