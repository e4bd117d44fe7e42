// Small helpers of the network tests: a transport trusting the test CA, and one GET.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "common/peers.h"
#include "net/client.h"
#include "net/tls.h"
#include "net/transport.h"

namespace qz::xnet::testing {

inline CertStore TestCA() {
  auto r = LoadCertFile(testpeers::TestCerts() + "/ca.pem");
  if (!r) throw std::runtime_error(r.error().Text());
  return r.value();
}

inline TransportOptions TrustingTestCA(TransportOptions o = {}) {
  o.tls.roots = TestCA();
  return o;
}

struct Got {
  int status = 0;
  std::string body;
  std::string err;
};

// One request; the body is read whole.
inline Got Fetch(const std::shared_ptr<Transport>& t, const std::string& url, const std::string& method = "GET") {
  Got g;
  auto req = NewRequest(method, url);
  if (!req) {
    g.err = req.error().Text();
    return g;
  }
  HttpClient c(t);
  auto r = c.Do(req.value());
  if (r.err) g.err = r.err->Text();
  if (!r.resp) return g;
  g.status = r.resp->statusCode;
  char buf[4096];
  for (;;) {
    auto n = r.resp->body->Read(buf, sizeof(buf));
    if (!n) {
      g.err = n.error().Text();
      break;
    }
    if (n.value() == 0) break;
    g.body.append(buf, n.value());
  }
  return g;
}

// Sets one environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* o = std::getenv(name)) old_ = o;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qz::xnet::testing
