/*
 * Carries out HTTP/1.1 exchanges over pooled or newly made connections. RoundTrip chooses the
 * proxy, forms the pool key, tries an idle connection and otherwise has Connect dial, tunnel and
 * add TLS. The response it returns has only its head read: the body owns the connection and, when
 * closed, gives it to PutIdle or closes it. One mutex guards the replaceable options, the cached
 * TLS context and the idle pool, and it is released before dialling or closing connections. Timers
 * is separate: one task that runs callbacks at their deadlines.
 */
#include "net/transport.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <vector>

#include "core/kit/gofmt.h"
#include "core/log/log.h"
#include "core/kit/task.h"
#include "net/http_wire.h"
#include "net/proxy/proxy.h"

namespace qz::xnet {

namespace {

const char* kCanceled = "net/http: request canceled";

std::string Base64(const std::string& s) {
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock writes: 5 bytes
  // reserve 4 * 2 + 1 = 9, and the resize below leaves 8.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string BasicAuth(const URL& proxy) {
  return "Basic " + Base64(proxy.user + ":" + proxy.password);
}

bool IsSocksScheme(const std::string& s) { return s == "socks5" || s == "socks5h" || s == "socks"; }

bool Idempotent(const std::string& method) { return method == "GET" || method == "HEAD" || method == "PUT"; }

// The body of one response: reads through the wire reader, then hands the connection back to
// the pool (read whole, keep-alive, nothing extra) or closes it.
class TransportBody : public BodyReader {
 public:
  // The shared pointer keeps the Transport alive while a body is open, so Close has a pool to
  // return the connection to.
  TransportBody(std::shared_ptr<Transport> t, std::string key, ConnPtr conn, std::unique_ptr<wire::ResponseReader> r,
                std::shared_ptr<CancelSlot> cancel)
      : t_(std::move(t)), key_(std::move(key)), conn_(std::move(conn)), r_(std::move(r)), cancel_(std::move(cancel)) {}
  ~TransportBody() override { Close(); }

  core::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return core::Error("http: read on closed response body");
    if (failed_) return *failed_;
    auto res = r_->ReadBody(buf, n);
    // A cancelled read may surface as an error or as an apparent end of body. Checking the slot in
    // both cases keeps a truncated body from passing as complete.
    if (!res || res.value() == 0) {
      if (cancel_->Cancelled()) {
        failed_ = core::Error(kCanceled);
        return *failed_;
      }
      if (!res) {
        // The failure is kept: later reads repeat it, and Close will not pool the connection.
        failed_ = res.error();
        return *failed_;
      }
    }
    return res;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // An unread remainder is not drained; the connection is closed instead. Leftover bytes also
    // bar reuse, since the next request would take them for its own answer.
    bool reuse = !failed_ && r_->Done() && r_->KeepAlive() && !r_->Leftover() && !cancel_->Cancelled();
    // The reader was built on *conn_, so it must go before the connection is given away or
    // destroyed.
    r_.reset();
    // Without this, a late cancel of the finished request could hit the connection's next user.
    conn_->BindCancel(nullptr);
    if (reuse) {
      t_->PutIdle(key_, std::move(conn_));
    } else {
      (void)conn_->Close();
      conn_.reset();
    }
  }

 private:
  std::shared_ptr<Transport> t_;
  std::string key_;
  ConnPtr conn_;
  std::unique_ptr<wire::ResponseReader> r_;
  std::shared_ptr<CancelSlot> cancel_;
  std::optional<core::Error> failed_;
  bool closed_ = false;
};

}  // namespace

Transport::Transport(TransportOptions o) : opts_(std::move(o)) {}

Transport::~Transport() { CloseIdle(); }

TlsConfig Transport::Tls() const {
  std::lock_guard<std::mutex> g(mu_);
  return opts_.tls;
}

void Transport::SetTls(TlsConfig cfg) {
  std::lock_guard<std::mutex> g(mu_);
  opts_.tls = std::move(cfg);
  // The next call to Context builds from the new settings. Open connections keep the old context
  // alive through their own shared pointers.
  tlsCtx_.reset();
}

void Transport::SetProxy(ProxyFunc p) {
  std::lock_guard<std::mutex> g(mu_);
  opts_.proxy = std::move(p);
}

void Transport::SetDial(DialFunc d) {
  std::lock_guard<std::mutex> g(mu_);
  opts_.dial = std::move(d);
}

bool Transport::HasProxy() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<bool>(opts_.proxy);
}

bool Transport::HasDialHook() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<bool>(opts_.dial);
}

