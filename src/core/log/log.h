// The process-wide logger: level filter, "[LEVEL] pid[N] text" lines, one line writer whose
// destination is standard error until the start-up switches it to the rotating log file or
// to syslog.
//
// Call forms: f-forms take a Go format (Printf("x=%d", x)); ln-forms join operands with
// blanks and end with a newline (Println("a", 5) -> "a 5\n"); plain forms join operands with
// no separator except a blank between two neighbouring non-strings (Print(1, 2) -> "1 2").
// With file:line on (level SOURCE), a line names the caller's file and line. Operand forms
// learn the caller's position from a leading text operand; with a non-text first operand the
// position is unknown and shown as "???:0".
#pragma once

#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "core/kit/error.h"
#include "core/kit/fault.h"
#include "core/kit/gofmt.h"

namespace qz::logfile {
struct Options;
}

namespace qz::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// "DISABLED" ... "SOURCE"; other values "LogLevel(n)".
std::string LevelName(int level);
inline std::string String(LogLevel l) { return LevelName(l); }

// Clamps to 0..7 and stores the level; SOURCE turns file:line on and stores DEBUG, every other
// level turns file:line off.
void SetLevel(int level);

namespace detail {
extern std::atomic<int> g_level;
}  // namespace detail

inline int CurrentLevel() { return detail::g_level.load(std::memory_order_relaxed); }
inline bool Enabled(int level) { return CurrentLevel() >= level; }

// A source position for the file:line header; `file` null means unknown.
struct Where {
  const char* file = nullptr;
  unsigned line = 0;
  static Where Of(const std::source_location& l) { return Where{l.file_name(), l.line()}; }
};

// A format text that remembers where it was written (the caller of the logging function).
struct Format {
  std::string_view text;
  Where where;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Format(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), where(Where::Of(l)) {}
};

// A leading text operand of an operand form, with the caller's position.
struct Lead {
  std::string_view text;
  Where where;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Lead(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), where(Where::Of(l)) {}
};

// A level argument with the caller's position (Writef, Writeln).
struct LevelAt {
  int level;
  Where where;
  LevelAt(int lv, std::source_location l = std::source_location::current())  // NOLINT
      : level(lv), where(Where::Of(l)) {}
};

template <class T>
concept NotText = !std::convertible_to<const T&, std::string_view>;

// A destination of whole lines. Write errors are ignored by the logger.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Flush() {}
};

// Writes to a file descriptor (standard error by default), retrying short writes.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

// The one line writer under the process log. It writes a header (date, time, file:line as its
// flags say) and the text as one write, holding its mutex for the whole line. Used directly it
// is a plain line logger: no level prefix and no level test.
class LineWriter {
 public:
  static constexpr int kDate = 1;
  static constexpr int kTime = 2;
  static constexpr int kFileLine = 4;

  LineWriter(std::shared_ptr<Sink> sink, int flags);

  int Flags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(int flags) { flags_.store(flags, std::memory_order_relaxed); }
  // Replaces the destination and the flags (under the line mutex).
  void Reset(std::shared_ptr<Sink> sink, int flags);
  std::shared_ptr<Sink> Destination() const;

  // Writes one line: header, text, and a newline unless the text ends with one.
  void Output(Where where, std::string_view text);
  // Flushes the destination unless another task holds the line (a hung write must not
  // block the process exit).
  void TryFlush();

  template <class... A>
  void Print(Lead first, const A&... a) {
    Output(first.where, core::Sprint(first.text, a...));
  }
  template <NotText T, class... A>
  void Print(const T& first, const A&... a) {
    Output(Where{}, core::Sprint(first, a...));
  }
  template <class... A>
  void Printf(Format f, const A&... a) {
    Output(f.where, core::Sprintf(f.text, a...));
  }
  template <class... A>
  void Println(Lead first, const A&... a) {
    Output(first.where, core::Sprintln(first.text, a...));
  }
  template <NotText T, class... A>
  void Println(const T& first, const A&... a) {
    Output(Where{}, core::Sprintln(first, a...));
  }
  void Println(std::source_location l = std::source_location::current()) { Output(Where::Of(l), "\n"); }
  template <class... A>
  [[noreturn]] void Fatal(Lead first, const A&... a) {
    GuardExit();
    Output(first.where, core::Sprint(first.text, a...));
    ExitFatal();
  }
  template <NotText T, class... A>
  [[noreturn]] void Fatal(const T& first, const A&... a) {
    GuardExit();
    Output(Where{}, core::Sprint(first, a...));
    ExitFatal();
  }
  template <class... A>
  [[noreturn]] void Fatalf(Format f, const A&... a) {
    GuardExit();
    Output(f.where, core::Sprintf(f.text, a...));
    ExitFatal();
  }
  template <class... A>
  [[noreturn]] void Fatalln(Lead first, const A&... a) {
    GuardExit();
    Output(first.where, core::Sprintln(first.text, a...));
    ExitFatal();
  }
  template <NotText T, class... A>
  [[noreturn]] void Fatalln(const T& first, const A&... a) {
    GuardExit();
    Output(Where{}, core::Sprintln(first, a...));
    ExitFatal();
  }
  template <class... A>
  [[noreturn]] void Panic(Lead first, const A&... a) {
    RaisePanic(first.where, core::Sprint(first.text, a...));
  }
  template <NotText T, class... A>
  [[noreturn]] void Panic(const T& first, const A&... a) {
    RaisePanic(Where{}, core::Sprint(first, a...));
  }
  template <class... A>
  [[noreturn]] void Panicf(Format f, const A&... a) {
    RaisePanic(f.where, core::Sprintf(f.text, a...));
  }
  template <class... A>
  [[noreturn]] void Panicln(Lead first, const A&... a) {
    RaisePanic(first.where, core::Sprintln(first.text, a...));
  }
  template <NotText T, class... A>
  [[noreturn]] void Panicln(const T& first, const A&... a) {
    RaisePanic(Where{}, core::Sprintln(first, a...));
  }

