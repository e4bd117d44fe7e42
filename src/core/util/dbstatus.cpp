/*
 * Keeps one optional time point under a mutex, so any thread may record or ask. Monotonic time
 * keeps wall-clock changes from affecting the answer.
 */
#include "core/util/dbstatus.h"

#include <mutex>
#include <optional>

#include "core/kit/clock.h"

namespace qz::dbstatus {

namespace {
std::mutex g_mu;
std::optional<core::MonoTime> g_checkPoint;
}  // namespace

void SetCheckPoint() {
  auto now = core::ProcessClock().Mono();
  std::lock_guard<std::mutex> g(g_mu);
  g_checkPoint = now;
}

bool IsAlive() {
  auto now = core::ProcessClock().Mono();
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_checkPoint) return false;
  double elapsed = std::chrono::duration<double>(now - *g_checkPoint).count();
  return elapsed < kAliveThresholdSeconds;
}

}  // namespace qz::dbstatus
