/*
 * Opens TCP connections under one overall deadline. Dial has DialRaw split the address, take an IP
 * literal as it is or resolve the name, and try the addresses in turn until one connects. A cancel
 * slot is checked during the look-up and around each connect, so another task can abort either.
 * Given a read/write time-out, Dial wraps the socket in a toConn, which renews its deadlines as
 * the uptime counter moves, closes itself on a time-out and is counted in process-wide totals.
 */
#include "net/dial.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "core/inet/bindstr.h"
#include "core/kit/gofmt.h"
#include "core/log/log.h"
#include "core/util/uptime.h"

namespace qz::xnet {

std::atomic<int64_t> g_rwTimeout{0};
Duration RwTimeout() { return Duration(g_rwTimeout.load(std::memory_order_relaxed)); }
void SetRwTimeout(Duration d) { g_rwTimeout.store(d.count(), std::memory_order_relaxed); }

namespace {

// g_made only grows; g_open drops once for each wrapped connection, when its closed_ flag is first
// set.
std::atomic<uint32_t> g_made{0};
std::atomic<uint32_t> g_open{0};

core::Error AddrError(const std::string& addr, const std::string& why) {
  return core::Error("address " + addr + ": " + why);
}

// One resolved address.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Takes over res and frees it on success and failure alike; the returned addresses are copies.
core::Result<std::vector<Addr>> Collect(const std::string& host, int e, addrinfo* res) {
  std::vector<Addr> out;
  if (e == 0) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      // Keeping just these two families lets DialRaw treat whatever is not IPv4 as IPv6 when it
      // fills in the port.
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      Addr x;
      memcpy(&x.ss, a->ai_addr, a->ai_addrlen);
      x.len = a->ai_addrlen;
      out.push_back(x);
    }
  }
  if (res) freeaddrinfo(res);
  if (e != 0) {
    if (e == EAI_NONAME || e == EAI_NODATA) return core::Error("lookup " + host + ": no such host");
    return core::Error("lookup " + host + ": " + gai_strerror(e));
  }
  if (out.empty()) return core::Error("lookup " + host + ": no suitable address");
  return out;
}

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer cannot follow glibc's own resolver threads (getaddrinfo_a): there a
// detached task runs getaddrinfo and hands the answer over.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  // Frees an answer that arrived after Resolve had given up.
  ~Pending() {
    if (res) freeaddrinfo(res);
  }
};