 private:
  // Arms the forced exit with status 1 before a Fatal form writes (the write may block).
  static void GuardExit();
  [[noreturn]] static void ExitFatal();
  [[noreturn]] void RaisePanic(Where where, const std::string& text);

  mutable std::mutex mu_;
  std::shared_ptr<Sink> sink_;
  std::atomic<int> flags_;
};

// The process's line writer (standard error with date and time at start).
LineWriter& rawLineWriter();

// Switches the destination to the rotating log file `fileName` (options may be null: no
// limit, no pruning, no capture). On failure the logger is left as it was.
core::Status UseLogfile(const std::string& fileName, const logfile::Options* options);
// Switches the destination to the local syslog service: one datagram per line with priority
// 6 (facility 0, informational) and `tag`; date and time off (syslog stamps its own),
// file:line kept. `socketPath` empty: the usual local syslog sockets.
core::Status UseSyslog(const std::string& tag, const std::string& socketPath = "");
// Switches the destination to any sink, keeping the flags unless `flags` >= 0.
void UseSink(std::shared_ptr<Sink> sink, int flags = -1);

namespace detail {
// Adds the level prefix (chosen by the configured level) and writes one line.
void Emit(int level, Where where, const std::string& text);
// Arms the forced exit with status 1 (after core::kExitGuardDelay) before a Fatal form writes,
// so that a destination that blocks cannot keep the process alive.
void GuardFatalExit();
[[noreturn]] void FatalExit();
[[noreturn]] void PanicText(Where where, const std::string& text);
}  // namespace detail

template <class... A>
void Writef(LevelAt level, Format f, const A&... a) {
  if (Enabled(level.level)) detail::Emit(level.level, f.where, core::Sprintf(f.text, a...));
}
template <class... A>
void Writeln(LevelAt level, const A&... a) {
  if (Enabled(level.level)) detail::Emit(level.level, level.where, core::Sprintln(a...));
}

// Operand forms, each in three shapes: leading text (position known), other leading operand,
// and no operand.
#define QZ_LOG_OPERAND_FORM(Name, Level, Join)                                              \
  template <class... A>                                                                     \
  void Name(Lead first, const A&... a) {                                                    \
    if (Enabled(Level)) detail::Emit(Level, first.where, core::Join(first.text, a...));     \
  }                                                                                         \
  template <NotText T, class... A>                                                          \
  void Name(const T& first, const A&... a) {                                                \
    if (Enabled(Level)) detail::Emit(Level, Where{}, core::Join(first, a...));              \
  }                                                                                         \
  inline void Name(std::source_location l = std::source_location::current()) {              \
    if (Enabled(Level)) detail::Emit(Level, Where::Of(l), core::Join());                    \
  }

QZ_LOG_OPERAND_FORM(Debugln, DEBUG, Sprintln)
QZ_LOG_OPERAND_FORM(Println, INFO, Sprintln)
QZ_LOG_OPERAND_FORM(Print, INFO, Sprint)
QZ_LOG_OPERAND_FORM(Warn, WARN, Sprint)
QZ_LOG_OPERAND_FORM(Warnln, WARN, Sprintln)
#undef QZ_LOG_OPERAND_FORM

template <class... A>
void Debugf(Format f, const A&... a) {
  if (Enabled(DEBUG)) detail::Emit(DEBUG, f.where, core::Sprintf(f.text, a...));
}
template <class... A>
void Printf(Format f, const A&... a) {
  if (Enabled(INFO)) detail::Emit(INFO, f.where, core::Sprintf(f.text, a...));
}
template <class... A>
void Warnf(Format f, const A&... a) {
  if (Enabled(WARN)) detail::Emit(WARN, f.where, core::Sprintf(f.text, a...));
}

