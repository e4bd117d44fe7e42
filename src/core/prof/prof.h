// Run-time profiles of the agent itself, in the pprof format, and the task that takes one at a
// fixed interval and uploads it.
//
// cpu: ITIMER_PROF at 100 Hz; the signal handler walks frame pointers into a preallocated ring.
// heap: sampling operator new/delete. block: time blocked in the kit's waits. mutex: contended
// core::Mutex locks. goroutine: every thread's stack. threadcreate: where core::Go and
// core::Spawn made threads. Every table is bounded; what does not fit is counted and noted in
// the profile's comments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/kit/clock.h"
#include "core/kit/error.h"
#include "core/kit/signal.h"

namespace qz::prof {

// Starts CPU profiling; an error when it is already running.
core::Status StartCPUProfile();
// Stops it and returns the gzip-compressed profile of the samples since the start.
core::Result<std::string> StopCPUProfile();
bool CPUProfiling();

// Sets the mean bytes between sampled allocations (0 = off); returns the previous value.
int64_t SetHeapSampleRate(int64_t bytes);
// Block sampling: one sampled event per this many nanoseconds blocked (0 = off).
void SetBlockProfileRate(int64_t nanos);
// Mutex sampling: one in this many contended locks (0 = off); returns the previous value.
int64_t SetMutexProfileFraction(int64_t fraction);

// The current profile of a type: "heap", "block", "mutex", "goroutine", "threadcreate".
core::Result<std::string> WriteProfile(const std::string& type);

struct Env {
  // Sends one profile (SendProfile of the API client's agents service).
  std::function<core::Status(const std::string& type, const std::string& bytes)> upload;
  // Sleeps for the interval; returns false when the task must end. Default: waits on `stop`.
  std::function<bool(core::Duration)> sleep;
  // Closing it ends Profile with "prof: stopped" (the driver never does).
  core::Signal* stop = nullptr;
};

// Validates the profiling setting "<type>/<interval>", then profiles and uploads every interval
// until it fails; it returns only with an error.
core::Error Profile(const std::string& spec, Env env);

}  // namespace qz::prof
