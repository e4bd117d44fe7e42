#include "core/sys/sys.h"

#include <fstream>
#include <sstream>

#include <cerrno>

#include "core/sys/os.h"

namespace qz::sys {

core::Result<std::string> GetOsRelease(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return os::PathError("open", path, errno ? errno : ENOENT);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return os::PathError("read", path, EIO);
  std::string s = ss.str();
  auto nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

}  // namespace qz::sys
