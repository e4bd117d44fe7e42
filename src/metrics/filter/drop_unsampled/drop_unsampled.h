// Ends the chain for every event that no earlier filter chose.
#pragma once

#include "metrics/filter/filter.h"

namespace qz::filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(core::WallTime, const Event&, Result r) override { return r.Sample() ? r : r.With(DROP); }
};

FilterPtr New();

}  // namespace qz::filter::drop_unsampled
