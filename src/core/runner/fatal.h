// Fatal exits with a chosen status, and the last-resort catcher of the driver's own task.
//
// Exit statuses of the process (the contract with the supervising agent):
//   0   normal end; usage and version output; SIGHUP/SIGINT/SIGTERM; the forced exits of the
//       shutdown watchdog, of a capture task that is not the last, and of the capture watchdog
//   1   a FATAL line through the log functions (log::Fatal*)
//   2   an unexpected fault that nothing catches (e.g. the fault-tolerant runner giving up)
//   3   missing api-token            4  bad proxy
//   5   another instance holds the instance lock
//   7   configuration fetch failed   9  missing capture privileges
//   125 an unexpected fault in the driver's own task (CatchPanic)
// Each exit from 1 to 125 arms a 5-second forced exit with its status before it writes.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <source_location>
#include <string>

#include "core/kit/gofmt.h"
#include "core/kit/task.h"
#include "core/log/log.h"

namespace qz::common {

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFatalLog = 1;
inline constexpr int kExitUncaughtFault = 2;
inline constexpr int kExitNoAPIToken = 3;
inline constexpr int kExitBadProxy = 4;
inline constexpr int kExitLocked = 5;
inline constexpr int kExitConfigFetch = 7;
inline constexpr int kExitPrivileges = 9;
inline constexpr int kExitDriverFault = 125;

// How long a fatal exit waits for its FATAL line before it ends the process anyway.
inline constexpr std::chrono::seconds kForcedExitDelay = core::kExitGuardDelay;

// An exit status with the caller's position (shown when the log shows file:line).
struct StatusAt {
  int status;
  log::Where where;
  StatusAt(int s, std::source_location l = std::source_location::current())  // NOLINT
      : status(s), where(log::Where::Of(l)) {}
};

// Writes "[FATAL] pid[N] text" through the process line writer whatever the level, except
// at DISABLED, where nothing is written.
void LogFatal(log::Where where, const std::string& text);

// Starts a task that ends the process with `status` after `delay`.
void ArmForcedExit(int status, std::chrono::nanoseconds delay = kForcedExitDelay);

[[noreturn]] void FatalExitText(int status, log::Where where, const std::string& text);

// Writes the operands (blank-separated, newline-terminated) as a FATAL line and ends the
// process with `status`; a hung write still ends it after 5 seconds.
template <class... A>
[[noreturn]] void Fatalln(StatusAt status, const A&... a) {
  FatalExitText(status.status, status.where, core::Sprintln(a...));
}

// With no fault (null), returns. Otherwise writes "PANIC: <value> <stack>" as a FATAL line
// and ends the process with status 125 (forced after 5 seconds).
void CatchPanic(const std::exception_ptr& fault);

// Runs `body` (the driver's task); a fault escaping it ends the process as above.
void CatchPanic(const std::function<void()>& body);

}  // namespace qz::common
