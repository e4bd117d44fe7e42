// Long-running queries are important samples; events without a plausible duration are not.
#pragma once

#include "metrics/filter/filter.h"

namespace qz::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;
  double Threshold() const { return threshold_; }

 private:
  double threshold_;
};

FilterPtr New(double thresholdSeconds);

}  // namespace qz::filter::long_running