// Builds the context on first need and then shares it. A failure is not cached, so the next call
// tries again.
core::Result<std::shared_ptr<TlsContext>> Transport::Context() {
  std::lock_guard<std::mutex> g(mu_);
  if (!tlsCtx_) {
    auto c = TlsContext::Make(opts_.tls);
    if (!c) return c.error();
    tlsCtx_ = c.value();
  }
  return tlsCtx_;
}

core::Result<ConnPtr> Transport::DialTcp(const DialCtx* ctx, const std::string& address) {
  dials_.fetch_add(1);
  return Dial(ctx, "tcp", address, opts_.timeouts.dial, RwTimeout());
}

// Takes one of four routes: SOCKS proxy, HTTP(S) proxy, dial hook, or a direct dial. The hook is
// used only when no proxy applies. For an https URL, TLS to the target is then added on top of
// whichever route was taken.
core::Result<ConnPtr> Transport::Connect(const Request& req, const std::optional<URL>& proxy) {
  DialCtx ctx{req.cancel};
  std::string target = CanonicalAddr(req.url);
  ConnPtr conn;
  DialFunc hook;
  {
    // Copied under the lock and called after its release, so the hook may take its time or call
    // back into the Transport.
    std::lock_guard<std::mutex> g(mu_);
    hook = opts_.dial;
  }
  // Computed at each call, so an https target behind an https proxy gets the full time-out for
  // each of its two handshakes.
  auto tlsDeadline = [&] { return std::chrono::steady_clock::now() + opts_.timeouts.tlsHandshake; };
  if (proxy && IsSocksScheme(proxy->scheme)) {
    URL p = *proxy;
    auto d = proxy::FromURL(p, proxy::Direct());
    if (!d) return d.error();
    dials_.fetch_add(1);
    auto c = d.value()->DialContext(&ctx, "tcp", target);
    if (!c) return core::Error("socks connect tcp " + CanonicalAddr(p) + "->" + target + ": " + c.error().Text());
    conn = std::move(c.value());
  } else if (proxy) {
    auto c = DialTcp(&ctx, CanonicalAddr(*proxy));
    if (!c) return core::Error("proxyconnect tcp: " + c.error().Text());
    conn = std::move(c.value());
    if (proxy->scheme == "https") {
      auto tctx = Context();
      if (!tctx) return tctx.error();
      // This outer session is checked against the proxy's name; the target's name is checked in
      // its own handshake further down.
      auto t = TlsClient(std::move(conn), tctx.value(), proxy->Hostname(), tlsDeadline());
      if (!t) return core::Error("proxyconnect tcp: " + t.error().Text());
      conn = std::move(t.value());
    }
    // Only https targets need a tunnel. Plain http goes to the proxy as an ordinary request with
    // the full URL, which RoundTrip prepares.
    if (req.url.scheme == "https") {
      conn->BindCancel(req.cancel);
      Header h;
      if (proxy->hasUser) h.Add("Proxy-Authorization", BasicAuth(*proxy));
      auto s = wire::WriteRequest(*conn, "CONNECT", target, target, h, nullptr);
      if (s) {
        // The true flag is what RoundTrip passes for HEAD: no body follows the head.
        wire::ResponseReader r(*conn, true);
        (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + opts_.timeouts.responseHeader);
        s = r.ReadFinalHead();
        (void)conn->SetReadDeadline(kNoDeadline);
        if (s && r.StatusCode() != 200) {
          std::string reason = r.Reason();
          s = core::Error("proxy CONNECT: " + std::to_string(r.StatusCode()) + (reason.empty() ? "" : " " + reason));
        } else if (s && r.Leftover()) {
          // In TLS the client speaks first, so the target cannot have sent anything yet. Such
          // bytes would also be lost with r's buffer.
          s = core::Error("proxy CONNECT: unexpected bytes after the answer");
        }
      }
      conn->BindCancel(nullptr);
      if (!s) {
        (void)conn->Close();
        return s.error();
      }
    }
  } else if (hook) {
    dials_.fetch_add(1);
    auto c = hook(&ctx, "tcp", target);
    if (!c) return c.error();
    conn = std::move(c.value());
  } else {
    auto c = DialTcp(&ctx, target);
    if (!c) return c.error();
    conn = std::move(c.value());
  }
  if (req.url.scheme == "https") {
    auto tctx = Context();
    if (!tctx) {
      (void)conn->Close();
      return tctx.error();
    }
    // Bound during the handshake so that a cancel can interrupt it, then cleared; RoundTrip binds
    // the slot again for the exchange.
    conn->BindCancel(req.cancel);
    auto t = TlsClient(std::move(conn), tctx.value(), req.url.Hostname(), tlsDeadline());
    if (!t) return t.error();
    conn = std::move(t.value());
    conn->BindCancel(nullptr);
  }
  return conn;
}

