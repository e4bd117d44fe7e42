/*
 * Appends one CSV row per query to a log file through a buffer that holds only whole rows.
 * WriteRow formats a row and buffers it; a full buffer, a tick through FlushQueryLogOnTicks, or
 * Close sends the buffer to WriteRows. Next to the buffer, ends_ keeps the offset after each row,
 * which lets a failed write be cut back to a row boundary and the lost rows be counted. File,
 * buffer and counters share one lock, and Flush and Close give up on it after kLockWait. Losses
 * are logged at a limited rate.
 */
#include "metrics/querylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/kit/gofmt.h"
#include "core/log/log.h"

namespace qz::queryagent {

namespace {

core::Error ErrnoError(const char* op, const std::string& path, int err) {
  return core::Error(core::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// White space as Go's unicode.IsSpace sees it, for the first character of a field.
bool StartsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  unsigned char c = static_cast<unsigned char>(f[0]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  uint32_t r = 0;
  size_t n = 0;
  // Decodes a two- or three-byte UTF-8 sequence by hand: C2 A0 gives 2, then 2 << 6 | 0x20 = 0xA0,
  // a no-break space.
  if ((c & 0xE0) == 0xC0) {
    r = c & 0x1F;
    n = 2;
  } else if ((c & 0xF0) == 0xE0) {
    r = c & 0x0F;
    n = 3;
  } else {
    return false;  // no white space needs four bytes
  }
  if (f.size() < n) return false;
  for (size_t i = 1; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(f[i]);
    if ((b & 0xC0) != 0x80) return false;
    r = (r << 6) | (b & 0x3F);
  }
  // Without this test E0 82 A0 would also decode to 0xA0 and pass for a space.
  if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800)) return false;  // over-long form
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

// Inside quotes each quote is doubled, so a"b becomes "a""b". Line breaks stay as they are, which
// means one row may span several lines of the file.
void AppendCsvField(std::string& out, std::string_view f) {
  bool quote = f.find_first_of(",\"\r\n") != std::string_view::npos || StartsWithSpace(f);
  if (!quote) {
    out.append(f);
    return;
  }
  out += '"';
  size_t start = 0;
  for (size_t i = f.find('"'); i != std::string_view::npos; i = f.find('"', i + 1)) {
    out.append(f.substr(start, i + 1 - start));
    out += '"';
    start = i + 1;
  }
  out.append(f.substr(start));
  out += '"';
}

std::string GoTimeString(core::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with a fraction of 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = core::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction is printed with nine digits and loses its trailing zeros: 120000000 ns becomes
  // .12, and a whole second has no fraction at all.
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string_view d(digits, 9);
    while (!d.empty() && d.back() == '0') d.remove_suffix(1);
    out += '.';
    out.append(d);
  }
  long off = tm.tm_gmtoff;
  // The sign is taken off first, so that the divisions work on a positive number: -12600 seconds
  // gives -0330.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += core::Sprintf(" %c%02d%02d ", sign, static_cast<int>(off / 3600), static_cast<int>((off % 3600) / 60));
  out += tm.tm_zone ? tm.tm_zone : "";
  return out;
}

// held_ is the real lock; m_ guards only that flag and is free while the owner works. This is what
// lets try_lock_for give up at a deadline during a long write.
void QueryLogWriter::TimedLock::lock() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return !held_; });
  held_ = true;
}

