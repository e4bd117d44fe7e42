// Proxy selection: a SOCKS5 client dialer (RFC 1928, username/password of RFC 1929, CONNECT
// only), the per-host bypass dialer, and the choice of a SOCKS proxy from a URL or from the
// SOCKS_SERVER, ALL_PROXY and all_proxy variables with NO_PROXY/no_proxy as bypass list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/inet/bindstr.h"
#include "core/kit/error.h"
#include "net/dial.h"
#include "net/url.h"

namespace qz::xnet::proxy {

using xnet::Dialer;
using DialerPtr = std::shared_ptr<Dialer>;

// The process-wide dialer for direct connections: a plain dialer without time-out until the
// network set-up installs its time-out-capable one.
DialerPtr Direct();
void SetDirect(DialerPtr d);

struct Auth {
  std::string User;
  std::string Password;
};

class socks5 : public Dialer {
 public:
  socks5(std::string user, std::string password, std::string addr, DialerPtr forward)
      : user_(std::move(user)), password_(std::move(password)), addr_(std::move(addr)), forward_(std::move(forward)) {}
  core::Result<ConnPtr> DialContext(const DialCtx* ctx, const std::string& network,
                                    const std::string& address) override;
  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The handshake (greeting to reply) must end this long after the dial began (the dial
  // time-out it shares with the connection to the server).
  void SetHandshakeTimeout(Duration d) { handshake_ = d; }

 private:
  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  DialerPtr forward_;
  Duration handshake_ = std::chrono::seconds(30);
};

// A bypass network in CIDR form.
struct IPNet {
  IPBytes ip;  // 4 or 16 bytes, masked
  int bits = 0;
  bool Contains(const IPBytes& a) const;
};

// Sends listed hosts to `bypass` and every other host to `def`.
class PerHost : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}
  // Items separated by ",": CIDR networks, IP addresses, "*.zone" suffixes, exact host names.
  void AddFromString(const std::string& s);
  void AddZone(std::string zone);
  void AddHost(std::string host);
  void AddNetwork(IPNet n) { bypassNetworks_.push_back(std::move(n)); }
  void AddIP(IPBytes ip) { bypassIPs_.push_back(std::move(ip)); }
  // True when the host bypasses the proxy.
  bool Bypass(const std::string& host) const;
  const DialerPtr& dialerForRequest(const std::string& host) const { return Bypass(host) ? bypass_ : def_; }
  core::Result<ConnPtr> DialContext(const DialCtx* ctx, const std::string& network,
                                    const std::string& address) override;

  const std::vector<IPNet>& bypassNetworks() const { return bypassNetworks_; }
  const std::vector<IPBytes>& bypassIPs() const { return bypassIPs_; }
  const std::vector<std::string>& bypassZones() const { return bypassZones_; }
  const std::vector<std::string>& bypassHosts() const { return bypassHosts_; }
  const DialerPtr& def() const { return def_; }
  const DialerPtr& bypass() const { return bypass_; }

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IPBytes> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// A SOCKS5 dialer for a socks://, socks5:// or socks5h:// URL. A host part without port gets ":1080"
// (written back into u).
core::Result<DialerPtr> FromURL(URL& u, DialerPtr forward);

// The first usable of SOCKS_SERVER, ALL_PROXY, all_proxy (with NO_PROXY/no_proxy bypass), or
// Direct() itself when none names a SOCKS proxy.
DialerPtr FromEnvironment();

// CIDR parse ("10.0.0.0/8", "fd00::/8").
std::optional<IPNet> ParseCIDR(const std::string& s);

}  // namespace qz::xnet::proxy
