// IP address text forms shared by the capture side and the bind strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qz::core {

// Dotted quad of 4 address bytes in wire order.
std::string FormatIPv4(const uint8_t* b);

// 16 address bytes in wire order: an IPv4-mapped address (::ffff:a.b.c.d) in plain dotted form,
// otherwise compressed IPv6 notation: lower-case hex groups without leading zeros, the first
// longest run of two or more zero groups written as "::".
std::string FormatIPv6(const uint8_t* b);

// 4 or 16 bytes as above; an empty address is "<nil>", any other length "?" and its bytes in hex.
std::string FormatIP(std::span<const uint8_t> ip);

// True for 16 bytes of the form ::ffff:a.b.c.d.
bool IsIPv4Mapped(const uint8_t* b16);

}  // namespace qz::core
