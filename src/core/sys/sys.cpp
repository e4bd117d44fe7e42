#include "core/sys/sys.h"

#include <fstream>
#include <sstream>

#include <cerrno>
#include <csignal>
#include <cstring>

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

void IgnoreBrokenPipes() {
  // A disposition, not a mask: it holds for every thread whatever its signal mask, and the
  // signal task never waits for or unblocks SIGPIPE.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace qz::sys
