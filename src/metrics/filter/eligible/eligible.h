// Eligibility: only queries and executions are sampled, never the agent's own explain queries;
// an event without text is unimportant.
#pragma once

#include "metrics/filter/filter.h"

namespace qz::filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(core::WallTime now, const Event& e, Result r) override;
};

FilterPtr New();

}  // namespace qz::filter::eligible
