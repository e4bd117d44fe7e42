// Frame-pointer stack walks for the run-time profiler. A walk reads only within the calling
// thread's recorded stack bounds, so it is safe in a signal handler and never allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz::prof {

inline constexpr int kMaxFrames = 64;

// Records the calling thread's stack bounds (core::Go and core::Spawn do it for their tasks,
// the main thread does it at start; other threads on their first non-signal walk).
void RegisterThreadStack();
// True when the calling thread's bounds are known.
bool ThreadStackKnown();

// Walks saved frame pointers from `fp`, the lowest valid address being `sp`: writes each return
// address minus one (a point inside the call) to out, up to max. Returns the count. Signal-safe.
int WalkFrames(uintptr_t fp, uintptr_t sp, uintptr_t* out, int max);

// The calling function's callers: skip drops that many innermost frames (0 = the function that
// called CurrentStack). Registers the thread's bounds when they are not known yet.
int CurrentStack(uintptr_t* out, int max, int skip);

}  // namespace qz::prof
