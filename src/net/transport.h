// The HTTP transport: routes a request directly, through a dial hook (SOCKS), or through an
// HTTP(S) proxy (plain requests in absolute form, secure ones tunnelled with CONNECT), runs
// TLS, writes the request and reads the answer, and keeps idle keep-alive connections.
// Interim (1xx) answers are read past to the final one, all within the response-header
// deadline, both for a request and for a proxy's answer to CONNECT.
//
// Requests run on the caller's thread; there is no task per connection. The idle pool is keyed
// by proxy, scheme and host:port, at most 2 idle connections per key for 180 s; a connection
// goes back only after its body was read whole, and is checked for end of stream before reuse.
// A request that fails on a reused connection before any byte of the answer is sent once more
// on a new connection when none of it had been written, or when it is a GET, HEAD or PUT.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/kit/error.h"
#include "net/dial.h"
#include "net/http.h"
#include "net/tls.h"
#include "net/url.h"

namespace qz::xnet {

// The time-outs of a transport (and of the clients using it). Tests shorten them.
struct Timeouts {
  Duration dial = std::chrono::seconds(30);              // name resolution and connect
  Duration tlsHandshake = std::chrono::seconds(15);
  Duration responseHeader = std::chrono::seconds(30);   // after the request was written
  Duration idleConn = std::chrono::seconds(180);
  Duration client = std::chrono::seconds(60);           // whole exchange, body included
};

// Picks the HTTP proxy for a request's URL: none, or the proxy's URL.
using ProxyFunc = std::function<core::Result<std::optional<URL>>(const URL& target)>;
// Opens the TCP stream to host:port (the direct dial, or a SOCKS dialer).
using DialFunc = std::function<core::Result<ConnPtr>(const DialCtx* ctx, const std::string& network,
                                                     const std::string& address)>;

struct TransportOptions {
  Timeouts timeouts;
  // Null: no HTTP proxy.
  ProxyFunc proxy;
  // Null: Dial with timeouts.dial and the process read/write time-out.
  DialFunc dial;
  TlsConfig tls;
  size_t maxIdlePerKey = 2;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportOptions o);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the answer's head; the body is read through the response.
  core::Result<std::unique_ptr<Response>> RoundTrip(Request& req);

  // Abandons a request (its socket is shut down). Logs "Cancelling request with uri %q" and
  // "Request with uri %q successfully cancelled after %v" at WARN.
  void CancelRequest(const std::string& requestURI, const std::shared_ptr<CancelSlot>& slot);

  const Timeouts& timeouts() const { return opts_.timeouts; }
  // TLS settings; changing them applies to connections made afterwards.
  TlsConfig Tls() const;
  void SetTls(TlsConfig cfg);
  void SetProxy(ProxyFunc p);
  void SetDial(DialFunc d);
  bool HasProxy() const;
  bool HasDialHook() const;

  void CloseIdle();
  size_t IdleCount() const;
  // Connections opened so far (tests).
  uint64_t Dials() const { return dials_.load(); }

  // Internal: a body finished with its connection.
  void PutIdle(const std::string& key, ConnPtr c);

 private:
  struct Idle {
    ConnPtr conn;
    Mono since;
  };
  ConnPtr TakeIdle(const std::string& key);
  core::Result<ConnPtr> Connect(const Request& req, const std::optional<URL>& proxy);
  core::Result<std::shared_ptr<TlsContext>> Context();
  core::Result<ConnPtr> DialTcp(const DialCtx* ctx, const std::string& address);

  mutable std::mutex mu_;
  TransportOptions opts_;
  std::shared_ptr<TlsContext> tlsCtx_;
  std::map<std::string, std::deque<Idle>> idle_;
  std::atomic<uint64_t> dials_{0};
};

// A one-shot timer task shared by every client: fires callbacks at their deadlines.
class Timers {
 public:
  static Timers& Process();
  uint64_t Arm(Mono when, std::function<void()> fn);
  // False when the callback already ran (or is running).
  bool Disarm(uint64_t id);

 private:
  Timers() = default;
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Mono, uint64_t>, std::function<void()>> due_;
  std::map<uint64_t, Mono> ids_;
  uint64_t next_ = 1;
  bool started_ = false;
};

}  // namespace qz::xnet