core::Result<std::unique_ptr<Response>> Transport::RoundTrip(Request& req) {
  const URL& u = req.url;
  if (u.scheme != "http" && u.scheme != "https") return core::Error("unsupported protocol scheme " + core::Quote(u.scheme));
  if (u.host.empty()) return core::Error("http: no Host in request URL");
  std::optional<URL> proxy;
  ProxyFunc pf;
  {
    std::lock_guard<std::mutex> g(mu_);
    pf = opts_.proxy;
  }
  if (pf) {
    auto p = pf(u);
    if (!p) return p.error();
    proxy = p.value();
  }
  // Only in this case does the proxy itself read the request, so it gets the absolute URL and the
  // credentials. With a tunnel the credentials went out in CONNECT.
  bool plainProxy = proxy && !IsSocksScheme(proxy->scheme) && u.scheme == "http";
  // Connections are shared only within the same proxy, scheme and address. Without a proxy the key
  // begins with "|", as in "|https|" followed by the address.
  std::string key = (proxy ? proxy->String() : std::string()) + "|" + u.scheme + "|" + CanonicalAddr(u);
  std::string target = plainProxy ? u.String() : u.RequestURI();
  Header fields = req.header;
  if (plainProxy && proxy->hasUser && !fields.Has("Proxy-Authorization")) fields.Add("Proxy-Authorization", BasicAuth(*proxy));
  const std::string* body = req.body ? &*req.body : nullptr;
  // Refused before any connection is made; the writer checks again.
  if (auto st = CheckRequestHead(req.method, target, u.host, fields); !st) return st.error();

  // At most two passes: the first may use a pooled connection, the second always makes a new one.
  for (int attempt = 0;; ++attempt) {
    if (req.cancel->Cancelled()) return core::Error(kCanceled);
    ConnPtr conn = attempt == 0 ? TakeIdle(key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto c = Connect(req, proxy);
      if (!c) {
        // A cancelled dial is reported as a cancel, not as whatever error it happened to cause.
        if (req.cancel->Cancelled()) return core::Error(kCanceled);
        return c.error();
      }
      conn = std::move(c.value());
    }
    conn->BindCancel(req.cancel);
    auto reader = std::make_unique<wire::ResponseReader>(*conn, req.method == "HEAD");
    // A pooled connection has already sent earlier requests, so only the difference shows whether
    // this one put out any bytes.
    uint64_t sentBefore = conn->Sent();
    auto s = wire::WriteRequest(*conn, req.method, target, u.host, fields, body);
    bool headTimeout = false;
    if (s) {
      // One deadline for every head: interim answers do not extend it.
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + opts_.timeouts.responseHeader);
      s = reader->ReadFinalHead();
      (void)conn->SetReadDeadline(kNoDeadline);
      if (!s && IsTimeout(s.error())) headTimeout = true;
    }
    if (!s) {
      // Both facts are read before the reader is destroyed and the connection closed, because the
      // choice to retry rests on them.
      bool gotBytes = reader->GotBytes();
      bool wroteNothing = conn->Sent() == sentBefore;
      reader.reset();
      conn->BindCancel(nullptr);
      (void)conn->Close();
      if (req.cancel->Cancelled()) return core::Error(kCanceled);
      // A pooled connection the server had dropped: send again when it cannot have seen the
      // request, or when the request may safely be taken twice.
      if (reused && !gotBytes && attempt == 0 && (wroteNothing || Idempotent(req.method))) continue;
      if (headTimeout) return core::Error("net/http: timeout awaiting response headers");
      return s.error();
    }
    auto resp = std::make_unique<Response>();
    resp->statusCode = reader->StatusCode();
    std::string reason = reader->Reason();
    resp->status = std::to_string(resp->statusCode) + (reason.empty() ? "" : " " + reason);
    resp->header = reader->Fields();
    resp->contentLength = reader->ContentLength();
    resp->request = RequestInfo{req.method, req.url, req.contentLength};
    // Moving the pointer leaves the Conn object where it is, so the reader's reference to it stays
    // valid inside the body. shared_from_this requires that the Transport is held by a shared_ptr.
    resp->body = std::make_unique<TransportBody>(shared_from_this(), key, std::move(conn), std::move(reader), req.cancel);
    return resp;
  }
}