bool QueryLogWriter::TimedLock::try_lock_for(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> l(m_);
  if (!cv_.wait_for(l, d, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void QueryLogWriter::TimedLock::unlock() {
  {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
  }
  cv_.notify_one();
}

namespace {

class FdFile : public QueryLogFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override { ::close(fd_); }
  ssize_t Write(const char* p, size_t n) override { return ::write(fd_, p, n); }
  // Returns -1 for anything but a regular file, which tells WriteRows that it cannot cut the file
  // back.
  off_t Size() override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  }
  bool Truncate(off_t size) override { return ::ftruncate(fd_, size) == 0; }

 private:
  int fd_;
};

}  // namespace

core::Result<std::shared_ptr<QueryLogWriter>> QueryLogWriter::Open(const std::string& path, int64_t bufferSize) {
  // With O_APPEND each write lands at the current end of the file, so after a cut the next row
  // follows the last whole one.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return ErrnoError("open", path, errno);
  return Over(std::make_unique<FdFile>(fd), path, bufferSize);
}

// The size is compared while still signed, so a negative setting also ends up as kFrontBuffer and
// not as a huge unsigned number.
std::shared_ptr<QueryLogWriter> QueryLogWriter::Over(std::unique_ptr<QueryLogFile> file, const std::string& path,
                                                     int64_t bufferSize) {
  // A smaller buffer gets a 4096-byte one in front, which then decides when the file is written.
  size_t size = bufferSize < static_cast<int64_t>(kFrontBuffer) ? kFrontBuffer : static_cast<size_t>(bufferSize);
  return std::shared_ptr<QueryLogWriter>(new QueryLogWriter(std::move(file), path, size));
}

QueryLogWriter::QueryLogWriter(std::unique_ptr<QueryLogFile> file, std::string path, size_t bufferSize)
    : file_(std::move(file)), path_(std::move(path)), bufSize_(bufferSize) {
  // A very large setting grows the buffer as rows come, not all at once.
  buf_.reserve(std::min<size_t>(bufSize_, 1 << 20));
}

QueryLogWriter::~QueryLogWriter() { (void)Close(); }

void QueryLogWriter::ReportDropped(core::MonoTime now, bool recovery) {
  log::Warnf("query log %s: %d rows dropped: %v", path_, unwarned_, lastErr_);
  unwarned_ = 0;
  lastWarn_ = now;
  lastWasRecovery_ = recovery;
}

// dropped_ is the running total, while unwarned_ counts only the rows no log line has told of yet.
void QueryLogWriter::Dropped(uint64_t rows, const core::Error& err) {
  dropped_ += rows;
  unwarned_ += rows;
  lastErr_ = err;
  const core::MonoTime now = core::ProcessClock().Mono();
  if (!WarnedWithin(now)) ReportDropped(now, false);
}

// Rows went out whole: the ones lost since the last line are logged now. A disk that keeps
// filling and emptying gets one such line a minute; Flush reports what that holds back.
void QueryLogWriter::Recovered() {
  if (unwarned_ == 0) return;
  const core::MonoTime now = core::ProcessClock().Mono();
  // Only a recovery line holds back the next one. The first recovery after a failure line is
  // logged at once, even within the minute.
  if (lastWasRecovery_ && WarnedWithin(now)) return;
  ReportDropped(now, true);
}

// Writes whole rows. When a write fails part-way, the file is cut back to the end of the last
// row that went out whole and the rest is dropped; when it cannot be cut (a pipe), the next
// write first ends the torn row, so a later row never continues it.
core::Status QueryLogWriter::WriteRows(std::string_view rows, std::span<const size_t> ends) {
  if (torn_) {
    ssize_t n;
    do n = file_->Write("\n", 1);
    while (n < 0 && errno == EINTR);
    // A write that returns 0 sets no errno, so EIO stands in for the reason.
    if (n != 1) {
      core::Error err(core::Sprintf("write: %s", std::strerror(n < 0 ? errno : EIO)));
      Dropped(ends.size(), err);
      return err;
    }
    torn_ = false;
  }
  const off_t start = file_->Size();
  size_t done = 0;
  while (done < rows.size()) {
    ssize_t n = file_->Write(rows.data() + done, rows.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    core::Error err(core::Sprintf("write: %s", std::strerror(n < 0 ? errno : EIO)));
    // Counts the rows that went out whole. With ends 10, 25 and 40 and 30 bytes written, kept is 2
    // and whole is 25: the file is cut to start + 25 and one row is dropped. With exactly 25
    // written there is nothing to cut.
    const size_t kept = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), done) - ends.begin());
    const size_t whole = kept == 0 ? 0 : ends[kept - 1];
    if (done > whole && !(start >= 0 && file_->Truncate(start + static_cast<off_t>(whole)))) torn_ = true;
    Dropped(ends.size() - kept, err);
    return err;
  }
  Recovered();
  return core::Ok();
}

