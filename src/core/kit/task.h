// Tasks (named threads) and the one process-exit path.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace qz::core {

// Starts a detached, named plain task. An exception escaping `fn` writes its text and stack
// trace to standard error and ends the process with status 2.
void Go(const std::string& name, std::function<void()> fn);

// Same, but returns the thread so that the caller can join it.
std::thread Spawn(const std::string& name, std::function<void()> fn);

// Names the calling thread (the kernel keeps the first 15 bytes).
void SetThreadName(const std::string& name);

// Registers a hook that Exit runs before ending the process (the log registers its flush).
void AtExit(std::function<void()> hook);

// Runs the exit hooks, then ends the process at once with `status` (no static destructors).
[[noreturn]] void Exit(int status);

// How long an exit that must write its last words first waits for them.
inline constexpr std::chrono::seconds kExitGuardDelay{5};

// Starts a task that ends the process with `status` after `delay`: armed before the last words
// of an exit, so that a write that blocks (a full pipe nobody reads, a hung file system) cannot
// keep the process alive. Without a thread to spare it arms nothing.
void ExitAfter(int status, std::chrono::nanoseconds delay = kExitGuardDelay);

// Replaceable process end, for death-free tests of forced-exit paths. Default: Exit.
using ExitFunc = std::function<void(int)>;

}  // namespace qz::core
