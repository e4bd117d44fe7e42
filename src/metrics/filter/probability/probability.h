// Samples each query id about once per sample interval: the longer an id was unseen, the more
// likely its event is chosen; at most 5 chosen events a second.
#pragma once

#include <cstdint>

#include "core/kit/error.h"
#include "metrics/filter/filter.h"
#include "metrics/lastseen32.h"

namespace qz::filter::probability {

inline constexpr uint32_t kPerSecond = 5;

class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double sampleInterval, lastseen32::Sketch sketch)
      : sampleInterval_(sampleInterval), sketch_(std::move(sketch)) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  double sampleInterval_;
  lastseen32::Sketch sketch_;  // Unix second each id was last seen
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
};

// A dummy when the interval is not at least 1 (NaN included) or the size not above 0; fails
// where the sketch cannot be made.
core::Result<FilterPtr> New(double sampleInterval, int64_t size);

}  // namespace qz::filter::probability
