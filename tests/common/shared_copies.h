// Copies of files for a program that a test runs as another user. A checkout under a private
// folder (mode 0700, as root's home) keeps that user from the originals: the script, the binary
// and whatever they read are copied into a fresh directory under /tmp that every user may enter.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/subprocess.h"

namespace qz::testutil {

// The start of a command line that runs a program as nobody (uid and gid 65534, no groups).
inline const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups", "--"};

// Whether nobody can read `path` (needs root).
inline bool NobodyCanRead(const std::string& path) {
  std::vector<std::string> argv = kAsNobody;
  argv.insert(argv.end(), {"/usr/bin/test", "-r", path});
  Subprocess p(argv);
  const int st = p.Wait();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Copies `from` to `to` with the given mode; "" or why it failed.
inline std::string CopyFileWithMode(const std::string& from, const std::string& to, mode_t mode) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy " + from + ": " + ec.message();
  if (::chmod(to.c_str(), mode) != 0) return "cannot chmod " + to + ": " + std::strerror(errno);
  return "";
}

class SharedCopies {
 public:
  SharedCopies() : path_(dir_.Path()) {
    if (::chmod(path_.c_str(), 0755) != 0) Note("cannot chmod " + path_ + ": " + std::strerror(errno));
    // Every folder on the way must let others through.
    for (std::filesystem::path p = path_; p.has_relative_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.parent_path().c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
        Note(p.parent_path().string() + " cannot be entered by other users");
      }
    }
  }
  SharedCopies(const SharedCopies&) = delete;
  SharedCopies& operator=(const SharedCopies&) = delete;

  // A copy of `from` under its own name: mode 0755 when the original may be run, else 0644.
  // The path it would have when the copy fails (Problem() then says why).
  std::string Add(const std::string& from) {
    const std::string to = path_ + "/" + std::filesystem::path(from).filename().string();
    if (std::filesystem::exists(to)) {
      Note("two copies named " + to);
      return to;
    }
    struct stat st {};
    const mode_t mode = ::stat(from.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) ? 0755 : 0644;
    Note(CopyFileWithMode(from, to, mode));
    return to;
  }

  // Why another user could not read the copies; empty when it can.
  const std::string& Problem() const { return problem_; }
  const std::string& Path() const { return path_; }

 private:
  void Note(const std::string& why) {
    if (!why.empty() && problem_.empty()) problem_ = why;
  }

  TempDir dir_;  // under /tmp, removed with the copies
  const std::string path_;
  std::string problem_;
};

}  // namespace qz::testutil
