// Queries that failed or warned are important samples.
#pragma once

#include "metrics/filter/filter.h"

namespace qz::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result r) override;
};

FilterPtr New();

}  // namespace qz::filter::query_error
