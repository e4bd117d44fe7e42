#include "core/sys/privileges.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "core/kit/gofmt.h"

namespace qz::sys {

namespace {

// Hexadecimal text to bytes; false for an odd length or a bad digit.
bool DecodeHex(std::string_view s, std::vector<unsigned char>& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = core::HexDigitValue(s[i]), lo = core::HexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

}  // namespace

bool CurrentProcessHasPrivileges(Privilege level, const PrivilegeEnv& env) {
  if (level == PrivilegeNone) return true;
  unsigned euid = env.euid ? env.euid() : ::geteuid();
  if (euid == 0) return true;
  if (level != PrivilegeCapture) return false;
  std::string path = env.statusPath.empty() ? "/proc/" + std::to_string(::getpid()) + "/status" : env.statusPath;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  char line[2048];
  bool granted = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string_view l(line);
    if (l.size() < 7 || l.substr(0, 7) != "CapEff:") continue;
    std::string rest;
    for (char c : l.substr(7)) {
      if (c != ' ' && c != '\t' && c != '\n') rest += c;
    }
    std::vector<unsigned char> bytes;
    if (!DecodeHex(rest, bytes)) continue;  // a bad line: look further
    // The last-but-one byte holds capabilities 8..15; 0x20 of it is 13, CAP_NET_RAW.
    granted = bytes.size() >= 2 && (bytes[bytes.size() - 2] & 0x20) != 0;
    std::fclose(f);
    return granted;
  }
  std::fclose(f);
  return false;
}

}  // namespace qz::sys
