// The process-wide network set-up: the HTTP transport every API request goes through (its
// time-outs, proxy or SOCKS dial hook, trusted roots, certificate checks) and the default
// HTTP client. NetSetup runs once in the start-up task, before any request.
#pragma once

#include <memory>
#include <string>

#include "core/kit/error.h"
#include "net/client.h"
#include "net/proxy/proxy.h"
#include "net/transport.h"

namespace qz::xnet {

// The process-wide transport: until NetSetup a direct one with OpenSSL's default roots.
std::shared_ptr<Transport> ProcessTransport();
void SetProcessTransport(std::shared_ptr<Transport> t);
// The default HTTP client (60 s, the process transport).
std::shared_ptr<HttpClient> DefaultClient();

// How a transport made by MakeTransport routes requests.
enum class Route {
  kDirect,          // no proxy
  kHttpProxy,       // every request through one http:// or https:// proxy
  kSocks,           // every connection through one SOCKS5 server
  kSocksPerHost,    // SOCKS5, with NO_PROXY hosts direct
  kEnvironmentHttp  // HTTP(S)_PROXY / NO_PROXY decide per request
};

struct NetPlan {
  std::shared_ptr<Transport> transport;
  Route route = Route::kDirect;
  proxy::DialerPtr dialHook;  // the SOCKS (or per-host) dialer, when one routes
};

// Steps 1 to 3 of the set-up, without installing anything: the transport for the proxy URI
// ("" none, "auto" the environment, else an http, https, socks or socks5 URL). Errors: the URL
// parser's, "unknown scheme X", the SOCKS URL's.
core::Result<NetPlan> MakeTransport(const std::string& proxyURI, bool skipCerts, const Timeouts& timeouts = {});

// Installs the process transport, the direct dialer of the proxy layer and the default
// client; with overrideOsCerts only the built-in roots are trusted; with skipCerts no
// certificate or host name is checked (one WARN says so). An error installs nothing.
core::Status NetSetup(const std::string& proxyURI, bool overrideOsCerts, bool skipCerts);

// Makes the built-in roots the only trusted ones of the process transport (once per process;
// a bundle without a single certificate raises the fault "invalid PEM").
void loadCaRootCerts();
// The same for any transport, and for any bundle (tests).
void UseBuiltinRoots(Transport& t);
void UseRootsPEM(Transport& t, std::string_view pem);

// The environment's HTTP proxy rule: HTTPS_PROXY/https_proxy for https URLs, falling back to
// HTTP_PROXY/http_proxy; NO_PROXY/no_proxy hosts (matched as the SOCKS bypass list, plus "*")
// go direct. The variables are read when this is called.
ProxyFunc ProxyFromEnvironment();

}  // namespace qz::xnet
