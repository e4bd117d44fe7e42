/*
 * Slow path of a lock: waits for the mutex and, with sampling on, reports the nanoseconds waited.
 */
#include "core/kit/mutex.h"

#include "core/kit/profhooks.h"

namespace qz::core {

void Mutex::LockContended() {
  if (prof::hooks::g_mutexFraction.load(std::memory_order_relaxed) <= 0) {
    m_.lock();
    return;
  }
  int64_t t0 = prof::hooks::MonoNanos();
  m_.lock();
  prof::hooks::RecordMutex(prof::hooks::MonoNanos() - t0);
}

}  // namespace qz::core
