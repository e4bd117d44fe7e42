/*
 * Runs TLS client sessions through OpenSSL over an already open Conn. OpenSSL never sees a socket:
 * it calls a custom BIO whose callbacks read and write the inner Conn and note its errors and its
 * end in a BioState shared with TlsConn. TlsContext::Make prepares the settings, and TlsClient
 * wraps the connection and hands it out only after a successful handshake. When an OpenSSL call
 * fails, an error recorded from the inner Conn takes precedence over OpenSSL's own queue, so reads
 * and writes clear both first. The remaining functions turn PEM text into certificate stores.
 */
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/inet/bindstr.h"

// The built-in roots, linked in from the committed PEM file.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global qz_xnet_roots_begin\n"
    ".hidden qz_xnet_roots_begin\n"
    "qz_xnet_roots_begin:\n"
    ".incbin \"" QZ_SOURCE_DIR "/src/net/ca-roots.pem\"\n"
    ".global qz_xnet_roots_end\n"
    ".hidden qz_xnet_roots_end\n"
    "qz_xnet_roots_end:\n"
    ".byte 0\n"
    ".previous\n");
// Only the addresses of these two symbols matter: they mark where the embedded bytes begin and
// end.
extern "C" const char qz_xnet_roots_begin[];
extern "C" const char qz_xnet_roots_end[];

namespace qz::xnet {

std::string_view BuiltinRootsPEM() {
  // The view stops before the zero byte placed after the end label, and stays valid for the whole
  // run.
  return std::string_view(qz_xnet_roots_begin, static_cast<size_t>(qz_xnet_roots_end - qz_xnet_roots_begin));
}

namespace {

// Empties the thread's error queue, oldest entry first, so that nothing is left to be blamed on a
// later call. Two queued errors a and b give "a; b".
std::string OpensslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// The BIO's view of the inner connection, and the last I/O error it saw.
struct BioState {
  // Borrowed: TlsConn owns the connection and outlives the BIO.
  Conn* conn = nullptr;
  // A BIO callback can return only a number, so the full error waits here for Handshake, Failed or
  // IdleAlive.
  std::optional<core::Error> err;
  // Set at the first zero-length read and not reset, since an ended stream does not resume.
  bool eof = false;
};

int BioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto r = st->conn->Write(data, static_cast<size_t>(len));
  if (!r) {
    st->err = r.error();
    // The retry mark makes OpenSSL report a time-out as "want write" instead of a fatal error.
    if (IsTimeout(r.error())) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(r.value());
}

int BioRead(BIO* b, char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto r = st->conn->Read(data, static_cast<size_t>(len));
  if (!r) {
    st->err = r.error();
    // IdleAlive depends on this mark: it turns a timed-out read into SSL_ERROR_WANT_READ.
    if (IsTimeout(r.error())) BIO_set_retry_read(b);
    return -1;
  }
  if (r.value() == 0) st->eof = true;
  return static_cast<int>(r.value());
}

// OpenSSL flushes the BIO during the handshake and takes 0 as failure, so the flush must answer 1
// although nothing is buffered here.
long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses to read or write a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Built once, on first use, and never freed, because every BIO made from it keeps pointing to it.
BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qz-conn");
    BIO_meth_set_write(x, BioWrite);
    BIO_meth_set_read(x, BioRead);
    BIO_meth_set_ctrl(x, BioCtrl);
    BIO_meth_set_create(x, BioCreate);
    return x;
  }();
  return m;
}

class TlsConn : public Conn {
 public:
  TlsConn(ConnPtr inner, std::shared_ptr<TlsContext> ctx) : inner_(std::move(inner)), ctx_(std::move(ctx)) {
    // st_ points to the inner connection and the BIO points to st_, so this object must stay at
    // one address once the handshake has begun.
    st_.conn = inner_.get();
  }
  ~TlsConn() override {
    // This also frees the BIO, which SSL_set_bio handed over, and it happens before st_ and inner_
    // are destroyed.
    if (ssl_) SSL_free(ssl_);
  }

