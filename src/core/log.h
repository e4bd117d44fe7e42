// The process-wide logger: level filter, "[LEVEL] pid[N] text" lines, one line writer.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/gofmt.h"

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

std::string LevelName(int level);

// Clamps to 0..7; SOURCE turns file:line on and stores DEBUG.
void SetLevel(int level);

namespace detail {
extern std::atomic<int> g_level;
// Adds the level prefix (chosen by the configured level) and writes one line.
void Emit(int level, const std::string& text);
[[noreturn]] void FatalExit();
}  // namespace detail

inline int CurrentLevel() { return detail::g_level.load(std::memory_order_relaxed); }
inline bool Enabled(int level) { return CurrentLevel() >= level; }

template <class... A>
void Writef(int level, std::string_view f, const A&... a) {
  if (Enabled(level)) detail::Emit(level, core::Sprintf(f, a...));
}
template <class... A>
void Writeln(int level, const A&... a) {
  if (Enabled(level)) detail::Emit(level, core::Sprintln(a...));
}

template <class... A>
void Debugf(std::string_view f, const A&... a) {
  Writef(DEBUG, f, a...);
}
template <class... A>
void Debugln(const A&... a) {
  Writeln(DEBUG, a...);
}
template <class... A>
void Printf(std::string_view f, const A&... a) {
  Writef(INFO, f, a...);
}
template <class... A>
void Println(const A&... a) {
  Writeln(INFO, a...);
}
template <class... A>
void Print(const A&... a) {
  if (Enabled(INFO)) detail::Emit(INFO, core::Sprint(a...));
}
template <class... A>
void Warn(const A&... a) {
  if (Enabled(WARN)) detail::Emit(WARN, core::Sprint(a...));
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  Writef(WARN, f, a...);
}
template <class... A>
void Warnln(const A&... a) {
  Writeln(WARN, a...);
}
template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  if (Enabled(FATAL)) detail::Emit(FATAL, core::Sprint(a...));
  detail::FatalExit();
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  if (Enabled(FATAL)) detail::Emit(FATAL, core::Sprintf(f, a...));
  detail::FatalExit();
}
template <class... A>
[[noreturn]] void Fatalln(const A&... a) {
  if (Enabled(FATAL)) detail::Emit(FATAL, core::Sprintln(a...));
  detail::FatalExit();
}
// The Panic family formats first, writes a FATAL line when the level is at least ERROR,
// then raises a core::Fault with the text.
[[noreturn]] void PanicText(const std::string& text);
template <class... A>
[[noreturn]] void Panic(const A&... a) {
  PanicText(core::Sprint(a...));
}
template <class... A>
[[noreturn]] void Panicf(std::string_view f, const A&... a) {
  PanicText(core::Sprintf(f, a...));
}
template <class... A>
[[noreturn]] void Panicln(const A&... a) {
  PanicText(core::Sprintln(a...));
}

}  // namespace qz::log
