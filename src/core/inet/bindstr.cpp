/*
 * Turns endpoint text into address bytes plus a port and prints them back in one canonical form.
 * GetOrResolveBindStr first tries the text as a literal address: GetBindStr splits it with
 * getIPandPort, which parses the address through GetIP, and then joins the parts again. When that
 * gives nothing, the text is split as host and port and the host goes to a resolver. Bad input is
 * reported as nullopt or an empty value, and no state is kept between calls.
 */
#include "core/inet/bindstr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/kit/gofmt.h"
#include "core/inet/inet.h"

namespace qz::xnet {

namespace {

// Four decimal parts of at most 255, leading zeros allowed.
bool ParseIPv4(std::string_view s, uint8_t out[4]) {
  size_t pos = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      pos++;
    }
    unsigned v = 0;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The bound is tested after each digit, so v never passes 2559 and a long digit run cannot
      // overflow: "010" gives 10, "256" fails at its third digit.
      v = v * 10 + unsigned(s[pos] - '0');
      if (v > 255) return false;
      pos++;
    }
    if (pos == start) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  return pos == s.size();
}

// Fills ip from the left and notes in ellipsis the byte offset where "::" stood; the bytes after
// it move to the end once their number is known. For "fe80::1", i ends at 4 with ellipsis 2, so
// bytes 2 and 3 move to 14 and 15 and bytes 2 to 13 become zero. On failure ip may be partly
// written.
bool ParseIPv6(std::string_view s, uint8_t ip[16]) {
  std::memset(ip, 0, 16);
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    size_t c = 0;
    unsigned n = 0;
    while (c < s.size() && core::HexDigitValue(s[c]) >= 0) {
      // A fifth hex digit is refused, which keeps n within the 16 bits stored below.
      if (c == 4) return false;
      n = n * 16 + unsigned(core::HexDigitValue(s[c]));
      c++;
    }
    if (c == 0) return false;
    if (c < s.size() && s[c] == '.') {
      // The digits before the dot were scanned as hex, but s has not advanced, so ParseIPv4 reads
      // the tail from its first digit. Without "::" the tail must fill exactly the last four
      // bytes.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      if (!ParseIPv4(s, ip + i)) return false;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(n >> 8);
    ip[i + 1] = static_cast<uint8_t>(n);
    i += 2;
    s.remove_prefix(c);
    if (s.empty()) break;
    // A single trailing colon is refused, which also guarantees a character to look at after the
    // prefix is removed.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text can be left over once 16 bytes are filled, as with a ninth group.
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int n = 16 - i;
    // Copies from the high end down, because source and target can overlap and a forward copy
    // would overwrite bytes not yet moved.
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; j--) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero group
  }
  return true;
}

using core::SplitAll;

// Brackets keep the colons of a 16-byte address apart from the one before the port.
std::string JoinBind(const IPBytes& ip, uint16_t port) {
  std::string t = IPText(ip);
  if (ip.size() == 16) return "[" + t + "]:" + std::to_string(port);
  return t + ":" + std::to_string(port);
}

}  // namespace

std::optional<uint16_t> ParseDecimalPort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<IPBytes> GetIP(std::string_view s) {
  // The shortest address is "::"; this also keeps the bracket handling below within the text.
  if (s.size() < 2) return std::nullopt;
  if (s[0] == '[') {
    if (s.back() != ']') return std::nullopt;
    s = s.substr(1, s.size() - 2);
  }
  size_t p = s.find_first_of(".:");
  if (p == std::string_view::npos) return std::nullopt;
  if (s[p] == '.') {
    IPBytes ip(4);
    if (!ParseIPv4(s, ip.data())) return std::nullopt;
    return ip;
  }
  IPBytes ip(16);
  if (!ParseIPv6(s, ip.data())) return std::nullopt;
  // Reduced to four bytes, so the mapped and the dotted spelling of an address give the same
  // result.
  if (core::IsIPv4Mapped(ip.data())) return IPBytes(ip.begin() + 12, ip.end());
  return ip;
}

std::string IPText(const IPBytes& ip) {
  if (ip.size() == 4) return core::FormatIPv4(ip.data());
  if (ip.size() == 16) return core::FormatIPv6(ip.data());
  return "";
}

