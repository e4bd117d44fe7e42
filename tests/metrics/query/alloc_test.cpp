// An event whose families exist allocates nothing on the metrics task.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "metrics/samplemetrics.h"
#include "metrics_test_util.h"

namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocs = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (g_counting) ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qz::queryagent {
namespace {

TEST(Allocation, WarmEventAllocatesNothing) {
  MetricsOptions o;
  o.hostId = 1;
  MetricsTask task(o, {}, {}, {});
  std::vector<metricstest::FakeEvent> evs(4);
  for (size_t i = 0; i < evs.size(); ++i) {
    auto& e = evs[i];
    e.id = 100 + i;
    e.db = i % 2 ? "Shop_2024" : "shop";  // one raw name needs normalising every time
    e.user = "Bob";
    e.origin = "10.1.2.3:50412";
    e.verb = "select";
    e.error = i == 1 ? "2200" : "";
    e.tags = {{"App", "Web-1"}, {"k", "v"}};
    e.warnings = 1;
  }
  for (auto& e : evs) task.OnEvent(e);  // warm: families, buffers
  g_allocs = 0;
  g_counting = true;
  for (int round = 0; round < 10; ++round) {
    for (auto& e : evs) task.OnEvent(e);
  }
  g_counting = false;
  EXPECT_EQ(g_allocs, 0u);
  EXPECT_EQ(task.QueriesTput(), 44u);
}

}  // namespace
}  // namespace qz::queryagent