  core::Status Handshake(const std::string& serverName, Mono deadline) {
    ssl_ = SSL_new(ctx_->ctx());
    if (!ssl_) return core::Error("tls: " + OpensslErrors());
    BIO* bio = BIO_new(ConnBioMethod());
    BIO_set_data(bio, &st_);
    SSL_set_bio(ssl_, bio, bio);
    bool isIP = GetIP(serverName).has_value();
    // SNI carries host names only, so an IP literal is left out.
    if (!isIP && !serverName.empty()) SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    if (!ctx_->skipVerify()) {
      if (isIP) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
      } else {
        SSL_set1_host(ssl_, serverName.c_str());
      }
    }
    (void)inner_->SetDeadline(deadline);
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    (void)inner_->SetDeadline(kNoDeadline);
    if (r == 1) return core::Ok();
    long vr = SSL_get_verify_result(ssl_);
    // Checked before the I/O errors because it gives the precise reason for a refused certificate.
    // With checks off, a bad result did not cause the failure and is passed over.
    if (!ctx_->skipVerify() && vr != X509_V_OK) {
      ERR_clear_error();
      std::string why = X509_verify_cert_error_string(vr);
      return core::Error("tls: failed to verify certificate: " + why + " (" + serverName + ")");
    }
    if (st_.err) {
      ERR_clear_error();
      if (IsTimeout(*st_.err)) return core::Error("net/http: TLS handshake timeout");
      return *st_.err;
    }
    if (st_.eof) {
      ERR_clear_error();
      return core::Error("tls: handshake: EOF");
    }
    return core::Error("tls: handshake failed: " + OpensslErrors());
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    if (!ssl_) return core::Error("tls: use of closed connection");
    int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    ERR_clear_error();
    st_.err.reset();
    int r = SSL_read(ssl_, buf, want);
    if (r > 0) return static_cast<size_t>(r);
    return Failed(r, true);
  }

  core::Result<size_t> Write(const char* buf, size_t n) override {
    if (!ssl_) return core::Error("tls: use of closed connection");
    size_t done = 0;
    // SSL_write takes an int, so a large buffer goes in pieces: 3 GiB is passed as 2147483647
    // bytes and then 1073741825.
    while (done < n) {
      size_t left = n - done;
      int want = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      ERR_clear_error();
      st_.err.reset();
      int r = SSL_write(ssl_, buf + done, want);
      if (r <= 0) {
        auto f = Failed(r, false);
        if (!f) return f.error();
        // Failed answers 0 for a stream that has ended, which for a writer still means unsent
        // bytes.
        return core::Error("tls: write: EOF");
      }
      done += static_cast<size_t>(r);
    }
    return done;
  }

  core::Status Close() override {
    if (closed_) return core::Error("tls: use of closed connection");
    closed_ = true;
    return inner_->Close();
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  core::Status SetReadDeadline(Mono t) override { return inner_->SetReadDeadline(t); }
  core::Status SetWriteDeadline(Mono t) override { return inner_->SetWriteDeadline(t); }
  int Fd() const override { return inner_->Fd(); }
  void BindCancel(std::shared_ptr<CancelSlot> slot) override { inner_->BindCancel(std::move(slot)); }
  uint64_t Sent() const override { return inner_->Sent(); }

  // Tells whether a pooled connection can carry another request. With no request outstanding,
  // application data or an end of stream both rule it out.
  bool IdleAlive() override {
    if (closed_ || !ssl_) return false;
    if (SSL_pending(ssl_) > 0) return false;
    int fd = inner_->Fd();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    // Readable: session tickets are fine, anything else (data, alert, end) is not.
    (void)inner_->SetReadDeadline(std::chrono::steady_clock::now());
    char c;
    ERR_clear_error();
    st_.err.reset();
    // With the deadline already reached, this read cannot wait. OpenSSL consumes a session ticket
    // internally, finds no more input and times out, which is the one outcome counted as alive
    // below.
    int r = SSL_read(ssl_, &c, 1);
    (void)inner_->SetReadDeadline(kNoDeadline);
    if (r > 0) return false;
    int e = SSL_get_error(ssl_, r);
    ERR_clear_error();
    return e == SSL_ERROR_WANT_READ && st_.err && IsTimeout(*st_.err);
  }

 private:
  // Sorts out a failed SSL_read or SSL_write. The order matters: close_notify is an orderly end
  // (0), then comes the inner connection's own error, then a bare end of stream, and last
  // OpenSSL's queue.
  core::Result<size_t> Failed(int r, bool reading) {
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return size_t(0);
    }
    if (st_.err) {
      ERR_clear_error();
      return *st_.err;
    }
    if (e == SSL_ERROR_SYSCALL || st_.eof) {
      ERR_clear_error();
      // Only close_notify ends the stream: without it what came may be cut short.
      if (reading) return core::Error(kUnexpectedEOF);
      return size_t(0);
    }
    return core::Error(std::string("tls: ") + (reading ? "read" : "write") + ": " + OpensslErrors());
  }

  ConnPtr inner_;
  std::shared_ptr<TlsContext> ctx_;
  BioState st_;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

}  // namespace

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