std::string GetIPStr(std::string_view s) {
  auto ip = GetIP(s);
  return ip ? IPText(*ip) : std::string();
}

std::optional<IPAndPort> getIPandPort(std::string_view s, bool allowZero) {
  if (!(s.size() >= 4 || (s.size() == 3 && allowZero))) return std::nullopt;
  if (s[0] == '[') {
    auto parts = SplitAll(s.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2 || parts[1].empty()) return std::nullopt;
    auto port = ParseDecimalPort(parts[1]);
    if (!port) return std::nullopt;
    auto ip = GetIP(parts[0]);
    if (!ip) return std::nullopt;
    return IPAndPort{std::move(*ip), *port};
  }
  auto parts = SplitAll(s, ":");
  if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
    auto port = ParseDecimalPort(parts[1]);
    if (!port) return std::nullopt;
    auto ip = GetIP(parts[0]);
    if (!ip) return std::nullopt;
    return IPAndPort{std::move(*ip), *port};
  }
  if (parts.size() == 2 && allowZero && parts[0] == "0" && !parts[1].empty()) {
    auto port = ParseDecimalPort(parts[1]);
    if (!port) return std::nullopt;
    // Sixteen zero bytes are the IPv6 wildcard, so GetBindStr turns "0:9042" into "[::]:9042".
    return IPAndPort{IPBytes(16, 0), *port};
  }
  if (parts.size() > 2) {
    auto port = ParseDecimalPort(parts.back());
    if (!port) return std::nullopt;
    // Without brackets the last colon ends the address: "fe80::1:9042" is fe80::1 with port 9042.
    auto ip = GetIP(s.substr(0, s.rfind(':')));
    if (!ip) return std::nullopt;
    return IPAndPort{std::move(*ip), *port};
  }
  return std::nullopt;
}

std::string GetBindStr(std::string_view s) {
  auto a = getIPandPort(s, true);
  if (!a) return "";
  return JoinBind(a->ip, a->port);
}

HostAndPort SplitHostAndPort(std::string_view s) {
  if (s.find_first_of(" ,@!") != std::string_view::npos) return {};
  size_t p = s.rfind(':');
  if (p == std::string_view::npos || p == 0 || p == s.size() - 1) return {};
  std::string_view host = s.substr(0, p);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  // Tested for empty again, since a host of just "[" has nothing left after the line above.
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {};
  auto port = ParseDecimalPort(s.substr(p + 1));
  if (!port) return {};
  return HostAndPort{std::string(host), *port};
}

core::Result<std::vector<IPBytes>> SystemResolve(const std::string& host) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return core::Error("lookup " + host + ": " + gai_strerror(rc));
  std::vector<IPBytes> out;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The socket structures hold addresses in network order, so the bytes are copied without
      // swapping.
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
      out.emplace_back(b, b + 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
      if (core::IsIPv4Mapped(b)) {
        out.emplace_back(b + 12, b + 16);
      } else {
        out.emplace_back(b, b + 16);
      }
    }
  }
  freeaddrinfo(res);
  return out;
}

std::vector<std::string> GetOrResolveBindStr(std::string_view s) {
  return GetOrResolveBindStr(s, SystemResolve);
}

std::vector<std::string> GetOrResolveBindStr(std::string_view s, const HostResolver& resolve) {
  std::string b = GetBindStr(s);
  if (!b.empty()) return {b};
  HostAndPort hp = SplitHostAndPort(s);
  if (hp.host.empty()) return {};
  auto addrs = resolve(hp.host);
  if (!addrs.ok()) return {};
  std::vector<std::string> out;
  for (const auto& ip : addrs.value()) {
    std::string t = IPText(ip);
    // IPText gives "" for a length other than 4 or 16; such an answer is skipped and the rest are
    // kept.
    if (t.empty()) continue;
    // Decided by the text, not the length: FormatIPv6 writes a mapped address as a dotted quad,
    // which takes no brackets.
    if (t.find(':') != std::string::npos) {
      out.push_back("[" + t + "]:" + std::to_string(hp.port));
    } else {
      out.push_back(t + ":" + std::to_string(hp.port));
    }
  }
  return out;
}

}  // namespace qz::xnet
