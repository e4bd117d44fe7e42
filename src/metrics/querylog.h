// The CSV query log: one row per newly queued digest (time, query id, digest, full text),
// buffered and flushed once a second. Writes and flushes share one lock; a row enters the
// buffer whole, so the file never holds part of a row that a flush left behind. A write that
// fails part-way (a full disk) is cut back to its last whole row; the rest is dropped and counted.
// Lost rows are logged at WARN: at once, then at most once a minute while writes keep failing;
// the rows not yet reported are logged when writes succeed again, a minute on, or at Close.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/polytick/polytick.h"

namespace qz::queryagent {

// The file under the writer; tests put a failing one in.
class QueryLogFile {
 public:
  virtual ~QueryLogFile() = default;
  // As write(2): the bytes written, or -1 with errno set.
  virtual ssize_t Write(const char* p, size_t n) = 0;
  // The file's size, or -1 (a pipe has none).
  virtual off_t Size() = 0;
  // Cuts the file to `size` bytes; false when that cannot be done.
  virtual bool Truncate(off_t size) = 0;
};

class QueryLogWriter {
 public:
  // How long Flush and Close wait for a writer that holds the lock.
  static constexpr std::chrono::seconds kLockWait{1};

  // The buffer put in front of a smaller one.
  static constexpr size_t kFrontBuffer = 4096;

  // Opens `path` for appending (created with mode 0640; a symbolic link is refused). The file is
  // written in pieces of up to `bufferSize` bytes, at least kFrontBuffer, each of whole rows (a
  // row longer than that alone).
  static core::Result<std::shared_ptr<QueryLogWriter>> Open(const std::string& path, int64_t bufferSize);
  // The same over a file already open; `path` only names it in log lines.
  static std::shared_ptr<QueryLogWriter> Over(std::unique_ptr<QueryLogFile> file, const std::string& path,
                                              int64_t bufferSize);
  ~QueryLogWriter();
  QueryLogWriter(const QueryLogWriter&) = delete;
  QueryLogWriter& operator=(const QueryLogWriter&) = delete;

  // Appends one row; the buffer is written out first when the row does not fit in it.
  core::Status WriteRow(core::WallTime t, uint64_t id, std::string_view digest, std::string_view text);
  // Writes the buffer out. Gives up when the lock stays held for kLockWait.
  core::Status Flush();
  // Flushes, then closes the file; later writes fail. Logs the lost rows not yet reported.
  core::Status Close();

  // Rows lost to failed writes so far.
  uint64_t DroppedRows() const;

  // How often a failed write is logged.
  static constexpr std::chrono::seconds kWarnEvery{60};

 private:
  QueryLogWriter(std::unique_ptr<QueryLogFile> file, std::string path, size_t bufferSize);
  core::Status FlushLocked();
  core::Status WriteRows(std::string_view rows, std::span<const size_t> ends);
  void Dropped(uint64_t rows, const core::Error& err);
  void Recovered();
  void ReportDropped(core::MonoTime now, bool recovery);
  bool WarnedWithin(core::MonoTime now) const { return lastWarn_ && now - *lastWarn_ < kWarnEvery; }

  // A lock that can be waited for with a deadline (built on a mutex and a condition variable,
  // which every tool of ours understands).
  class TimedLock {
   public:
    void lock();
    bool try_lock_for(std::chrono::steady_clock::duration d);
    void unlock();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  mutable TimedLock mu_;
  std::unique_ptr<QueryLogFile> file_;  // guarded by mu_; none once closed
  const std::string path_;
  const size_t bufSize_;
  bool torn_ = false;      // guarded by mu_; the file ends inside a row that could not be cut off
  uint64_t dropped_ = 0;   // guarded by mu_
  uint64_t unwarned_ = 0;  // guarded by mu_; dropped since the last WARN line
  core::Error lastErr_;    // guarded by mu_; why the last rows were dropped
  std::optional<core::MonoTime> lastWarn_;  // guarded by mu_
  bool lastWasRecovery_ = false;  // guarded by mu_; the last WARN line followed a good write
  std::string buf_;        // guarded by mu_
  std::vector<size_t> ends_;  // guarded by mu_; where each row of buf_ ends (a text may hold line breaks)
  std::string row_;        // guarded by mu_; scratch for one row
};

// Opens the query log; on failure logs "couldn't open %s to log queries: %v" at WARN and
// returns none (the agent goes on without it).
std::shared_ptr<QueryLogWriter> OpenQueryLog(const std::string& path, int64_t bufferSize);

// The "CsvWriter" loop: flushes the writer on every tick until the tick queue ends.
void FlushQueryLogOnTicks(const std::shared_ptr<QueryLogWriter>& w, polytick::TickChan& ticks);

// A time in Go's default text form: "2006-01-02 15:04:05.999999999 -0700 MST" in local time,
// trailing zeros of the fraction dropped (no point when it is zero).
std::string GoTimeString(core::WallTime t);

// Appends one CSV field: quoted, with doubled quotes, when it holds a comma, a quote, a CR or a
// LF, or begins with white space.
void AppendCsvField(std::string& out, std::string_view field);

}  // namespace qz::queryagent