core::Result<std::shared_ptr<TlsContext>> TlsContext::Make(const TlsConfig& cfg) {
  std::shared_ptr<TlsContext> t(new TlsContext());
  t->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!t->ctx_) return core::Error("tls: " + OpensslErrors());
  SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(t->ctx_, SSL_OP_NO_RENEGOTIATION);
  // ALPN wants each name preceded by its length: 8, then the eight characters of "http/1.1".
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(t->ctx_, alpn, sizeof(alpn));
  t->skip_ = cfg.insecureSkipVerify;
  if (cfg.roots) {
    // The context takes its own reference, so the caller may drop cfg.roots afterwards.
    SSL_CTX_set1_cert_store(t->ctx_, cfg.roots.get());
  } else if (SSL_CTX_set_default_verify_paths(t->ctx_) != 1) {
    ERR_clear_error();
  }
  SSL_CTX_set_verify(t->ctx_, cfg.insecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return t;
}

core::Result<ConnPtr> TlsClient(ConnPtr inner, std::shared_ptr<TlsContext> ctx, const std::string& serverName,
                                Mono deadline) {
  // The inner connection belongs to c from here on, so a failed handshake closes it too.
  auto c = std::make_unique<TlsConn>(std::move(inner), std::move(ctx));
  auto s = c->Handshake(serverName, deadline);
  if (!s) {
    (void)c->Close();
    return s.error();
  }
  return ConnPtr(std::move(c));
}

CertStore ParseCertBundle(std::string_view pem, int* added) {
  CertStore store(X509_STORE_new(), X509_STORE_free);
  int n = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Text between blocks is skipped. The loop ends when no further block can be read, which
    // includes the normal end of input.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && (header == nullptr || header[0] == 0)) {
      const unsigned char* p = data;
      // d2i_X509 advances the pointer it is given, so it gets a copy and data can still be freed
      // below.
      X509* x = d2i_X509(nullptr, &p, len);
      if (x) {
        if (X509_STORE_add_cert(store.get(), x) == 1) ++n;
        // The store holds its own reference, so this one is released whether or not the add
        // succeeded.
        X509_free(x);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of the input leaves a "no start line" error in the queue.
  ERR_clear_error();
  BIO_free(bio);
  if (added) *added = n;
  return store;
}

core::Result<CertStore> LoadCertFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return core::Error("open " + path + ": " + strerror(errno));
  std::string text;
  char buf[8192];
  size_t r;
  while ((r = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, r);
  fclose(f);
  int n = 0;
  auto store = ParseCertBundle(text, &n);
  // A readable file without a usable certificate is an error, so a returned store has had at least
  // one added.
  if (n == 0) return core::Error("no certificate in " + path);
  return store;
}

}  // namespace qz::xnet
