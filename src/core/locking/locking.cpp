#include "core/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/kit/gofmt.h"
#include "core/kit/task.h"
#include "core/log/log.h"
#include "core/sys/supervisor.h"

namespace qz::locking {

namespace {

std::mutex g_mu;
// Descriptors of the locks taken; never closed, so the locks last until the process ends.
std::vector<int>* g_held = new std::vector<int>();

// mkdir -p with the given mode; 0 or the errno of the first failure.
int MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return ENOENT;
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;  // leading '/'
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    int e = errno;
    if (e != EEXIST) return e;
    struct stat st;
    if (::stat(cur.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

LockError Fail(const std::string& path, int e) { return LockError{e, path + ": " + std::strerror(e)}; }
LockError Refuse(const std::string& path, const std::string& why) { return LockError{0, path + ": " + why}; }

std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool LockError::HeldByOther() const { return errnum == EWOULDBLOCK || errnum == EAGAIN; }

int LockFile_NoBlock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

std::string LockFileName(const std::string& agent, uint64_t host_id) {
  return core::Sprintf("%s_%d", agent, host_id);
}

std::optional<LockError> LockProcess(const std::string& dirIn, const std::string& file) {
  std::string dir = StripTrailingSlashes(dirIn);
  if (int e = MakeDirs(dir, 0755); e != 0) {
    log::Fatalf("error creating locking directory (%s): %s", dirIn, std::strerror(e));
  }
  // The directory is opened without following a symbolic link and checked through its
  // descriptor, so it cannot be swapped between the check and the open of the file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) return Refuse(dir, "lock directory is not a real directory");
    return Fail(dir, e);
  }
  struct stat st;
  if (::fstat(dfd, &st) != 0) {
    int e = errno;
    ::close(dfd);
    return Fail(dir, e);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(dfd);
    return Refuse(dir, core::Sprintf("lock directory is owned by uid %d, not %d", st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(dfd);
    return Refuse(dir, "lock directory is writable by group or others");
  }

  std::string path = dir == "/" ? "/" + file : dir + "/" + file;
  // O_NONBLOCK: a FIFO planted under the name must not stall the open.
  int fd = ::openat(dfd, file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0400);
  int openErr = errno;
  ::close(dfd);
  if (fd < 0) {
    if (openErr == ELOOP) return Refuse(path, "lock file is a symbolic link");
    return Fail(path, openErr);
  }
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Refuse(path, "lock file is not a regular file");
  }
  if (int e = LockFile_NoBlock(fd); e != 0) {
    ::close(fd);
    return Fail(path, e);
  }
  std::lock_guard<std::mutex> g(g_mu);
  g_held->push_back(fd);
  return std::nullopt;
}

void LockInstance(const std::string& dir, const std::string& agent, uint64_t host_id, const core::ExitFunc& exit) {
  if (options::IsSupervisorChild()) return;
  auto err = LockProcess(dir, LockFileName(agent, host_id));
  if (!err) return;
  std::string msg = err->HeldByOther() ? "another instance appears to be running\n" : err->text + "\n";
  // Standard error may be a full pipe: the exit must not wait for the write.
  if (!exit) core::ExitAfter(5);
  (void)!::write(2, msg.data(), msg.size());
  if (exit) {
    exit(5);
  } else {
    core::Exit(5);
  }
}

}  // namespace qz::locking
