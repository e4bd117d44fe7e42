// Rotating log file: appends to one file, renames it to a UTC time-stamped backup when a write
// would take it past a size limit, prunes old backups, reopens the file when it was moved or
// deleted, and can point standard output and error at the current file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/error.h"

namespace qz::logfile {

struct Options {
  int64_t MaxSize = 0;     // bytes; 0 or less: never rotate
  int MaxBackups = 0;      // 0 or less: never prune
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// The file-system calls the writer uses for backups; replaceable in tests.
struct FileSystem {
  // Paths matching a shell pattern (sorted); empty on failure.
  std::function<std::vector<std::string>(const std::string& pattern)> Glob;
  std::function<int(const std::string& path)> Remove;
  std::function<int(const std::string& from, const std::string& to)> Rename;
  static FileSystem Default();
};

// One backup's identity, parsed from its name: "<file>.<ts>[.<index>]".
struct BackupInfo {
  std::string ts;  // "YYYYMMDD.HHMM", UTC
  int64_t index = 0;
  bool operator==(const BackupInfo&) const = default;
};

class Writer {
 public:
  // Opens the file (a file check for a write of 0 bytes). `clock` defaults to the process clock.
  static core::Result<std::unique_ptr<Writer>> New(std::string fileName, Options opts,
                                                   FileSystem fs = FileSystem::Default(),
                                                   std::shared_ptr<const core::Clock> clock = nullptr);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Checks the file (reopen or rotate), then writes all of `bytes`. Not thread-safe: the
  // logger's line writer serialises the calls.
  core::Result<size_t> Write(std::string_view bytes);
  // Closes the file; the next Write opens it again.
  core::Status Close();

  const std::string& FileName() const { return fileName_; }
  // The backups on disk, newest first.
  std::vector<BackupInfo> ListBackups() const;
  // The name of a backup.
  std::string BackupName(const BackupInfo& b) const;

 private:
  Writer(std::string fileName, Options opts, FileSystem fs, std::shared_ptr<const core::Clock> clock);
  core::Status Check(size_t n);
  core::Status Open();
  void Rotate(core::WallTime t);

  std::string fileName_;
  Options opts_;
  FileSystem fs_;
  std::shared_ptr<const core::Clock> clock_;
  int fd_ = -1;
  struct stat stat_ {};
  std::optional<BackupInfo> lastBackup_;
};

}  // namespace qz::logfile
