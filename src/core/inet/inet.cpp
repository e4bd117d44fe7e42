/*
 * Writes address bytes as text. FormatIP chooses the form by length, and FormatIPv6 hands mapped
 * addresses to FormatIPv4, so callers must be ready for dotted text from 16 bytes.
 */
#include "core/inet/inet.h"

namespace qz::core {

namespace {
// Digits come out lowest first and are then pushed in reverse; the do loop makes 0 print as "0".
// The buffer suits the byte values passed here.
void AppendDec(std::string& s, unsigned v) {
  char buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) s.push_back(buf[--n]);
}

void AppendHexGroup(std::string& s, unsigned v) {
  static const char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    // The last digit is written even when zero, so group 0 gives "0" and 0x00a0 gives "a0".
    if (d != 0 || started || shift == 0) {
      s.push_back(kHex[d]);
      started = true;
    }
  }
}
}  // namespace

std::string FormatIPv4(const uint8_t* b) {
  std::string s;
  s.reserve(15);
  for (int i = 0; i < 4; i++) {
    if (i > 0) s.push_back('.');
    AppendDec(s, b[i]);
  }
  return s;
}

bool IsIPv4Mapped(const uint8_t* b) {
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

std::string FormatIPv6(const uint8_t* b) {
  if (IsIPv4Mapped(b)) return FormatIPv4(b + 12);
  unsigned g[8];
  for (int i = 0; i < 8; i++) g[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // First longest run of zero groups, at least two long.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i >= 2 && j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  s.reserve(39);
  for (int i = 0; i < 8; i++) {
    if (i == bestStart) {
      s += "::";
      // The loop's own increment skips the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // No colon is added after "::", which already separates the groups.
    if (i > 0 && s.back() != ':') s.push_back(':');
    AppendHexGroup(s, g[i]);
  }
  return s;
}

std::string FormatIP(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return FormatIPv4(ip.data());
  if (ip.size() == 16) return FormatIPv6(ip.data());
  if (ip.empty()) return "<nil>";
  static const char kHex[] = "0123456789abcdef";
  std::string s = "?";
  for (uint8_t c : ip) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 0xF]);
  }
  return s;
}

}  // namespace qz::core
