// The CPU cost of one fuzz unit, measured so that a loaded machine cannot fail a sound unit: a
// unit over its budget is run again, up to `reruns` times, and only its cheapest run counts.
// Load or a descheduled helper thread makes a run dearer, never cheaper, so a unit that is over
// the budget on every run is a real blow-up.
#pragma once

#include <algorithm>

namespace qz::fuzz {

struct UnitCost {
  double ms = 0;  // the cheapest run
  int runs = 0;
  bool over = false;  // every run exceeded the budget
};

// `first` is the cost of the run already made; `rerun` runs the unit again and returns its cost.
template <class Rerun>
UnitCost CheapestCost(double first, Rerun&& rerun, double budgetMs, int reruns) {
  UnitCost c{first, 1, first > budgetMs};
  while (c.over && c.runs <= reruns) {
    c.ms = std::min(c.ms, rerun());
    ++c.runs;
    c.over = c.ms > budgetMs;
  }
  return c;
}

}  // namespace qz::fuzz