// Expects mu_ to be held. buf_ and ends_ are cleared together, as the offsets mean nothing without
// their bytes.
core::Status QueryLogWriter::FlushLocked() {
  if (!file_) return core::Error("query log is closed");
  if (buf_.empty()) return core::Ok();
  core::Status st = WriteRows(buf_, ends_);
  // What could not be written is dropped with its rows; later rows start clean.
  buf_.clear();
  ends_.clear();
  return st;
}

core::Status QueryLogWriter::WriteRow(core::WallTime t, uint64_t id, std::string_view digest, std::string_view text) {
  std::lock_guard<TimedLock> g(mu_);
  if (!file_) return core::Error("query log is closed");
  row_.clear();
  AppendCsvField(row_, GoTimeString(t));
  row_ += ',';
  row_ += std::to_string(id);
  row_ += ',';
  AppendCsvField(row_, digest);
  row_ += ',';
  AppendCsvField(row_, text);
  row_ += '\n';
  // Flushing before the append keeps rows undivided and in order. With a 4096-byte buffer holding
  // 4000, a 200-byte row first sends out the 4000 and then starts the new buffer.
  if (buf_.size() + row_.size() > bufSize_) {
    core::Status st = FlushLocked();
    if (!st.ok()) {
      // WriteRows has already counted the lost buffered rows, so only the new one is added.
      Dropped(1, st.error());  // this row goes with them
      return st;
    }
  }
  // A row larger than the whole buffer goes straight to the file; the buffer is empty by now, so
  // the order holds.
  if (row_.size() > bufSize_) {
    const size_t end[] = {row_.size()};
    return WriteRows(row_, end);
  }
  buf_ += row_;
  ends_.push_back(buf_.size());
  return core::Ok();
}

uint64_t QueryLogWriter::DroppedRows() const {
  std::lock_guard<TimedLock> g(mu_);
  return dropped_;
}

core::Status QueryLogWriter::Flush() {
  // The wait is bounded because another thread may sit in a blocking write with the lock held.
  std::unique_lock<TimedLock> l(mu_, std::chrono::steady_clock::duration(kLockWait));
  if (!l.owns_lock()) return core::Error("query log is busy");
  core::Status st = FlushLocked();
  if (unwarned_ > 0) {
    const core::MonoTime now = core::ProcessClock().Mono();
    if (!WarnedWithin(now)) ReportDropped(now, false);  // held back a minute: no later write told
  }
  return st;
}

// A busy result leaves the file open, and Close can be called again; once closed, further calls
// return Ok. Remaining losses are logged regardless of the rate limit, since no later write or
// flush would report them.
core::Status QueryLogWriter::Close() {
  std::unique_lock<TimedLock> l(mu_, std::chrono::steady_clock::duration(kLockWait));
  if (!l.owns_lock()) return core::Error("query log is busy");
  if (!file_) return core::Ok();
  core::Status st = FlushLocked();
  if (unwarned_ > 0) ReportDropped(core::ProcessClock().Mono(), false);
  file_.reset();
  return st;
}

// Failure to open gives a warning and a null writer, which FlushQueryLogOnTicks accepts.
std::shared_ptr<QueryLogWriter> OpenQueryLog(const std::string& path, int64_t bufferSize) {
  auto w = QueryLogWriter::Open(path, bufferSize);
  if (!w.ok()) {
    log::Warnf("couldn't open %s to log queries: %v", path, w.error());
    return nullptr;
  }
  return std::move(w.value());
}

void FlushQueryLogOnTicks(const std::shared_ptr<QueryLogWriter>& w, polytick::TickChan& ticks) {
  while (ticks.Recv()) {
    // The result can be ignored: lost rows are already counted by the writer, and after a busy
    // lock the next tick tries again.
    if (w) (void)w->Flush();
  }
}

}  // namespace qz::queryagent
