// A throw-away directory tree for fake /proc trees.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qz::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qzbind.XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer itself, so tmpl holds the real directory
    // name afterwards.
    char* d = ::mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    // The overload with an error code reports file system errors through ec, so a failed removal
    // does not throw out of the destructor.
    std::filesystem::remove_all(root_, ec);
  }
  // Each tree owns its directory; a copy would delete it while the other object still uses it.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates missing parent directories and replaces the content of an existing file.
  void Write(const std::string& rel, const std::string& content) const {
    auto p = std::filesystem::path(Path(rel));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
  }
  // The target is stored as plain text and need not exist, so links in the style of /proc such as
  // "socket:[77]" can be made.
  void Link(const std::string& rel, const std::string& target) const {
    auto p = std::filesystem::path(Path(rel));
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }

 private:
  std::string root_;
};

// Standard headers of the kernel's TCP tables.
inline const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
inline const char* kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One socket-table row with the given local address, state and inode.
inline std::string TcpRow(int sl, const std::string& local, const std::string& st, unsigned long inode) {
  // The caller supplies address and state already in the kernel's hexadecimal form: port 9042 is
  // written 2352. The inode becomes the tenth field when split at blanks.
  return "   " + std::to_string(sl) + ": " + local + " 00000000:0000 " + st +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

}  // namespace qz::testing

#include <sstream>
#include <vector>

#include "core/log/log.h"

namespace qz::testing {

// Sets the log level for one scope.
struct LogLevelScope {
  // The level is global to the process, so the old one is kept and put back when the scope ends,
  // even after a failed assertion returns early.
  explicit LogLevelScope(int l) : old(log::CurrentLevel()) { log::SetLevel(l); }
  ~LogLevelScope() { log::SetLevel(old); }
  int old;
};

// Log lines written to standard error as "LEVEL text" (time stamp and pid dropped).
inline std::vector<std::string> LogLines(const std::string& captured) {
  std::vector<std::string> out;
  std::istringstream in(captured);
  std::string line;
  while (std::getline(in, line)) {
    size_t lb = line.find('[');
    size_t rb = line.find(']', lb);
    // Lines without a bracketed level are dropped, so output that did not come from the logger
    // does not disturb the comparison.
    if (lb == std::string::npos || rb == std::string::npos) continue;
    std::string level = line.substr(lb + 1, rb - lb - 1);
    std::string rest = line.substr(rb + 1);
    // Only a pid directly after the level is cut: "[INFO] pid[12] x" becomes "INFO x", while
    // brackets later in the text stay.
    if (rest.rfind(" pid[", 0) == 0) rest = rest.substr(rest.find(']') + 1);
    if (!rest.empty() && rest[0] == ' ') rest = rest.substr(1);
    out.push_back(level + " " + rest);
  }
  return out;
}

}  // namespace qz::testing
