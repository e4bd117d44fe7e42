// Shared between the profiler's files (internal).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/kit/error.h"
#include "core/prof/prof_proto.h"
#include "core/kit/profhooks.h"

namespace qz::prof::detail {

// Nanoseconds since the epoch on the system clock, which can step when the time is set, so it
// suits timestamps rather than measuring intervals.
inline int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

core::Result<std::string> WriteHeapProfile();
core::Result<std::string> WriteThreadStacks();

}  // namespace qz::prof::detail