// The Fatal family writes at FATAL (unless DISABLED) and always ends the process with status 1,
// within 5 seconds also when the write blocks.
template <class... A>
[[noreturn]] void Fatal(Lead first, const A&... a) {
  detail::GuardFatalExit();
  if (Enabled(FATAL)) detail::Emit(FATAL, first.where, core::Sprint(first.text, a...));
  detail::FatalExit();
}
template <NotText T, class... A>
[[noreturn]] void Fatal(const T& first, const A&... a) {
  detail::GuardFatalExit();
  if (Enabled(FATAL)) detail::Emit(FATAL, Where{}, core::Sprint(first, a...));
  detail::FatalExit();
}
template <class... A>
[[noreturn]] void Fatalf(Format f, const A&... a) {
  detail::GuardFatalExit();
  if (Enabled(FATAL)) detail::Emit(FATAL, f.where, core::Sprintf(f.text, a...));
  detail::FatalExit();
}
template <class... A>
[[noreturn]] void Fatalln(Lead first, const A&... a) {
  detail::GuardFatalExit();
  if (Enabled(FATAL)) detail::Emit(FATAL, first.where, core::Sprintln(first.text, a...));
  detail::FatalExit();
}
template <NotText T, class... A>
[[noreturn]] void Fatalln(const T& first, const A&... a) {
  detail::GuardFatalExit();
  if (Enabled(FATAL)) detail::Emit(FATAL, Where{}, core::Sprintln(first, a...));
  detail::FatalExit();
}

// The Panic family formats first, writes a FATAL line when the level is at least ERROR, then
// raises a core::Fault whose text is the message.
template <class... A>
[[noreturn]] void Panic(Lead first, const A&... a) {
  detail::PanicText(first.where, core::Sprint(first.text, a...));
}
template <NotText T, class... A>
[[noreturn]] void Panic(const T& first, const A&... a) {
  detail::PanicText(Where{}, core::Sprint(first, a...));
}
template <class... A>
[[noreturn]] void Panicf(Format f, const A&... a) {
  detail::PanicText(f.where, core::Sprintf(f.text, a...));
}
template <class... A>
[[noreturn]] void Panicln(Lead first, const A&... a) {
  detail::PanicText(first.where, core::Sprintln(first.text, a...));
}
template <NotText T, class... A>
[[noreturn]] void Panicln(const T& first, const A&... a) {
  detail::PanicText(Where{}, core::Sprintln(first, a...));
}

// An empty value whose methods forward to the functions of the same names. A line written
// through it names the method's own source line when file:line is on.
struct Logger {
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    log::Debugf(f, a...);
  }
  template <class... A>
  void Debugln(const A&... a) const {
    log::Writeln(DEBUG, a...);
  }
  template <class... A>
  void Warn(const A&... a) const {
    if (Enabled(WARN)) detail::Emit(WARN, Where::Of(std::source_location::current()), core::Sprint(a...));
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    log::Warnf(f, a...);
  }
  template <class... A>
  void Warnln(const A&... a) const {
    log::Writeln(WARN, a...);
  }
  template <class... A>
  void Print(const A&... a) const {
    if (Enabled(INFO)) detail::Emit(INFO, Where::Of(std::source_location::current()), core::Sprint(a...));
  }
  template <class... A>
  void Printf(std::string_view f, const A&... a) const {
    log::Printf(f, a...);
  }
  template <class... A>
  void Println(const A&... a) const {
    log::Writeln(INFO, a...);
  }
  template <class... A>
  [[noreturn]] void Fatal(const A&... a) const {
    detail::GuardFatalExit();
    if (Enabled(FATAL)) detail::Emit(FATAL, Where::Of(std::source_location::current()), core::Sprint(a...));
    detail::FatalExit();
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    log::Fatalf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    detail::GuardFatalExit();
    if (Enabled(FATAL)) detail::Emit(FATAL, Where::Of(std::source_location::current()), core::Sprintln(a...));
    detail::FatalExit();
  }
  template <class... A>
  [[noreturn]] void Panic(const A&... a) const {
    detail::PanicText(Where::Of(std::source_location::current()), core::Sprint(a...));
  }
  template <class... A>
  [[noreturn]] void Panicf(std::string_view f, const A&... a) const {
    log::Panicf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Panicln(const A&... a) const {
    detail::PanicText(Where::Of(std::source_location::current()), core::Sprintln(a...));
  }
  template <class... A>
  void Writef(int level, std::string_view f, const A&... a) const {
    log::Writef(level, f, a...);
  }
  template <class... A>
  void Writeln(int level, const A&... a) const {
    log::Writeln(level, a...);
  }
};

}  // namespace qz::log
