/*
 * Gives an endpoint address as IPv4 bytes or as text; String asks To4 first and falls back to the
 * bracketed form.
 */
#include "capture/tcpaddr.h"

#include <cstring>

#include "core/inet/inet.h"

namespace qz::sniffer {

bool TcpAddr::To4(uint8_t out[4]) const {
  if (IP.size() == 4) {
    std::memcpy(out, IP.data(), 4);
    return true;
  }
  // A mapped address carries its IPv4 bytes in the last 4 of 16.
  if (IP.size() == 16 && core::IsIPv4Mapped(IP.data())) {
    std::memcpy(out, IP.data() + 12, 4);
    return true;
  }
  return false;
}

std::string TcpAddr::IPString() const { return core::FormatIP(IP); }

std::string TcpAddr::String() const {
  uint8_t v4[4];
  if (To4(v4)) return core::FormatIPv4(v4) + ":" + std::to_string(Port);
  return "[" + IPString() + "]:" + std::to_string(Port);
}

}  // namespace qz::sniffer
