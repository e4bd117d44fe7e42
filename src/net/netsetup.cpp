/*
 * Builds the transport that carries HTTP requests and swaps it, with the default client, into
 * process-wide slots guarded by one mutex. A set-up call first replaces the proxy layer's direct
 * dialer, then turns the proxy URI into either a per-request proxy function or a dial hook, and
 * then publishes the result. Root certificates come last, because they are written into the
 * transport already published. Readers get a shared pointer copied under the lock, so a transport
 * they hold outlives its replacement.
 */
#include "net/netsetup.h"

#include <cstdlib>
#include <mutex>

#include "core/kit/fault.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"

namespace qz::xnet {

namespace {

// Held by each accessor below while it touches a slot; it is not recursive, so no function may
// call another of them while holding it.
std::mutex g_mu;
std::shared_ptr<Transport>& TransportSlot() {
  static std::shared_ptr<Transport> t = std::make_shared<Transport>(TransportOptions{});
  return t;
}
std::shared_ptr<HttpClient>& ClientSlot() {
  static std::shared_ptr<HttpClient> c = std::make_shared<HttpClient>(nullptr);
  return c;
}

std::string Env2(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (!v || !*v) v = std::getenv(b);
  return v ? v : "";
}

core::Result<URL> ParseProxyValue(const std::string& value) {
  auto u = ParseURL(value);
  if (!u || u->scheme.empty() || u->host.empty()) {
    auto u2 = ParseURL("http://" + value);
    if (!u2) return core::Error("invalid proxy address " + core::Quote(MaskURLPassword(value)) + ": " + u2.error().Text());
    u = std::move(u2);
  }
  const std::string& s = u->scheme;
  if (s != "http" && s != "https" && s != "socks5" && s != "socks5h")
    return core::Error("invalid proxy address " + core::Quote(MaskURLPassword(value)) + ": unsupported scheme " + s);
  return u;
}

}  // namespace

std::shared_ptr<Transport> ProcessTransport() {
  std::lock_guard<std::mutex> g(g_mu);
  return TransportSlot();
}

void SetProcessTransport(std::shared_ptr<Transport> t) {
  std::lock_guard<std::mutex> g(g_mu);
  TransportSlot() = std::move(t);
}

std::shared_ptr<HttpClient> DefaultClient() {
  std::lock_guard<std::mutex> g(g_mu);
  return ClientSlot();
}

ProxyFunc ProxyFromEnvironment() {
  std::string httpsProxy = Env2("HTTPS_PROXY", "https_proxy");
  std::string httpProxy = Env2("HTTP_PROXY", "http_proxy");
  std::string noProxy = Env2("NO_PROXY", "no_proxy");
  if (httpsProxy.empty() && httpProxy.empty()) return nullptr;
  // Both dialers are null because this object is used for its Bypass test alone; calling its
  // DialContext would dereference null.
  auto bypass = std::make_shared<proxy::PerHost>(nullptr, nullptr);
  // "*" needs its own flag: AddFromString would store it as an exact host name, which matches no
  // real host.
  bool all = false;
  for (auto item : core::SplitAll(noProxy, ",")) {
    std::string t(item);
    t.erase(0, t.find_first_not_of(" \t"));
    t.erase(t.find_last_not_of(" \t") + 1);
    if (t == "*") all = true;
  }
  bypass->AddFromString(noProxy);
  return [httpsProxy, httpProxy, bypass, all](const URL& target) -> core::Result<std::optional<URL>> {
    if (all || bypass->Bypass(target.Hostname())) return std::optional<URL>();
    // An https target falls back to HTTP_PROXY when HTTPS_PROXY is empty, but an http target does
    // not borrow HTTPS_PROXY and goes direct.
    std::string p = target.scheme == "https" && !httpsProxy.empty() ? httpsProxy : httpProxy;
    if (p.empty()) return std::optional<URL>();
    // Parsed per request, so a malformed variable fails the request and not the set-up.
    auto u = ParseProxyValue(p);
    if (!u) return u.error();
    return std::optional<URL>(u.value());
  };
}

core::Result<NetPlan> MakeTransport(const std::string& proxyURI, bool skipCerts, const Timeouts& timeouts) {
  TransportOptions o;
  o.timeouts = timeouts;
  o.tls.insecureSkipVerify = skipCerts;
  NetPlan plan;
  if (proxyURI == "auto") {
    auto d = proxy::FromEnvironment();
    // Compares pointers: FromEnvironment returns the Direct() object itself when no SOCKS variable
    // is usable, and then the HTTP proxy variables get their turn.
    if (d == proxy::Direct()) {
      o.proxy = ProxyFromEnvironment();
      plan.route = o.proxy ? Route::kEnvironmentHttp : Route::kDirect;
    } else {
      plan.dialHook = d;
      plan.route = dynamic_cast<proxy::PerHost*>(d.get()) ? Route::kSocksPerHost : Route::kSocks;
    }
  } else if (!proxyURI.empty()) {
    auto u = ParseURL(proxyURI);
    if (!u) return u.error();
    const std::string& scheme = u->scheme;
    if (scheme == "http" || scheme == "https") {
      URL fixed = u.value();
      o.proxy = [fixed](const URL&) -> core::Result<std::optional<URL>> { return std::optional<URL>(fixed); };
      plan.route = Route::kHttpProxy;
    } else if (scheme == "socks" || scheme == "socks5") {
      auto d = proxy::FromURL(u.value(), proxy::Direct());
      if (!d) return d.error();
      plan.dialHook = d.value();
      plan.route = Route::kSocks;
    } else {
      return core::Error("unknown scheme " + scheme);
    }
  }
  if (plan.dialHook) {
    // The lambda holds its own shared pointer, so the dialer lives as long as the transport that
    // dials through it.
    auto hook = plan.dialHook;
    o.dial = [hook](const DialCtx* ctx, const std::string& network, const std::string& address) {
      return hook->DialContext(ctx, network, address);
    };
  }
  plan.transport = std::make_shared<Transport>(std::move(o));
  return plan;
}

core::Status NetSetup(const std::string& proxyURI, bool overrideOsCerts, bool skipCerts) {
  // The direct dialer first: the SOCKS dialers made below reach their servers through it.
  Timeouts timeouts;
  // Kept so that a rejected proxy URI can put the old direct dialer back.
  auto previous = proxy::Direct();
  proxy::SetDirect(std::make_shared<TimeoutCapableDialer>(timeouts.dial, &g_rwTimeout));
  auto plan = MakeTransport(proxyURI, skipCerts, timeouts);
  if (!plan) {
    proxy::SetDirect(previous);
    return plan.error();
  }
  // Must precede loadCaRootCerts, which fetches the process transport and changes its roots.
  SetProcessTransport(plan->transport);
  if (skipCerts) log::Warnf("skip-certs is set: server certificates and host names are not checked");
  if (overrideOsCerts) loadCaRootCerts();
  {
    std::lock_guard<std::mutex> g(g_mu);
    ClientSlot() = std::make_shared<HttpClient>(nullptr);
  }
  return core::Ok();
}

void UseBuiltinRoots(Transport& t) { UseRootsPEM(t, BuiltinRootsPEM()); }

void UseRootsPEM(Transport& t, std::string_view pem) {
  int added = 0;
  auto store = ParseCertBundle(pem, &added);
  if (added == 0) core::Panic("invalid PEM");
  // Starts from the current settings so that the skip-verify flag and the rest survive the change
  // of roots.
  TlsConfig cfg = t.Tls();
  cfg.roots = store;
  t.SetTls(cfg);
}

void loadCaRootCerts() {
  static std::mutex mu;
  static bool done = false;
  // Held during the load too, so a second caller waits until the roots are in place.
  std::lock_guard<std::mutex> g(mu);
  if (done) return;
  done = true;
  UseBuiltinRoots(*ProcessTransport());
}

}  // namespace qz::xnet
