// What the kit's waits tell the run-time profiler: the block profile (time blocked in Chan,
// Select, Signal and WaitGroup waits), the mutex profile (contended core::Mutex locks) and the
// thread-creation profile (core::Go, core::Spawn). Off, each hook costs one relaxed load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qz::prof::hooks {

// Block sampling: one sampled event per this many nanoseconds blocked, on average; 0 = off.
extern std::atomic<int64_t> g_blockRate;
// Mutex sampling: one in this many contended locks; 0 = off.
extern std::atomic<int64_t> g_mutexFraction;

void RecordBlock(int64_t blockedNanos);
void RecordMutex(int64_t waitedNanos);
void RecordThreadCreate();

inline int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Put around a wait that blocks: the time from construction to destruction is recorded when
// block sampling was on at construction.
class BlockWait {
 public:
  BlockWait() {
    if (g_blockRate.load(std::memory_order_relaxed) > 0) start_ = MonoNanos();
  }
  ~BlockWait() {
    if (start_ != 0) RecordBlock(MonoNanos() - start_);
  }
  BlockWait(const BlockWait&) = delete;
  BlockWait& operator=(const BlockWait&) = delete;

 private:
  int64_t start_ = 0;
};

}  // namespace qz::prof::hooks
