/*
 * Turns log calls into finished lines and hands them to one destination for the whole process. A
 * levelled message gets its prefix in Emit and its header in LineWriter::Output, which passes the
 * complete line to the current Sink while holding the writer's mutex. UseLogfile, UseSyslog and
 * UseSink build or take a new sink and swap it in under that same mutex, so a line goes wholly to
 * the old or the new destination. The level is a separate atomic, and SetLevel keeps it in step
 * with the file:line flag.
 */
#include "core/log/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/kit/clock.h"
#include "core/log/logfile.h"
#include "core/sys/os.h"
#include "core/kit/task.h"

namespace qz::log {

namespace detail {
std::atomic<int> g_level{INFO};
}  // namespace detail

namespace {

// Serialises SetLevel calls: each reads the flags, changes one bit and then stores the level, and
// two interleaved calls could leave the flag of one with the level of the other.
std::mutex g_levelMu;

// Returns a pointer into `path`, so nothing is allocated: "src/a.cpp" gives "a.cpp", and a path
// without a slash comes back whole.
const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Writes all of `data` to `fd`; errors are dropped.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same remainder is tried again.
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Owns the rotating writer and has no lock of its own; it relies on LineWriter calling it with the
// line mutex held.
class LogfileSink : public Sink {
 public:
  explicit LogfileSink(std::unique_ptr<logfile::Writer> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override { (void)w_->Write(line); }

 private:
  std::unique_ptr<logfile::Writer> w_;
};

// One datagram per line to the local syslog socket, in the local form
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG\n".
class SyslogSink : public Sink {
 public:
  SyslogSink(std::string tag, std::vector<std::string> paths) : tag_(std::move(tag)), paths_(std::move(paths)) {}
  ~SyslogSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Drops any old socket, then keeps the first path and socket type that connects. On failure fd_
  // stays -1 and the error names the last reason met.
  core::Status Connect() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int lastErr = ENOENT;
    for (const auto& p : paths_) {
      // The >= keeps one byte for the terminating NUL, which the zeroed `addr` supplies after the
      // memcpy.
      if (p.size() >= sizeof(sockaddr_un{}.sun_path)) {
        lastErr = ENAMETOOLONG;
        continue;
      }
      // A syslog socket may be of either type, and connecting with the wrong one fails, so both
      // are tried on each path.
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          lastErr = errno;
          continue;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, p.c_str(), p.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          fd_ = fd;
          return core::Ok();
        }
        // Saved before close, which may overwrite errno.
        lastErr = errno;
        ::close(fd);
      }
    }
    return core::Error("Unix syslog delivery error: " + os::ErrnoText(lastErr));
  }

  void Write(std::string_view line) override {
    std::string msg = Frame(line);
    if (fd_ >= 0 && Send(msg)) return;
    // The syslog service may have restarted: connect again and retry once.
    if (Connect().ok()) (void)Send(msg);
  }

  // With tag "app", pid 42 and line "ready" this gives "<6>Jan  5 09:03:07 app[42]: ready\n"; %e
  // pads the day with a blank.
  std::string Frame(std::string_view line) const {
    time_t now = std::chrono::system_clock::to_time_t(core::ProcessClock().Now());
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tmv);
    std::string msg = core::Sprintf("<%d>%s %s[%d]: ", 6, stamp, tag_, static_cast<int>(::getpid()));
    msg.append(line);
    if (msg.back() != '\n') msg += '\n';
    return msg;
  }

 private:
  bool Send(const std::string& msg) {
    ssize_t n;
    do {
      // MSG_NOSIGNAL turns a closed stream peer into an error return; otherwise SIGPIPE could end
      // the process.
      n = ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(msg.size());
  }

  std::string tag_;
  std::vector<std::string> paths_;
  int fd_ = -1;
};

}  // namespace

void FdSink::Write(std::string_view line) { WriteAll(fd_, line); }

LineWriter::LineWriter(std::shared_ptr<Sink> sink, int flags) : sink_(std::move(sink)), flags_(flags) {}

// The replaced sink may be destroyed here with the mutex held, so a sink's destructor must not log
// through this writer.
void LineWriter::Reset(std::shared_ptr<Sink> sink, int flags) {
  std::lock_guard<std::mutex> g(mu_);
  sink_ = std::move(sink);
  flags_.store(flags, std::memory_order_relaxed);
}

// The shared pointer keeps the sink alive for the caller even if Reset replaces it meanwhile.
std::shared_ptr<Sink> LineWriter::Destination() const {
  std::lock_guard<std::mutex> g(mu_);
  return sink_;
}

