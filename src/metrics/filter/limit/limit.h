// Caps important samples per minute: at most `max` important non-audit samples, each query id
// at most once, and separately at most `max` audit samples.
#pragma once

#include <cstdint>

#include "core/kit/error.h"
#include "metrics/filter/filter.h"
#include "metrics/lastseen32.h"

namespace qz::filter::limit {

class LimitFilter final : public Filter {
 public:
  LimitFilter(uint32_t max, lastseen32::Sketch sketch)
      : sampled_(std::move(sketch)), remaining_(max), auditedRemaining_(max), max_(max) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  lastseen32::Sketch sampled_;  // minute number each id was last let through
  uint32_t last_ = 0;           // current minute number
  uint32_t remaining_;
  uint32_t auditedRemaining_;
  uint32_t max_;
};

// A dummy when the cap is below 1; fails where the sketch cannot be made.
core::Result<FilterPtr> New(int64_t perMinute);

}  // namespace qz::filter::limit
