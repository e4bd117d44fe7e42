// The instance lock: an exclusive advisory lock on a file named after the agent and host id,
// held until the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/kit/task.h"

namespace qz::locking {

// Why the lock was not taken.
struct LockError {
  int errnum = 0;    // the system's error number; 0 when the path itself was refused
  std::string text;  // "<path>: <reason>"
  // The lock is held by another process.
  bool HeldByOther() const;
};

// Creates the directory (mode 0755, with parents) if needed; a directory that cannot be made
// ends the process with a FATAL line (status 1). Refuses a directory that is not a real
// directory owned by the effective user or that group or others can write, opens or creates
// the file (mode 0400, no symbolic link, regular files only) and locks it without waiting.
// On success the file stays open and locked for the life of the process.
std::optional<LockError> LockProcess(const std::string& dir, const std::string& file);

// One flock(LOCK_EX | LOCK_NB) on the descriptor: 0 or the call's errno, unchanged.
int LockFile_NoBlock(int fd);

// "%s_%d": agent name and host id.
std::string LockFileName(const std::string& agent, uint64_t host_id);

// The driver's step: skipped for a supervised child; otherwise takes the lock, and on failure
// writes "another instance appears to be running" (lock held elsewhere) or the path and the
// system's error to standard error and ends the process with status 5.
void LockInstance(const std::string& dir, const std::string& agent, uint64_t host_id,
                  const core::ExitFunc& exit = {});

}  // namespace qz::locking
