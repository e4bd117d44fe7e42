/*
 * Formats log lines and writes them to standard error, and holds the process-wide level that they
 * are filtered by. Emit adds the level tag and passes the text to WriteRaw, which puts the local
 * time in front. A mutex and a single write call per line keep lines from different threads apart.
 */
#include "core/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "core/fault.h"
#include "core/task.h"

namespace qz::log {

namespace detail {
std::atomic<int> g_level{INFO};
}  // namespace detail

namespace {
std::mutex g_levelMu;
std::mutex g_lineMu;
std::atomic<bool> g_fileLine{false};

void WriteRaw(const std::string& text) {
  std::lock_guard<std::mutex> g(g_lineMu);
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char hdr[32];
  std::strftime(hdr, sizeof hdr, "%Y/%m/%d %H:%M:%S ", &tmv);
  std::string line = hdr + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  (void)!::write(2, line.data(), line.size());
}
}  // namespace

std::string LevelName(int level) {
  static const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  // Checked first because the level indexes the table directly; 9 gives "LogLevel(9)".
  if (level < 0 || level > 7) return core::Sprintf("LogLevel(%d)", level);
  return names[level];
}

void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard<std::mutex> g(g_levelMu);
  g_fileLine = level == SOURCE;
  // SOURCE is stored as DEBUG, so the current level never reads as SOURCE after this call.
  detail::g_level.store(level == SOURCE ? DEBUG : level);
}

namespace detail {

void Emit(int level, const std::string& text) {
  int c = CurrentLevel();
  std::string line = c < INFO ? core::Sprintf("[%s] %s", LevelName(level), text)
                              : core::Sprintf("[%s] pid[%d] %s", LevelName(level), static_cast<int>(getpid()), text);
  WriteRaw(line);
}

void FatalExit() { core::Exit(1); }

}  // namespace detail

void PanicText(const std::string& text) {
  // The level decides only whether the text is logged; the fault is thrown either way.
  if (CurrentLevel() >= ERROR) detail::Emit(FATAL, text);
  throw core::Fault(text);
}

}  // namespace qz::log
