/*
 * Builds Go-style error texts from errno values and reads symbolic links with a buffer that grows
 * until the target fits.
 */
#include "core/sys/os.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qz::os {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

core::Error PathError(const std::string& op, const std::string& path, int err) {
  return core::Error(op + " " + path + ": " + ErrnoText(err));
}

core::Result<std::string> Readlink(const std::string& path) {
  for (size_t len = 128;; len *= 2) {
    std::vector<char> buf(len);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("readlink", path, errno);
    }
    // readlink cuts a long target without saying so, so a full buffer counts as possibly cut: a
    // 128-byte target fills the first buffer and is read again with 256.
    if (static_cast<size_t>(n) < len) {
      std::string target(buf.data(), static_cast<size_t>(n));
      auto z = target.find('\0');
      if (z != std::string::npos) target.resize(z);
      return target;
    }
    if (len > (1u << 24)) return PathError("readlink", path, ENAMETOOLONG);
  }
}

}  // namespace qz::os
