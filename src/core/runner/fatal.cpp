/*
 * Ends the process after a fatal error: the exit paths arm a delayed exit, write their line, then
 * call core::Exit, so a blocked write can't keep the process alive.
 */
#include "core/runner/fatal.h"

#include <unistd.h>

#include "core/kit/fault.h"
#include "core/kit/task.h"

namespace qz::common {

void LogFatal(log::Where where, const std::string& text) {
  if (log::CurrentLevel() < log::FATAL) return;
  log::rawLineWriter().Output(where, "[FATAL] pid[" + std::to_string(::getpid()) + "] " + text);
}

void ArmForcedExit(int status, std::chrono::nanoseconds delay) { core::ExitAfter(status, delay); }

void FatalExitText(int status, log::Where where, const std::string& text) {
  ArmForcedExit(status);
  LogFatal(where, text);
  core::Exit(status);
}

void CatchPanic(const std::exception_ptr& fault) {
  if (!fault) return;
  ArmForcedExit(kExitDriverFault);
  std::string stack;
  std::string value = core::DescribeException(fault, &stack);
  while (!stack.empty() && stack.back() == '\n') stack.pop_back();
  LogFatal(log::Where{}, core::Sprintln("PANIC:", value, stack));
  core::Exit(kExitDriverFault);
}

void CatchPanic(const std::function<void()>& body) {
  std::exception_ptr fault;
  try {
    body();
  } catch (...) {
    // Only captured here, so the exit runs outside the handler; a body that returns leaves this
    // null and the call below does nothing.
    fault = std::current_exception();
  }
  CatchPanic(fault);
}

}  // namespace qz::common
