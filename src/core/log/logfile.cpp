/*
 * Appends bytes to a log file and moves it aside to a timestamped backup when the next write would
 * pass the size limit. Each Write first runs Check, which compares the path with the open
 * descriptor and closes, rotates or reopens as needed. Rotation works on a closed file: it prunes
 * old backups and renames the current file, after which Open creates a new one at the path. There
 * is no lock here, so callers must serialise their calls, as the process log does with its line
 * mutex.
 */
#include "core/log/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/kit/gofmt.h"
#include "core/sys/os.h"

namespace qz::logfile {

namespace {

bool AllDigits(std::string_view s) {
  // Rejecting empty text makes ListBackups skip a name that ends in a bare dot.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "YYYYMMDD.HHMM" in UTC.
std::string StampUTC(core::WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tmv;
  // UTC keeps stamps in order across daylight-saving changes.
  gmtime_r(&secs, &tmv);
  char buf[32];
  // Fixed-width, zero-padded fields make text order equal time order, which the sort in
  // ListBackups needs. Stamps stop at minutes, so rotations within one minute differ only by
  // index.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
  return buf;
}

}  // namespace

FileSystem FileSystem::Default() {
  FileSystem fs;
  fs.Glob = [](const std::string& pattern) {
    std::vector<std::string> out;
    glob_t g{};
    // No match and a failed search both leave the list empty.
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return out;
  };
  fs.Remove = [](const std::string& p) { return ::unlink(p.c_str()); };
  fs.Rename = [](const std::string& a, const std::string& b) { return ::rename(a.c_str(), b.c_str()); };
  return fs;
}

Writer::Writer(std::string fileName, Options opts, FileSystem fs, std::shared_ptr<const core::Clock> clock)
    : fileName_(std::move(fileName)), opts_(opts), fs_(std::move(fs)), clock_(std::move(clock)) {
  // Fills in whichever operations the caller left empty, so a partial FileSystem is enough.
  FileSystem d = FileSystem::Default();
  if (!fs_.Glob) fs_.Glob = d.Glob;
  if (!fs_.Remove) fs_.Remove = d.Remove;
  if (!fs_.Rename) fs_.Rename = d.Rename;
}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::unique_ptr<Writer>> Writer::New(std::string fileName, Options opts, FileSystem fs,
                                                  std::shared_ptr<const core::Clock> clock) {
  std::unique_ptr<Writer> w(new Writer(std::move(fileName), opts, std::move(fs), std::move(clock)));
  // Opens the file now, so a bad path is reported here and not at the first write.
  auto st = w->Check(0);
  if (!st.ok()) return st.error();
  return w;
}

core::Result<size_t> Writer::Write(std::string_view bytes) {
  // Checked once for the whole buffer, so one call's bytes are not split across a rotation.
  auto st = Check(bytes.size());
  if (!st.ok()) return st.error();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os::PathError("write", fileName_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

core::Status Writer::Close() {
  if (fd_ < 0) return core::Ok();
  int fd = fd_;
  // Cleared before closing, so a failed close is not repeated on a descriptor number that may
  // since have been reused.
  fd_ = -1;
  if (::close(fd) != 0) return os::PathError("close", fileName_, errno);
  return core::Ok();
}

// With MaxSize 100 and 90 bytes in the file, 10 more still fit but 11 cause a rotation; a MaxSize
// of 0 or less turns the limit off.
core::Status Writer::Check(size_t n) {
  if (fd_ >= 0) {
    struct stat cur;
    // Device and inode together identify the file, so this notices when the path no longer names
    // the one held open.
    if (::stat(fileName_.c_str(), &cur) != 0 || cur.st_dev != stat_.st_dev || cur.st_ino != stat_.st_ino) {
      // Moved or deleted by something else: start a fresh file at the path.
      (void)Close();
    } else if (opts_.MaxSize > 0 && cur.st_size > 0 &&
               static_cast<int64_t>(cur.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      // An empty file is never rotated, even for a line longer than the limit: an empty backup
      // would push a real one out.
      (void)Close();
      Rotate(clock_ ? clock_->Now() : core::ProcessClock().Now());
    }
  }
  // Also reached after an earlier failed Open, so each later write tries again.
  if (fd_ < 0) return Open();
  return core::Ok();
}

core::Status Writer::Open() {
  int fd;
  do {
    // O_APPEND continues an existing file at its end, and O_NOFOLLOW refuses a symbolic link as
    // the last path component.
    fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os::PathError("open", fileName_, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os::PathError("stat", fileName_, err);
  }
  fd_ = fd;
  // The identity that Check later compares with the path.
  stat_ = st;
  // Repeated at every open; otherwise the standard streams would keep writing to the renamed
  // backup after a rotation.
  if (opts_.CaptureStderr) (void)::dup2(fd, 2);
  if (opts_.CaptureStdout) (void)::dup2(fd, 1);
  return core::Ok();
}

// For "app.log" and stamp "20300102.0304", index 0 gives "app.log.20300102.0304" and index 2 adds
// ".2".
std::string Writer::BackupName(const BackupInfo& b) const {
  std::string name = fileName_ + "." + b.ts;
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

std::vector<BackupInfo> Writer::ListBackups() const {
  std::vector<BackupInfo> out;
  std::string prefix = fileName_ + ".";
  // Only a coarse filter, since ? matches any character; the checks below decide.
  for (const std::string& path : fs_.Glob(prefix + "????????.????*")) {
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest(path);
    rest.remove_prefix(prefix.size());
    // ^\d{8}\.\d{4}(?:\.\d+)?$
    if (rest.size() < 13 || !AllDigits(rest.substr(0, 8)) || rest[8] != '.' || !AllDigits(rest.substr(9, 4)))
      continue;
    BackupInfo b;
    b.ts = std::string(rest.substr(0, 13));
    if (rest.size() > 13) {
      if (rest[13] != '.' || !AllDigits(rest.substr(14))) continue;
      auto idx = core::ParseInt(rest.substr(14), 10, 64);
      if (!idx.ok()) continue;
      b.index = *idx;
    }
    out.push_back(std::move(b));
  }
  // Newest first, with the index compared as a number so that .10 precedes .9. Rotate takes the
  // front as the latest backup and prunes from the tail.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

void Writer::Rotate(core::WallTime t) {
  std::optional<std::vector<BackupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    listed = ListBackups();
    // Leaves room for the backup about to be made: with MaxBackups 3 and 5 found, the 2 newest
    // stay and 3 are removed.
    size_t keep = static_cast<size_t>(opts_.MaxBackups - 1);
    if (listed->size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < listed->size(); ++i) (void)fs_.Remove(BackupName((*listed)[i]));
      listed->resize(keep);
    }
  }
  std::string ts = StampUTC(t);
  // The first rotation learns the latest backup from disk, so a restart within the same minute
  // continues its numbering and does not rename over it.
  if (!lastBackup_) {
    if (!listed) listed = ListBackups();
    lastBackup_ = listed->empty() ? BackupInfo{} : listed->front();
  }
  BackupInfo next{ts, 0};
  // After index 1 in the same minute comes 2; a different stamp starts again at 0.
  if (lastBackup_->ts == ts) next.index = lastBackup_->index + 1;
  lastBackup_ = next;
  (void)fs_.Rename(fileName_, BackupName(next));
}

}  // namespace qz::logfile