core::Result<std::vector<Addr>> Resolve(const std::string& host, int family, Mono deadline,
                                        const CancelSlot* slot) {
  // Shared with the detached thread, which may store its answer long after this call has returned.
  auto p = std::make_shared<Pending>();
  std::thread([p, host, family] {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::lock_guard<std::mutex> g(p->mu);
    p->rc = rc;
    p->res = res;
    p->done = true;
    p->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(p->mu);
  for (;;) {
    if (p->done) {
      addrinfo* res = p->res;
      // Collect frees the list, so Pending must let go of it first.
      p->res = nullptr;
      return Collect(host, p->rc, res);
    }
    if (slot && slot->Cancelled()) return core::Error("lookup " + host + ": operation was canceled");
    auto now = std::chrono::steady_clock::now();
    if (deadline != kNoDeadline && now >= deadline) return core::Error("lookup " + host + ": " + kTimeoutText);
    // A cancel does not signal the condition variable, so the wait wakes at least every 50 ms to
    // look at the slot.
    Mono step = now + std::chrono::milliseconds(50);
    p->cv.wait_until(l, deadline != kNoDeadline ? std::min<Mono>(deadline, step) : step);
  }
}
#else
// A pending getaddrinfo_a look-up. Left to a reaper task when abandoned while in flight.
struct Lookup {
  // glibc works on this object through pointers: cb refers to host and hints, and list to cb. It
  // must therefore stay at one address, uncopied, until the request has ended.
  std::string host;
  addrinfo hints{};
  gaicb cb{};
  gaicb* list[1] = {&cb};
};

void ReapLater(Lookup* l) {
  std::thread([l] {
    while (gai_error(&l->cb) == EAI_INPROGRESS) gai_suspend(l->list, 1, nullptr);
    // The answer is of no use by now, but its list still has to be freed.
    if (l->cb.ar_result) freeaddrinfo(l->cb.ar_result);
    delete l;
  }).detach();
}

// Resolves a name within the deadline; cancellable through the slot.
core::Result<std::vector<Addr>> Resolve(const std::string& host, int family, Mono deadline,
                                        const CancelSlot* slot) {
  auto* l = new Lookup;
  l->host = host;
  l->hints.ai_family = family;
  l->hints.ai_socktype = SOCK_STREAM;
  l->hints.ai_flags = AI_ADDRCONFIG;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_request = &l->hints;
  int rc = getaddrinfo_a(GAI_NOWAIT, l->list, 1, nullptr);
  if (rc != 0) {
    delete l;
    return core::Error("lookup " + host + ": " + gai_strerror(rc));
  }
  const char* abandon = nullptr;
  for (;;) {
    // Checked before the slot and the deadline, so an answer that is already there wins over both.
    int e = gai_error(&l->cb);
    if (e != EAI_INPROGRESS) break;
    if (slot && slot->Cancelled()) {
      abandon = "operation was canceled";
      break;
    }
    Duration left = std::chrono::milliseconds(50);
    if (deadline != kNoDeadline) {
      left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration(0)) {
        abandon = kTimeoutText;
        break;
      }
    }
    // With 120 ms left this waits 50 ms, with 20 ms left only 20. The short step is what lets a
    // cancel be noticed in time.
    auto step = std::min<Duration>(left, std::chrono::milliseconds(50));
    timespec ts{static_cast<time_t>(step.count() / 1000000000), static_cast<long>(step.count() % 1000000000)};
    // The result can be ignored, since the loop asks gai_error again whatever ended the wait.
    gai_suspend(l->list, 1, &ts);
  }
  if (abandon) {
    // EAI_NOTCANCELED means the resolver may still be writing to the request, so deleting it here
    // would corrupt memory; the reaper waits for it instead. Otherwise the request is over and can
    // be freed at once.
    if (gai_cancel(&l->cb) == EAI_NOTCANCELED) {
      ReapLater(l);
    } else {
      if (l->cb.ar_result) freeaddrinfo(l->cb.ar_result);
      delete l;
    }
    return core::Error("lookup " + host + ": " + abandon);
  }
  int e = gai_error(&l->cb);
  // The result list is a separate allocation and outlives the request deleted next; Collect frees
  // it.
  addrinfo* res = l->cb.ar_result;
  delete l;
  return Collect(host, e, res);
}
#endif

// Connects one address within the deadline.
core::Result<ConnPtr> ConnectOne(const Addr& a, Mono deadline, Duration t, const CancelSlot* slotRaw,
                                 const std::shared_ptr<CancelSlot>& slot) {
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return core::Error(std::string("socket: ") + strerror(errno));
  // From here conn owns the descriptor: every early return below detaches it from the slot and
  // closes it through the destructor.
  auto conn = std::make_unique<TcpConn>(fd);
  if (slot) conn->BindCancel(slot);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Keep-alive: t*3/4, in whole seconds with a fraction counting as a full one.
  auto ka = t * 3 / 4;
  // A dial time-out of 10 s gives 7.5 s, rounded up to 8. Without a time-out the result is 0 and
  // keep-alive is left alone.
  int secs = static_cast<int>((ka.count() + 999999999) / 1000000000);
  if (secs > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  }
  std::string target = SockaddrText(&a.ss, a.len);
  auto fail = [&](const std::string& why) { return core::Error("dial tcp " + target + ": " + why); };
  // Shutting down a socket that is not yet connecting does not prevent a later connect, so the
  // flag itself must be checked.
  if (slotRaw && slotRaw->Cancelled()) return fail("operation was canceled");
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EINPROGRESS) return fail(std::string("connect: ") + strerror(errno));
  if (r < 0) {
    int p = PollFd(fd, POLLOUT, deadline);
    // Comes before the poll result, because a cancel makes the socket ready too and would
    // otherwise look like a connect failure.
    if (slotRaw && slotRaw->Cancelled()) return fail("operation was canceled");
    if (p == 0) return fail(kTimeoutText);
    if (p < 0) return fail(std::string("poll: ") + strerror(errno));
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t el = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return fail(std::string("connect: ") + strerror(err));
  }
  // Both ends are known only once connected; error texts built before this have empty addresses.
  conn->RefreshAddrs();
  return ConnPtr(std::move(conn));
}

