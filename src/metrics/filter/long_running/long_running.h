// Long-running queries are important samples; events without a plausible duration are not.
#pragma once

#include <cstdint>
#include <limits>

#include "metrics/filter/filter.h"

namespace qz::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds);
  Result Check(core::WallTime now, const Event& e, Result r) override;
  double Threshold() const { return threshold_; }

 private:
  double threshold_;
  // Durations below this many nanoseconds are never above the threshold.
  int64_t belowNs_ = std::numeric_limits<int64_t>::min();
};

FilterPtr New(double thresholdSeconds);

}  // namespace qz::filter::long_running
