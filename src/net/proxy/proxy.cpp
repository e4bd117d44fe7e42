/*
 * Decides which dialer a connection uses: the direct one, a SOCKS5 one, or a per-host mix of both.
 * Environment variables and URLs are turned into dialers that reach their proxy server through a
 * forwarding dialer passed in at construction. A bypass list is sorted once into networks,
 * addresses, zones and host names, and each dial then tests the target host against them. The
 * direct dialer sits in a mutex-guarded slot, and since a SOCKS dialer keeps the one it was given,
 * replacing the slot affects just the dialers made afterwards.
 */
#include "net/proxy/proxy.h"

#include <cstdlib>
#include <mutex>

#include "core/kit/gofmt.h"

namespace qz::xnet::proxy {

namespace {

// Until the network set-up: no time-out, no keep-alive.
class PlainDialer : public Dialer {
 public:
  core::Result<ConnPtr> DialContext(const DialCtx* ctx, const std::string& network,
                                    const std::string& address) override {
    return xnet::Dial(ctx, network, address, Duration(0), Duration(0));
  }
};

// Guards the slot; Direct() copies the pointer under it, so a dialer being replaced stays alive
// for those still using it.
std::mutex g_directMu;
DialerPtr& DirectSlot() {
  static DialerPtr d = std::make_shared<PlainDialer>();
  return d;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\v' || s[b] == '\f')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\v' ||
                   s[e - 1] == '\f'))
    --e;
  return s.substr(b, e - b);
}

// An IP literal as the bypass lists read it (no brackets).
std::optional<IPBytes> ParseIPLiteral(const std::string& s) {
  // A bracketed "[::1]" is therefore no address here, and in a bypass list it ends up among the
  // host names.
  if (s.empty() || s[0] == '[') return std::nullopt;
  return GetIP(s);
}

bool EndsWith(const std::string& s, const std::string& suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

DialerPtr FromVariable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return nullptr;
  std::string value = v;
  if (value.find("://") == std::string::npos) value = "socks://" + value;
  auto u = ParseURL(value);
  if (!u) return nullptr;
  auto d = FromURL(u.value(), Direct());
  if (!d) return nullptr;
  const char* np = std::getenv("NO_PROXY");
  if (!np || !*np) np = std::getenv("no_proxy");
  if (!np || !*np) return d.value();
  auto ph = std::make_shared<PerHost>(d.value(), Direct());
  ph->AddFromString(np);
  return ph;
}

}  // namespace

DialerPtr Direct() {
  std::lock_guard<std::mutex> g(g_directMu);
  return DirectSlot();
}

void SetDirect(DialerPtr d) {
  std::lock_guard<std::mutex> g(g_directMu);
  DirectSlot() = std::move(d);
}

