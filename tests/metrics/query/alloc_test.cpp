// An event whose families exist allocates nothing on the metrics task.
#include <gtest/gtest.h>

#include "common/alloc_counter.h"
#include "metrics/samplemetrics.h"
#include "metrics_test_util.h"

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
  testing::alloc::Reset();
  testing::alloc::Start();
  for (int round = 0; round < 10; ++round) {
    for (auto& e : evs) task.OnEvent(e);
  }
  testing::alloc::Stop();
  EXPECT_EQ(testing::alloc::Count(), 0u);
  EXPECT_EQ(task.QueriesTput(), 44u);
}

}  // namespace
}  // namespace qz::queryagent