core::Result<ConnPtr> DialRaw(const DialCtx* ctx, const std::string& network, const std::string& address,
                              Duration t) {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return core::Error("dial " + network + ": unknown network " + network);
  }
  auto hp = SplitHostPort(address);
  if (!hp) return core::Error("dial " + network + " " + address + ": " + hp.error().Text());
  auto port = ParseDecimalPort(hp->port);
  if (!port) return core::Error("dial " + network + ": lookup port " + hp->port + ": invalid port");
  // One deadline covers the look-up and all connect attempts together, so a slow first address
  // leaves less time for the next.
  Mono deadline = t > Duration(0) ? std::chrono::steady_clock::now() + t : kNoDeadline;
  const CancelSlot* slot = ctx ? ctx->cancel.get() : nullptr;
  std::vector<Addr> addrs;
  if (auto ip = GetIP(hp->host)) {
    Addr a;
    if (ip->size() == 4 && family != AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
      in->sin_family = AF_INET;
      in->sin_port = htons(*port);
      memcpy(&in->sin_addr, ip->data(), 4);
      a.len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(*port);
      // An IPv4 literal dialled as tcp6 becomes an IPv4-mapped address: ten zero bytes from the
      // cleared storage, two of 0xff, then the four address bytes.
      if (ip->size() == 4) {
        uint8_t* b = reinterpret_cast<uint8_t*>(&in6->sin6_addr);
        b[10] = b[11] = 0xff;
        memcpy(b + 12, ip->data(), 4);
      } else {
        memcpy(&in6->sin6_addr, ip->data(), 16);
      }
      a.len = sizeof(sockaddr_in6);
    }
    addrs.push_back(a);
  } else if (hp->host.empty()) {
    return core::Error("dial " + network + " " + address + ": missing address");
  } else {
    auto r = Resolve(hp->host, family, deadline, slot);
    if (!r) return core::Error("dial " + network + ": " + r.error().Text());
    addrs = std::move(r.value());
    // The look-up was made without a service, so the port still has to be set in each address.
    for (auto& a : addrs) {
      if (a.ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(*port);
      else reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(*port);
    }
  }
  std::optional<core::Error> first;
  for (const auto& a : addrs) {
    auto c = ConnectOne(a, deadline, t, slot, ctx ? ctx->cancel : nullptr);
    if (c) return c;
    // The first address's failure is the one reported, even if later ones fail differently.
    if (!first) first = c.error();
    if ((slot && slot->Cancelled()) || (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline)) break;
  }
  // Always set here: a literal adds one address and Collect refuses an empty list, so the loop ran
  // at least once.
  return *first;
}

}  // namespace

core::Result<HostPort> SplitHostPort(const std::string& hostport) {
  const char* missingPort = "missing port in address";
  const char* tooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  size_t i = hostport.rfind(':');
  if (i == std::string::npos) return AddrError(hostport, missingPort);
  std::string host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, missingPort);
    // The closing bracket must stand right before the last colon. "[a:b]:80" passes with host a:b,
    // "[a]:80:90" has too many colons, and "[a]b:80" counts as lacking a port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, tooManyColons);
      return AddrError(hostport, missingPort);
    }
    host = hostport.substr(1, end - 1);
    // The searches below start past the matched bracket pair, so they find only stray brackets.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // Without brackets "a:b:80" is ambiguous and refused. The port is not checked here, so "a:"
    // yields an empty one.
    if (host.find(':') != std::string::npos) return AddrError(hostport, tooManyColons);
  }
  if (hostport.find('[', j) != std::string::npos) return AddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string::npos) return AddrError(hostport, "unexpected ']' in address");
  return HostPort{host, hostport.substr(i + 1)};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

