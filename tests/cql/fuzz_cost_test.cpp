// The fuzz targets' CPU oracle: a unit dear once (a loaded machine) passes; one dear on every run fails.
#include <gtest/gtest.h>

#include <vector>

#include "../../fuzz/unit_cost.h"

namespace qz::fuzz {
namespace {

TEST(FuzzUnitCost, OnlyARunThatStaysDearCounts) {
  struct Case {
    const char* name;
    std::vector<double> costs;  // the first run, then the reruns
    bool over;
    int runs;
    double ms;
  } cases[] = {
      {"cheap", {4}, false, 1, 4},
      {"at the budget", {100}, false, 1, 100},
      {"dear once under load", {150, 4}, false, 2, 4},
      {"dear twice, then cheap", {900, 300, 5}, false, 3, 5},
      {"dear on every run", {300, 310, 305, 320, 301}, true, 5, 300},
      {"dearer and dearer", {101, 200, 400, 800, 1600}, true, 5, 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 1;
    UnitCost got = CheapestCost(
        c.costs[0],
        [&] {
          EXPECT_LT(next, c.costs.size()) << "ran more often than allowed";
          return next < c.costs.size() ? c.costs[next++] : 0.0;
        },
        100, 4);
    EXPECT_EQ(got.over, c.over);
    EXPECT_EQ(got.runs, c.runs);
    EXPECT_EQ(got.ms, c.ms);
    EXPECT_EQ(next, c.costs.size());
  }
}

}  // namespace
}  // namespace qz::fuzz
