// A TCP endpoint address (IP bytes and port), as bindings and devices hold them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qz::sniffer {

struct TcpAddr {
  std::vector<uint8_t> IP;  // 4 bytes (IPv4) or 16 bytes (IPv6)
  uint16_t Port = 0;

  // The 4 IPv4 bytes when the address has an IPv4 form (4 bytes, or IPv4-mapped IPv6).
  bool To4(uint8_t out[4]) const;
  // Address text: dotted IPv4 (mapped ones included) or compressed IPv6.
  std::string IPString() const;
  // "a.b.c.d:port" or "[ipv6]:port".
  std::string String() const;
  bool operator==(const TcpAddr&) const = default;
};

}  // namespace qz::sniffer