core::Result<ConnPtr> Dial(const DialCtx* ctx, const std::string& network, const std::string& address,
                           Duration t, Duration rw) {
  auto c = DialRaw(ctx, network, address, t);
  if (!c) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address, t, rw, c.error());
    return c;
  }
  // Below 2 ns the bare connection is returned, with no deadlines set and no place in the counts.
  if (rw < Duration(2)) return c;
  uint32_t num = g_made.fetch_add(1) + 1;
  uint32_t open = g_open.fetch_add(1) + 1;
  std::string head = core::Sprintf("{conn:%d (%s) addr:%s tout:%s}", num, HeadTime(std::chrono::system_clock::now()),
                                   address, rw);
  log::Debugln(head, "dial;", open, "open");
  int fd = c.value()->Fd();
  // Whole seconds, at least 1: 2.5 s gives 2 and 500 ms gives 1. A linger of 0 would make close
  // reset the connection and drop unsent data.
  linger lg{1, static_cast<int>(std::max<int64_t>(1, rw.count() / 1000000000))};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  return ConnPtr(std::make_unique<toConn>(std::move(c.value()), std::move(head), rw));
}

uint32_t WrappedConnsMade() { return g_made.load(); }
uint32_t WrappedConnsOpen() { return g_open.load(); }

std::string HeadTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast truncates towards zero, which rounds times before the epoch up; stepping back keeps
  // the fraction below from being negative.
  if (secs > t) secs -= std::chrono::seconds(1);
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  tm lt{};
  localtime_r(&tt, &lt);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &lt);
  std::string out = buf;
  // 250 ms gives ".25", 500 ms gives ".5", 70 ms gives ".07", and anything under 10 ms adds no
  // fraction.
  int hundredths = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count() / 10);
  if (hundredths > 0) {
    char h[16];
    snprintf(h, sizeof(h), "%02d", hundredths);
    std::string hs = h;
    while (!hs.empty() && hs.back() == '0') hs.pop_back();
    out += "." + hs;
  }
  return out;
}

toConn::~toConn() {
  // An exception leaving a destructor would end the process, hence the catch-all.
  if (closed_.load() == 0) {
    try {
      (void)Close();
    } catch (...) {
    }
  }
}

core::Result<size_t> toConn::Read(char* buf, size_t n) {
  uint32_t up = uptime::UptimeSeconds.load(std::memory_order_relaxed);
  // The deadline moves only when the uptime counter has changed, which spares a clock call on most
  // busy reads. Reads under one counter value share a deadline, so a later one may get slightly
  // less than rw_.
  if (up != uptimeOnRdDeadline_) {
    uptimeOnRdDeadline_ = up;
    (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + rw_);
  }
  auto r = conn_->Read(buf, n);
  if (!r) handleError(r.error(), "read");
  return r;
}

core::Result<size_t> toConn::Write(const char* buf, size_t n) {
  uint32_t up = uptime::UptimeSeconds.load(std::memory_order_relaxed);
  // Tracked apart from reads; with a shared mark, a read would keep the next write from renewing
  // its own deadline.
  if (up != uptimeOnWrDeadline_) {
    uptimeOnWrDeadline_ = up;
    (void)conn_->SetWriteDeadline(std::chrono::steady_clock::now() + rw_);
  }
  auto r = conn_->Write(buf, n);
  if (!r) handleError(r.error(), "write");
  return r;
}

void toConn::handleError(const core::Error& e, const char* op) {
  // Other errors leave the connection open for its owner to close.
  if (!IsTimeout(e)) return;
  // The exchange lets one caller alone see 0, so g_open is lowered once even if a time-out and
  // Close both get here.
  if (closed_.exchange(1) == 0) {
    uint32_t open = g_open.fetch_sub(1) - 1;
    log::Println(head_, op, "timeout, closing;", open, "open");
    innerClosed_ = true;
    (void)conn_->Close();
  } else {
    log::Println(head_, op, "timeout");
  }
}

core::Status toConn::Close() {
  if (closed_.exchange(1) == 0) {
    uint32_t open = g_open.fetch_sub(1) - 1;
    log::Debugln(head_, "close;", open, "open");
  }
  // After a time-out has closed the socket, the owner's own Close ends here with the
  // closed-connection error.
  if (innerClosed_) return core::Error("close tcp " + conn_->LocalAddr() + "->" + conn_->RemoteAddr() +
                                       ": use of closed network connection");
  innerClosed_ = true;
  return conn_->Close();
}

}  // namespace qz::xnet