ConnPtr Transport::TakeIdle(const std::string& key) {
  std::vector<ConnPtr> dead;
  ConnPtr found;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto now = std::chrono::steady_clock::now();
    auto& q = it->second;
    while (!q.empty() && !found) {
      // The newest connection is tried first, as the one least likely to have been dropped by the
      // server.
      Idle i = std::move(q.back());
      q.pop_back();
      // An age equal to the limit already counts as expired. Rejected connections are collected
      // and closed after the lock is released.
      if (now - i.since >= opts_.timeouts.idleConn || !i.conn->IdleAlive()) {
        dead.push_back(std::move(i.conn));
      } else {
        found = std::move(i.conn);
      }
    }
    if (q.empty()) idle_.erase(it);
  }
  for (auto& d : dead) (void)d->Close();
  return found;
}

void Transport::PutIdle(const std::string& key, ConnPtr c) {
  std::vector<ConnPtr> dead;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto now = std::chrono::steady_clock::now();
    // Each return sweeps the queues of all keys, so hosts no longer contacted do not keep old
    // connections. Entries are added at the back, so the oldest is in front and the scan stops at
    // the first one still fresh.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& q = it->second;
      while (!q.empty() && now - q.front().since >= opts_.timeouts.idleConn) {
        dead.push_back(std::move(q.front().conn));
        q.pop_front();
      }
      it = q.empty() ? idle_.erase(it) : std::next(it);
    }
    auto& q = idle_[key];
    // When the queue is full, the arriving connection is closed and those already waiting stay. A
    // limit of 0 therefore disables pooling.
    if (q.size() >= opts_.maxIdlePerKey) {
      dead.push_back(std::move(c));
    } else {
      q.push_back(Idle{std::move(c), now});
    }
  }
  for (auto& d : dead) (void)d->Close();
}

void Transport::CloseIdle() {
  std::map<std::string, std::deque<Idle>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Takes the whole pool in one step so that closing happens outside the lock. Connections in
    // use are not affected and may be pooled later.
    all.swap(idle_);
  }
  for (auto& [k, q] : all)
    for (auto& i : q) (void)i.conn->Close();
}

size_t Transport::IdleCount() const {
  std::lock_guard<std::mutex> g(mu_);
  // Includes connections that have expired but have not yet been swept out.
  size_t n = 0;
  for (auto& [k, q] : idle_) n += q.size();
  return n;
}

void Transport::CancelRequest(const std::string& requestURI, const std::shared_ptr<CancelSlot>& slot) {
  auto start = std::chrono::steady_clock::now();
  log::Warnf("Cancelling request with uri %q", requestURI);
  // With a null slot there is nothing to cancel, and only the two log lines are written.
  if (slot) slot->Cancel();
  log::Warnf("Request with uri %q successfully cancelled after %v", requestURI,
             std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start));
}

Timers& Timers::Process() {
  // Never destroyed, so the timer task can go on using it while the process shuts down.
  static Timers* t = new Timers();
  return *t;
}

uint64_t Timers::Arm(Mono when, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (!started_) {
    started_ = true;
    core::Go("xnet-timers", [this] { Run(); });
  }
  uint64_t id = next_++;
  // The id in the key keeps timers with equal deadlines apart and runs them in the order they were
  // armed.
  auto it = due_.emplace(std::make_pair(when, id), std::move(fn)).first;
  ids_.emplace(id, when);
  // The task sleeps until the earliest deadline: wake it only when that changed.
  if (it == due_.begin()) cv_.notify_one();
  return id;
}

// False means that the callback has already been taken up to run, or that the id is unknown. It
// does not wait for a running callback to finish.
bool Timers::Disarm(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  due_.erase(std::make_pair(it->second, id));
  ids_.erase(it);
  return true;
}

void Timers::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (due_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = due_.begin();
    Mono when = first->first.first;
    if (std::chrono::steady_clock::now() < when) {
      // The wait also ends when an earlier timer is armed, or spuriously, so the loop looks at the
      // first entry afresh.
      cv_.wait_until(l, when);
      continue;
    }
    // The entry leaves both maps before the callback runs, so from here on Disarm returns false
    // for it.
    auto fn = std::move(first->second);
    ids_.erase(first->first.second);
    due_.erase(first);
    // Running unlocked lets the callback call Arm or Disarm. Callbacks run one after another on
    // this task, so a slow one delays those behind it.
    l.unlock();
    fn();
    l.lock();
  }
}

}  // namespace qz::xnet
