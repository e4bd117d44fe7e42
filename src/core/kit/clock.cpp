#include "core/kit/clock.h"

#include <atomic>
#include <vector>

namespace qz::core {

namespace {
// The slots change under the mutex; readers take the current object from an atomic pointer
// without it (a clock is read per event on some paths). Replaced objects stay alive, so a
// pointer once loaded stays valid.
std::mutex g_mu;
std::shared_ptr<const Clock>& ClockSlot() {
  static auto* c = new std::shared_ptr<const Clock>(std::make_shared<Clock>());
  return *c;
}
std::shared_ptr<Random>& RandomSlot() {
  static auto* r = new std::shared_ptr<Random>(std::make_shared<SeededRandom>(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())));
  return *r;
}
std::atomic<const Clock*> g_clock{nullptr};
std::atomic<Random*> g_random{nullptr};
}  // namespace

const Clock& ProcessClock() {
  if (const Clock* c = g_clock.load(std::memory_order_acquire)) return *c;
  std::lock_guard<std::mutex> g(g_mu);
  g_clock.store(ClockSlot().get(), std::memory_order_release);
  return *ClockSlot();
}

// Replaced clocks and random sources stay alive: tasks may still hold references to them.
static std::vector<std::shared_ptr<const void>>& Retired() {
  static auto* r = new std::vector<std::shared_ptr<const void>>();
  return *r;
}

std::shared_ptr<const Clock> SetProcessClock(std::shared_ptr<const Clock> c) {
  std::lock_guard<std::mutex> g(g_mu);
  auto old = ClockSlot();
  Retired().push_back(old);
  ClockSlot() = c ? std::move(c) : std::make_shared<Clock>();
  g_clock.store(ClockSlot().get(), std::memory_order_release);
  return old;
}

Random& ProcessRandom() {
  if (Random* r = g_random.load(std::memory_order_acquire)) return *r;
  std::lock_guard<std::mutex> g(g_mu);
  g_random.store(RandomSlot().get(), std::memory_order_release);
  return *RandomSlot();
}

void SetProcessRandom(std::shared_ptr<Random> r) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!r) return;
  Retired().push_back(RandomSlot());
  RandomSlot() = std::move(r);
  g_random.store(RandomSlot().get(), std::memory_order_release);
}

}  // namespace qz::core
