/*
 * Works out which local address and port pairs a capture should watch, from bind texts and a
 * device name. GetCaptureDevices settles the names and passes each through DenormalizeBindings,
 * which enters the namespace and has DenormalizePinned gather the device's addresses, resolve the
 * binds and replace unspecified ones by those addresses. Listings and namespace entry come through
 * a DeviceEnv, which callers may supply; SystemDeviceEnv is the real one. A device-level failure
 * travels in Netdevice::Err and keeps that device out of the capture list. SniffableDeviceIPs is a
 * separate path that picks global addresses by interface name.
 */
#include "capture/devices.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "capture/netns.h"
#include "core/inet/inet.h"
#include "core/log/log.h"

namespace qz::sniffer {

namespace {
// Set once, never changed: named devices take their addresses from the system's list.
constexpr bool usePcapListing = false;

bool IsIPv4(const xnet::IPBytes& ip) { return ip.size() == 4 || (ip.size() == 16 && core::IsIPv4Mapped(ip.data())); }

xnet::IPBytes To4(const xnet::IPBytes& ip) {
  if (ip.size() == 16 && core::IsIPv4Mapped(ip.data())) return xnet::IPBytes(ip.begin() + 12, ip.end());
  return ip;
}

bool IsUnspecified(const xnet::IPBytes& ip) {
  // An empty address also passes, since all_of holds for no bytes; callers that care check the
  // length as well.
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

bool IsGlobalUnicast(const xnet::IPBytes& raw) {
  xnet::IPBytes ip = To4(raw);
  if (ip.size() == 4) {
    if (IsUnspecified(ip)) return false;
    if (ip[0] == 127) return false;                    // loopback
    if (ip[0] >= 224 && ip[0] <= 239) return false;    // multicast
    if (ip[0] == 169 && ip[1] == 254) return false;    // link-local
    if (ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255) return false;  // broadcast
    return true;
  }
  if (ip.size() != 16 || IsUnspecified(ip)) return false;
  bool loopback = std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
  if (loopback) return false;
  if (ip[0] == 0xff) return false;                          // multicast
  // The mask keeps the top two bits of the second byte, which covers fe80 to febf: 0xbf & 0xc0 is
  // 0x80, while 0xc0 & 0xc0 is not.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

std::string TextBeforeSlash(const std::string& s) { return s.substr(0, s.find('/')); }

// Resolves one bind text to a TCP address (literal addresses; a host name is looked up).
core::Result<TcpAddr> ResolveTCPAddr(const std::string& bind) {
  // Literal addresses end here without a look-up; only text that does not parse as one goes on to
  // the system resolver.
  if (auto a = xnet::getIPandPort(bind, true)) return TcpAddr{To4(a->ip), a->port};
  auto hp = xnet::SplitHostAndPort(bind);
  if (hp.host.empty()) return core::Error("address " + bind + ": invalid TCP address");
  auto ips = xnet::SystemResolve(hp.host);
  if (!ips.ok()) return ips.error();
  if (ips->empty()) return core::Error("lookup " + hp.host + ": no such host");
  // IPv4 first, as the usual resolvers of TCP addresses prefer it.
  for (const auto& ip : ips.value()) {
    if (ip.size() == 4) return TcpAddr{ip, hp.port};
  }
  // No IPv4 result was found, so the first address the resolver gave is used; the list is known
  // not to be empty here.
  return TcpAddr{ips->front(), hp.port};
}

// Empty parts are kept: "a,,b" gives three items and an empty text gives one empty item, which
// then goes to ResolveTCPAddr like any other bind.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(',', start);
    if (p == std::string::npos) break;
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// Translates the system's IFF_ bits one by one into the kIf bits, so the rest of the code does not
// depend on the platform's bit layout.
uint32_t GoFlags(unsigned ifFlags) {
  uint32_t f = 0;
  if (ifFlags & IFF_UP) f |= kIfUp;
  if (ifFlags & IFF_BROADCAST) f |= kIfBroadcast;
  if (ifFlags & IFF_LOOPBACK) f |= kIfLoopback;
  if (ifFlags & IFF_POINTOPOINT) f |= kIfPointToPoint;
  if (ifFlags & IFF_MULTICAST) f |= kIfMulticast;
  if (ifFlags & IFF_RUNNING) f |= kIfRunning;
  return f;
}

int PrefixLen(const sockaddr* mask, int family) {
  // An address without a netmask counts as a single host.
  if (mask == nullptr) return family == AF_INET ? 32 : 128;
  const uint8_t* b;
  size_t n;
  if (family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += std::popcount(static_cast<unsigned>(b[i]));
  return bits;
}
}  // namespace

std::string InterfaceFlagsString(uint32_t flags) {
  static const char* kNames[] = {"up", "broadcast", "loopback", "pointtopoint", "multicast", "running"};
  std::string s;
  // The bit number is the index into kNames, so the order of the names matters: flags 5 (bits 0
  // and 2) gives "up|loopback". Bits above 5 are ignored, and "0" stands for no named bit.
  for (int i = 0; i < 6; i++) {
    if (flags & (1u << i)) {
      if (!s.empty()) s += '|';
      s += kNames[i];
    }
  }
  return s.empty() ? "0" : s;
}

std::string IfAddr::String() const { return xnet::IPText(To4(IP)) + "/" + std::to_string(PrefixLen); }

core::Result<std::vector<OsInterface>> ListOsInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::Error(std::string("route ip+net: ") + std::strerror(errno));
  std::map<std::string, OsInterface> byName;
  // getifaddrs gives one entry per address, so an interface can appear several times; the map
  // gathers its entries under one name. Entries of other address families, or with no address,
  // still record the name and flags.
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    OsInterface& i = byName[a->ifa_name];
    i.Name = a->ifa_name;
    i.Flags = GoFlags(a->ifa_flags);
    if (a->ifa_addr == nullptr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam == AF_INET) {
      const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
      i.Addrs.push_back(IfAddr{xnet::IPBytes(b, b + 4), PrefixLen(a->ifa_netmask, AF_INET)});
    } else if (fam == AF_INET6) {
      const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
      i.Addrs.push_back(IfAddr{xnet::IPBytes(b, b + 16), PrefixLen(a->ifa_netmask, AF_INET6)});
    }
  }
  ::freeifaddrs(list);
  std::vector<OsInterface> out;
  for (auto& [name, i] : byName) {
    // if_nametoindex gives 0 when the name is no longer known, so such an interface sorts first.
    // Equal indexes keep the map's name order.
    i.Index = static_cast<int>(::if_nametoindex(name.c_str()));
    out.push_back(std::move(i));
  }
  std::stable_sort(out.begin(), out.end(), [](const OsInterface& a, const OsInterface& b) { return a.Index < b.Index; });
  return out;
}

const DeviceEnv& SystemDeviceEnv() {
  static const DeviceEnv env{
      ListOsInterfaces,
      [] { return pcap::FindAllDevs(); },
      [](const std::function<void()>& fn) { ps::RunInJoinedNamespace(fn); },
  };
  return env;
}

// Gives a port only when all binds share it: 9042 and 9042 gives 9042, while 9042 and 9142, or no
// binds at all, gives -1.
int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  for (const auto& b : Binds) {
    if (b.Port != Binds[0].Port) return -1;
  }
  return Binds[0].Port;
}

std::string Netdevice::String() const {
  std::string flags;
  if (Err) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  std::string binds;
  for (size_t i = 0; i < Binds.size(); i++) {
    if (i > 0) binds += " | ";
    binds += Binds[i].String();
  }
  return core::Sprintf("%s(%s%s)", Name, flags, binds);
}

bool usePcapPackage() {
  static std::once_flag once;
  // The choice is logged on the first call only, however many devices are examined and from
  // whichever thread.
  std::call_once(once, [] {
    log::Println(usePcapListing ? "Using pcap package to list network interfaces"
                                : "Using net package to list network interfaces");
  });
  return usePcapListing;
}

DeviceAddrs sniffableAddrs_net(const std::string& device, int level, const DeviceEnv& env) {
  auto lg = [&](const std::string& text) {
    // A negative level silences the function; DenormalizePinned passes -1 when quiet.
    if (level >= 0) log::Writef(level, "%s", text);
  };
  auto ifs = env.interfaces();
  // Points into the list held by ifs, which therefore has to stay alive until the addresses are
  // copied out.
  const OsInterface* found = nullptr;
  if (ifs.ok()) {
    for (const auto& i : ifs.value()) {
      if (i.Name == device) {
        found = &i;
        break;
      }
    }
  }
  if (found == nullptr) {
    lg(core::Sprintf("no iface matches %s", device));
    return {};
  }
  DeviceAddrs out;
  // Set before the address checks, so the caller learns of a loopback device even when no
  // addresses come back.
  out.isLoopback = (found->Flags & kIfLoopback) != 0;
  if (found->AddrErr) {
    lg(core::Sprintf("iface %s err: %s", device, found->AddrErr->Text()));
    return out;
  }
  if (found->Addrs.empty()) {
    lg(core::Sprintf("iface %s has no addr", device));
    return out;
  }
  lg(core::Sprintf("iface %s has addr: %v", device, found->Addrs));
  out.addrs = found->Addrs;
  return out;
}

DeviceAddrs sniffableAddrs_pcap(const std::string& device, int level, const DeviceEnv& env) {
  auto lg = [&](const std::string& text) {
    if (level >= 0) log::Writef(level, "%s", text);
  };
  auto devs = env.pcapDevices();
  const pcap::Interface* found = nullptr;
  if (devs.ok()) {
    for (const auto& d : devs.value()) {
      if (d.Name == device) {
        found = &d;
        break;
      }
    }
  }
  if (found == nullptr) {
    lg(core::Sprintf("no iface matches %s", device));
    return {};
  }
  DeviceAddrs out;
  out.isLoopback = (found->Flags & pcap::kFlagLoopback) != 0;
  // This listing supplies addresses without masks, so each gets the full host length.
  for (const auto& ip : found->Addresses) out.addrs.push_back(IfAddr{ip, ip.size() == 4 ? 32 : 128});
  if (out.addrs.empty()) {
    lg(core::Sprintf("iface %s has no addr", device));
  } else {
    lg(core::Sprintf("iface %s has addr: %v", device, out.addrs));
  }
  return out;
}

namespace {

Netdevice DenormalizePinned(const std::vector<std::string>& binds, bool ipv6, bool quiet, const std::string& device,
                            const DeviceEnv& env) {
  auto ln = [quiet](int level, const auto&... a) {
    if (!quiet) log::Writeln(level, a...);
  };
  auto lf = [quiet](int level, std::string_view f, const auto&... a) {
    if (!quiet) log::Writef(level, f, a...);
  };
  Netdevice dev;
  dev.Name = device;
  std::vector<IfAddr> addrs;
  // The test device gets fixed loopback addresses and never consults the environment.
  if (device == kTestDevice) {
    addrs = {IfAddr{{127, 0, 0, 1}, 8}, IfAddr{xnet::IPBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128}};
    lf(log::INFO, "testing device addr: %v", addrs);
  } else if (device == "any") {
    auto ifs = env.interfaces();
    std::string cause;
    if (!ifs.ok()) {
      cause = ifs.error().Text();
    } else {
      // "any" pools the addresses of all interfaces, so an unspecified bind later expands to every
      // one of them.
      for (const auto& i : ifs.value()) addrs.insert(addrs.end(), i.Addrs.begin(), i.Addrs.end());
      if (addrs.empty()) cause = "no interface address";
    }
    if (!cause.empty()) {
      dev.Err = core::Error(core::Sprintf("iface %s error retrieving addresses: %s", device, cause));
      lf(log::WARN, "%v", *dev.Err);
      return dev;
    }
    lf(log::INFO, "iface %s addresses: %v", device, addrs);
  } else {
    int level = quiet ? -1 : log::INFO;
    DeviceAddrs da = usePcapPackage() ? sniffableAddrs_pcap(device, level, env) : sniffableAddrs_net(device, level, env);
    dev.IsLoopback = da.isLoopback;
    // Err stays unset here, so GetCaptureDevices keeps the device with an empty bind list. A name
    // that matches no interface ends the same way.
    if (da.addrs.empty()) return dev;
    addrs = std::move(da.addrs);
  }

  bool hasIPv4 = false, hasIPv6 = false;
  std::vector<IfAddr> parsed;
  for (const auto& a : addrs) {
    // String() applies To4 first, so a mapped address is parsed again from its dotted IPv4 form
    // and counted as IPv4.
    auto ip = xnet::GetIP(TextBeforeSlash(a.String()));
    if (!ip) continue;
    if (ip->size() == 4) {
      hasIPv4 = true;
    } else {
      hasIPv6 = true;
      // An unspecified IPv6 address on the device is taken to cover IPv4 too.
      if (IsUnspecified(*ip)) hasIPv4 = true;
    }
    parsed.push_back(IfAddr{*ip, a.PrefixLen});
  }
  if (!hasIPv4 && !hasIPv6) {
    dev.Err = core::Error(core::Sprintf("iface %s does not support IPv4 nor IPv6", device));
    lf(log::INFO, "%v", *dev.Err);
    return dev;
  }

  std::vector<TcpAddr> added;
  for (const auto& bind : binds) {
    auto r = ResolveTCPAddr(bind);
    if (!r.ok()) {
      lf(log::WARN, "Unable to resolve TCP address %s: %s", bind, r.error().Text());
      // One bind that fails to resolve is dropped and the others still count.
      continue;
    }
    TcpAddr addr = r.value();
    bool v4 = IsIPv4(addr.IP);
    if (v4) {
      addr.IP = To4(addr.IP);
      if (!hasIPv4) {
        ln(log::INFO, "ResolveTCPAddr", bind, "=>", addr.String(), "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      ln(log::INFO, "ResolveTCPAddr", bind, "=>", addr.String(), "(IPv4)");
    } else if (ipv6 && hasIPv6) {
      ln(log::INFO, "ResolveTCPAddr", bind, "=>", addr.String(), "(IPv6)");
    } else if (!IsUnspecified(addr.IP)) {
      ln(log::INFO, "ResolveTCPAddr", bind, "=>", addr.String(), "(IPv6) -- skipping (specific IPv6)");
      continue;
    } else {
      TcpAddr v4addr{xnet::IPBytes{0, 0, 0, 0}, addr.Port};
      ln(log::INFO, "ResolveTCPAddr", bind, "=>", addr.String(), "(IPv6) =>", v4addr.String(), "(IPv4)");
      addr = v4addr;
      // Must follow the new address, because the expansion below uses v4 to leave out the device's
      // IPv6 addresses.
      v4 = true;
    }
    if (!IsUnspecified(addr.IP)) {
      lf(log::DEBUG, v4 ? "ip %s (IPv4)" : "ip %s (IPv6)", xnet::IPText(addr.IP));
      added.push_back(addr);
      continue;
    }
    ln(log::DEBUG, "tcpAddr IP IsUnspecified");
    for (const auto& a : parsed) {
      std::string ipText = xnet::IPText(a.IP);
      if (a.IP.size() == 4) {
        ln(log::DEBUG, "if", a.String(), "ip", ipText, "(IPv4)");
        added.push_back(TcpAddr{a.IP, addr.Port});
      } else if (!v4) {
        ln(log::DEBUG, "if", a.String(), "ip", ipText, "(IPv6)");
        added.push_back(TcpAddr{a.IP, addr.Port});
      } else {
        ln(log::DEBUG, "if", a.String(), "ip", ipText, "(IPv6) -- skipping (bind is IPv4)");
      }
    }
  }

  std::map<std::string, TcpAddr> unique;  // ordered by text
  for (auto& a : added) unique.emplace(a.String(), a);
  for (auto& [text, a] : unique) {
    lf(log::INFO, a.IP.size() == 4 ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", text);
    dev.Binds.push_back(a);
  }
  return dev;
}

}  // namespace

Netdevice DenormalizeBindings(const std::string& bindings, bool ipv6, bool quiet, const std::string& device,
                              const DeviceEnv& env) {
  if (!quiet) log::Printf("bindingscsv %s iface %s", bindings, device);
  auto binds = SplitComma(bindings);
  Netdevice dev;
  // Interface listing and host look-ups share one namespace entry, so they run in the same network
  // view. The result is written through a reference, so inNamespace has to finish the callback
  // before it returns.
  env.inNamespace([&] { dev = DenormalizePinned(binds, ipv6, quiet, device, env); });
  return dev;
}

core::Result<std::vector<std::string>> NetworkDevices(const DeviceEnv& env) {
  env.inNamespace([] {});
  // The single name "any" makes DenormalizePinned consider every interface's addresses.
  return std::vector<std::string>{"any"};
}

std::vector<Netdevice> GetCaptureDevices(const std::string& device, const std::string& bindings, bool ipv6,
                                         bool quiet, const DeviceEnv& env) {
  logInterfacesInfo(env);
  std::vector<std::string> names;
  if (!device.empty()) {
    names.push_back(device);
  } else {
    auto d = NetworkDevices(env);
    if (d.ok()) names = d.value();
  }
  std::vector<Netdevice> out;
  for (const auto& n : names) {
    Netdevice dev = DenormalizeBindings(bindings, ipv6, quiet, n, env);
    // Only Err excludes a device; one with no binds is still returned, and its Port() is -1.
    if (!dev.Err) out.push_back(std::move(dev));
  }
  return out;
}

std::vector<xnet::IPBytes> SniffableDeviceIPs(const std::string& pattern, bool ipv6, const DeviceEnv& env) {
  std::vector<xnet::IPBytes> out;
  RE2 re(pattern, RE2::Quiet);
  // An invalid pattern gives an empty result without a log line, just as a failed interface
  // listing does.
  if (!re.ok()) return out;
  auto ifs = env.interfaces();
  if (!ifs.ok()) return out;
  std::set<std::string> seen;
  for (const auto& i : ifs.value()) {
    // The match is unanchored: "eth" also selects "veth0", and an empty pattern selects every
    // interface.
    if (!RE2::PartialMatch(i.Name, re) || i.AddrErr) continue;
    for (const auto& a : i.Addrs) {
      auto ip = xnet::GetIP(TextBeforeSlash(a.String()));
      if (!ip || !IsGlobalUnicast(*ip)) continue;
      if (ip->size() == 16 && !ipv6) continue;
      // An address present on several interfaces is returned once, at the place where it was first
      // seen.
      if (!seen.insert(xnet::IPText(*ip)).second) continue;
      out.push_back(*ip);
    }
  }
  return out;
}

namespace detail {
// Logs the pcap and the system listing independently, so a failure of one does not hide the other.
void LogInterfaces(const DeviceEnv& env) {
  env.inNamespace([&] {
    auto devs = env.pcapDevices();
    if (!devs.ok()) {
      log::Warnf("IFlist/pcap: cannot list network interfaces: %v", devs.error());
    } else if (devs->empty()) {
      log::Warnf("IFlist/pcap: no network interfaces detected");
    } else {
      std::string line = "IFlist/pcap:";
      for (const auto& d : devs.value()) {
        std::vector<std::string> addrs;
        for (const auto& ip : d.Addresses) addrs.push_back(xnet::IPText(To4(ip)));
        line += core::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", d.Name, InterfaceFlagsString(d.Flags), addrs);
      }
      log::Printf("%s", line);
    }
    auto ifs = env.interfaces();
    if (!ifs.ok()) {
      log::Warnf("IFlist/net: cannot list network interfaces: %v", ifs.error());
    } else if (ifs->empty()) {
      log::Warnf("IFlist/net: no network interfaces detected");
    } else {
      std::string line = "IFlist/net:";
      for (const auto& i : ifs.value()) {
        std::vector<IfAddr> addrs;
        // An interface whose addresses could not be read is still listed, with an empty address
        // list.
        if (!i.AddrErr) addrs = i.Addrs;
        line += core::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", i.Name, InterfaceFlagsString(i.Flags), addrs);
      }
      log::Printf("%s", line);
    }
  });
}
}  // namespace detail

void logInterfacesInfo(const DeviceEnv& env) {
  static std::atomic<bool> done{false};
  // The exchange lets exactly one caller through, even when several threads arrive together; the
  // others return at once, perhaps before the listing is written.
  if (done.exchange(true)) return;
  detail::LogInterfaces(env);
}

}  // namespace qz::sniffer
