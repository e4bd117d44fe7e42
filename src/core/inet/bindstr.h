// Bind strings: "ip:port" texts of listening endpoints, checked and put into one canonical form
// ("10.1.2.3:9042", "[fe80::1]:9042"), optionally resolving a host name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/error.h"

namespace qz::xnet {

// 4 bytes for IPv4 (IPv4-mapped IPv6 included), 16 bytes for IPv6.
using IPBytes = std::vector<uint8_t>;

// Parses an IP address: a dotted quad (leading zeros read in decimal) or IPv6 with "::" and an
// optional dotted-quad tail, without zone; optionally in brackets. None when it is not one.
std::optional<IPBytes> GetIP(std::string_view s);

// The standard text of GetIP's result, or "".
std::string GetIPStr(std::string_view s);

// Text of 4 or 16 address bytes (dotted quad, or compressed IPv6).
std::string IPText(const IPBytes& ip);

struct IPAndPort {
  IPBytes ip;
  uint16_t port = 0;
};
// Splits "ip:port", "[ipv6]:port", "ipv6:port" and, with allowZero, "0:port" (all IPv6 addresses).
std::optional<IPAndPort> getIPandPort(std::string_view s, bool allowZero);

// Canonical bind text of an address with a port, or "" when the text is not one.
std::string GetBindStr(std::string_view s);

// The host and port of "host:port" (host optionally bracketed); {"", 0} when not of that shape.
struct HostAndPort {
  std::string host;
  uint16_t port = 0;
};
HostAndPort SplitHostAndPort(std::string_view s);

// Looks a host name up: its addresses in the resolver's order, or an error.
using HostResolver = std::function<core::Result<std::vector<IPBytes>>(const std::string& host)>;
// The system's name resolution (getaddrinfo, IPv4 and IPv6).
core::Result<std::vector<IPBytes>> SystemResolve(const std::string& host);

// GetBindStr's one result when the text is an address; otherwise the host is looked up and each
// address becomes one bind with the port. Empty when invalid or unresolvable.
std::vector<std::string> GetOrResolveBindStr(std::string_view s);
std::vector<std::string> GetOrResolveBindStr(std::string_view s, const HostResolver& resolve);

// A decimal port: digits only, leading zeros allowed, at most 65535.
std::optional<uint16_t> ParseDecimalPort(std::string_view s);

}  // namespace qz::xnet