// The mutex is not recursive and stays held during the sink's Write, so a sink must not log
// through the same writer. With only kFileLine set, {"src/a.cpp", 12} and "hi" give "a.cpp:12:
// hi\n".
void LineWriter::Output(Where where, std::string_view text) {
  std::lock_guard<std::mutex> g(mu_);
  int flags = flags_.load(std::memory_order_relaxed);
  std::string line;
  line.reserve(text.size() + 48);
  if (flags & (kDate | kTime)) {
    // The clock is read once for both parts, so date and time agree even across midnight.
    time_t now = std::chrono::system_clock::to_time_t(core::ProcessClock().Now());
    struct tm tmv;
    localtime_r(&now, &tmv);
    char buf[32];
    if (flags & kDate) {
      std::strftime(buf, sizeof buf, "%Y/%m/%d ", &tmv);
      line += buf;
    }
    if (flags & kTime) {
      std::strftime(buf, sizeof buf, "%H:%M:%S ", &tmv);
      line += buf;
    }
  }
  if (flags & kFileLine) {
    line += where.file ? BaseName(where.file) : "???";
    line += ':';
    line += std::to_string(where.file ? where.line : 0);
    line += ": ";
  }
  line.append(text);
  // Emptiness is tested first because back() needs a character; empty text without a header
  // becomes a bare newline.
  if (line.empty() || line.back() != '\n') line += '\n';
  if (sink_) sink_->Write(line);
}

void LineWriter::TryFlush() {
  std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
  if (l.owns_lock() && sink_) sink_->Flush();
}

void LineWriter::GuardExit() { core::ExitAfter(1); }

void LineWriter::ExitFatal() { core::Exit(1); }

// Writes without a level test, unlike detail::PanicText, and before the throw, so the line is out
// even if the fault is caught.
void LineWriter::RaisePanic(Where where, const std::string& text) {
  Output(where, text);
  throw core::Fault(text);
}

LineWriter& rawLineWriter() {
  static LineWriter* w = [] {
    // Never deleted, so the exit hook's pointer and any logging during static destruction stay
    // valid.
    auto* lw = new LineWriter(std::make_shared<FdSink>(2), LineWriter::kDate | LineWriter::kTime);
    core::AtExit([lw] { lw->TryFlush(); });
    return lw;
  }();
  return *w;
}

std::string LevelName(int level) {
  // Indexed by level, so the order must match LogLevel.
  static const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) return "LogLevel(" + std::to_string(level) + ")";
  return names[level];
}

void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard<std::mutex> g(g_levelMu);
  LineWriter& w = rawLineWriter();
  int flags = w.Flags();
  // Level 9 is clamped to 7, sets the flag and stores 6, so CurrentLevel never yields SOURCE from
  // here.
  w.SetFlags(level == SOURCE ? (flags | LineWriter::kFileLine) : (flags & ~LineWriter::kFileLine));
  detail::g_level.store(level == SOURCE ? DEBUG : level, std::memory_order_relaxed);
}

core::Status UseLogfile(const std::string& fileName, const logfile::Options* options) {
  logfile::Options opts = options ? *options : logfile::Options{};
  // The file is opened before the line writer is touched, which is what leaves the old destination
  // in place on failure.
  auto w = logfile::Writer::New(fileName, opts);
  if (!w.ok()) return w.error();
  LineWriter& lw = rawLineWriter();
  lw.Reset(std::make_shared<LogfileSink>(std::move(*w)), lw.Flags());
  return core::Ok();
}

core::Status UseSyslog(const std::string& tag, const std::string& socketPath) {
  std::vector<std::string> paths;
  if (socketPath.empty()) {
    paths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  } else {
    paths = {socketPath};
  }
  auto sink = std::make_shared<SyslogSink>(tag, std::move(paths));
  auto st = sink->Connect();
  if (!st.ok()) return st;
  LineWriter& lw = rawLineWriter();
  // Masking clears the date and time bits: flags 7 become 4, and 3 become 0.
  lw.Reset(sink, lw.Flags() & LineWriter::kFileLine);
  return core::Ok();
}

void UseSink(std::shared_ptr<Sink> sink, int flags) {
  LineWriter& lw = rawLineWriter();
  // Zero is a real value meaning no header; only negative values keep the present flags.
  lw.Reset(std::move(sink), flags >= 0 ? flags : lw.Flags());
}

namespace detail {

// Makes no level test; callers do that. The configured level, not the message's, picks the form:
// at WARN an error reads "[ERROR] text", at INFO "[ERROR] pid[42] text".
void Emit(int level, Where where, const std::string& text) {
  int c = CurrentLevel();
  std::string line;
  if (c < INFO) {
    line = "[" + LevelName(level) + "] " + text;
  } else {
    line = "[" + LevelName(level) + "] pid[" + std::to_string(::getpid()) + "] " + text;
  }
  rawLineWriter().Output(where, line);
}

void GuardFatalExit() { core::ExitAfter(1); }

void FatalExit() { core::Exit(1); }

void PanicText(Where where, const std::string& text) {
  // At FATAL or DISABLED no line is written, but the fault is still thrown.
  if (CurrentLevel() >= ERROR) Emit(FATAL, where, text);
  throw core::Fault(text);
}

}  // namespace detail

}  // namespace qz::log
