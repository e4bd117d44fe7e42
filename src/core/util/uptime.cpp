/*
 * One background task, started at most once, advances the counter.
 */
#include "core/util/uptime.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/kit/task.h"

namespace qz::uptime {

std::atomic<uint32_t> UptimeSeconds{1};

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::Go("uptime", [] {
      auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      bool first = true;
      for (;;) {
        std::this_thread::sleep_until(next);
        // Steps from the planned time, not from the wake-up, so late wake-ups do not add up to
        // drift.
        next += std::chrono::seconds(1);
        if (first) {
          first = false;
          continue;
        }
        UptimeSeconds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  });
}

}  // namespace qz::uptime
