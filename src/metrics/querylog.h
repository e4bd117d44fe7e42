// The CSV query log: one row per newly queued digest (time, query id, digest, full text),
// buffered and flushed once a second. Writes and flushes share one lock; a row enters the
// buffer whole, so the file never holds part of a row that a flush left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "core/kit/chan.h"
#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/polytick/polytick.h"

namespace qz::queryagent {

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
  ~QueryLogWriter();
  QueryLogWriter(const QueryLogWriter&) = delete;
  QueryLogWriter& operator=(const QueryLogWriter&) = delete;

  // Appends one row; the buffer is written out first when the row does not fit in it.
  core::Status WriteRow(core::WallTime t, uint64_t id, std::string_view digest, std::string_view text);
  // Writes the buffer out. Gives up when the lock stays held for kLockWait.
  core::Status Flush();
  // Flushes, then closes the file; later writes fail.
  core::Status Close();

 private:
  QueryLogWriter(int fd, size_t bufferSize);
  core::Status FlushLocked();
  core::Status WriteAll(std::string_view b);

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

  TimedLock mu_;
  int fd_;                 // guarded by mu_; -1 once closed
  const size_t bufSize_;
  std::string buf_;        // guarded by mu_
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
