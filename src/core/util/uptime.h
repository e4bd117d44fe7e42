// Seconds since the process started: 1 during the first two seconds, then whole seconds.
#pragma once

#include <atomic>
#include <cstdint>

namespace qz::uptime {

// Read it atomically from any task.
extern std::atomic<uint32_t> UptimeSeconds;

// Starts the counting task (the entry point calls it first thing; later calls do nothing):
// a one-second ticker whose first tick is not counted and every later tick adds 1.
void Start();

}  // namespace qz::uptime