std::optional<IPNet> ParseCIDR(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = ParseIPLiteral(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string b = s.substr(slash + 1);
  // Three digits at most, so the atoi below cannot overflow.
  if (b.empty() || b.size() > 3) return std::nullopt;
  for (char c : b)
    if (c < '0' || c > '9') return std::nullopt;
  int bits = std::atoi(b.c_str());
  bool v4 = s.substr(0, slash).find(':') == std::string::npos;
  if (!v4 && ip->size() == 4) {
    // An IPv4-mapped IPv6 network: keep it in the 16-byte form.
    IPBytes m(16, 0);
    m[10] = m[11] = 0xff;
    std::copy(ip->begin(), ip->end(), m.begin() + 12);
    ip = m;
  }
  int maxBits = static_cast<int>(ip->size()) * 8;
  if (bits > maxBits) return std::nullopt;
  IPNet n;
  n.ip = *ip;
  n.bits = bits;
  // Bit 0 is the top bit of byte 0. For /12 the first bit cleared is i = 12: byte 1, mask 0x80 >>
  // 4 = 0x08.
  for (int i = 0; i < maxBits; ++i)
    if (i >= bits) n.ip[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  return n;
}

bool IPNet::Contains(const IPBytes& a) const {
  IPBytes x = a;
  // An IPv4 address is widened to its mapped form to be compared with a 16-byte network; other
  // length differences mean no match.
  if (ip.size() == 16 && x.size() == 4) {
    IPBytes m(16, 0);
    m[10] = m[11] = 0xff;
    std::copy(x.begin(), x.end(), m.begin() + 12);
    x = m;
  }
  if (x.size() != ip.size()) return false;
  for (int i = 0; i < bits; ++i) {
    uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((x[static_cast<size_t>(i / 8)] & bit) != (ip[static_cast<size_t>(i / 8)] & bit)) return false;
  }
  return true;
}

void PerHost::AddFromString(const std::string& s) {
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string item = Trim(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) {
      // The slash is tested first: a malformed network is dropped and not kept as a host name.
      if (item.find('/') != std::string::npos) {
        if (auto n = ParseCIDR(item)) AddNetwork(*n);
      } else if (auto ip = ParseIPLiteral(item)) {
        AddIP(*ip);
      } else if (item.compare(0, 2, "*.") == 0) {
        // Drops just the star, so "*.example.com" is stored as ".example.com".
        AddZone(item.substr(1));
      } else {
        AddHost(item);
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void PerHost::AddZone(std::string zone) {
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  // Each stored zone begins with a dot; Bypass relies on that both for the suffix test and when it
  // strips the first character.
  if (zone.empty() || zone[0] != '.') zone = "." + zone;
  bypassZones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  bypassHosts_.push_back(std::move(host));
}

bool PerHost::Bypass(const std::string& host) const {
  // An IP address is judged by networks and addresses alone and does not reach the name lists.
  if (auto ip = ParseIPLiteral(host)) {
    for (const auto& n : bypassNetworks_)
      if (n.Contains(*ip)) return true;
    for (const auto& b : bypassIPs_)
      if (b == *ip) return true;
    return false;
  }
  for (const auto& z : bypassZones_) {
    // The leading dot keeps "notexample.com" from matching ".example.com"; the next test lets the
    // bare "example.com" match as well.
    if (EndsWith(host, z)) return true;
    if (host == z.substr(1)) return true;
  }
  for (const auto& h : bypassHosts_)
    if (host == h) return true;
  return false;
}

core::Result<ConnPtr> PerHost::DialContext(const DialCtx* ctx, const std::string& network, const std::string& address) {
  // The split serves the choice of dialer; the chosen one gets the address unchanged.
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  return dialerForRequest(hp->host)->DialContext(ctx, network, address);
}

core::Result<DialerPtr> FromURL(URL& u, DialerPtr forward) {
  if (u.scheme.empty() || u.host.empty()) return core::Error("proxy: invalid URL");
  Auth auth;
  if (u.hasUser) {
    auth.User = u.user;
    if (u.hasPassword) auth.Password = u.password;
  }
  // A failed split is first taken as a missing port: "proxy.example" becomes "proxy.example:1080".
  // If that fails to split too, the host itself is malformed.
  if (auto hp = SplitHostPort(u.host); !hp) {
    std::string withPort = u.host + ":1080";
    if (!SplitHostPort(withPort)) return core::Error("proxy: invalid Host " + u.host);
    u.host = withPort;
  } else {
    auto p = core::ParseInt(hp->port, 10, 64);
    if (!p || p.value() < 1 || p.value() > 65535) return core::Error("proxy: invalid port in " + u.host);
  }
  // socks5h asks the proxy to resolve names: the client always sends them as names.
  if (u.scheme == "socks" || u.scheme == "socks5" || u.scheme == "socks5h") {
    auto s = std::make_shared<socks5>(auth.User, auth.Password, u.host, forward);
    // The handshake takes over the forwarding dialer's time-out when it has a positive one;
    // otherwise the socks5 default of 30 seconds stays.
    if (auto* t = dynamic_cast<TimeoutCapableDialer*>(forward.get()); t && t->DialTimeout() > Duration(0))
      s->SetHandshakeTimeout(t->DialTimeout());
    return DialerPtr(s);
  }
  return core::Error("proxy: unknown scheme: " + u.scheme);
}

DialerPtr FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto d = FromVariable(name)) return d;
  }
  // Returns the slot's own object and no wrapper, because MakeTransport recognises "no SOCKS
  // proxy" by comparing pointers.
  return Direct();
}

}  // namespace qz::xnet::proxy
