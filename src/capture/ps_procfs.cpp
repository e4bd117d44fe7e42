/*
 * Reads directories, symbolic links and files through plain POSIX calls and cuts text into fields.
 * Each reader returns its value or an error naming the path, built from errno before a later call
 * can change it. Fields and Trim share one fixed set of white-space bytes that ignores the locale.
 */
#include "capture/ps_procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qz::ps::procfs {

core::Error OpenError(const std::string& path, int err) {
  return core::Error("open " + path + ": " + std::strerror(err));
}

core::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return OpenError(dir, errno);
  std::vector<std::string> names;
  // readdir answers null both at the end and on failure and sets errno only on failure, so errno
  // is cleared here and examined after the loop.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Error("readdirent " + dir + ": " + std::strerror(err));
  std::sort(names.begin(), names.end());
  return names;
}

core::Result<std::string> Readlink(const std::string& path) {
  std::vector<char> buf(128);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return core::Error("readlink " + path + ": " + std::strerror(errno));
    // readlink cuts a long target silently, so a full buffer counts as cut: a 128-byte target is
    // read again with 256.
    if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
    buf.resize(buf.size() * 2);
  }
}

core::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OpenError(path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) i++;
    // Nothing is left after trailing white space: for "a b " the third pass adds no field.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The result points into the caller's bytes and must not outlive them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace qz::ps::procfs
