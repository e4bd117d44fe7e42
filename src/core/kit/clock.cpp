#include "core/kit/clock.h"

#include <atomic>
#include <vector>

namespace qz::core {

namespace {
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
}  // namespace

const Clock& ProcessClock() {
  std::lock_guard<std::mutex> g(g_mu);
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
  return old;
}

Random& ProcessRandom() {
  std::lock_guard<std::mutex> g(g_mu);
  return *RandomSlot();
}

void SetProcessRandom(std::shared_ptr<Random> r) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!r) return;
  Retired().push_back(RandomSlot());
  RandomSlot() = std::move(r);
}

}  // namespace qz::core
