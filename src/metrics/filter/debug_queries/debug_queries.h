// Listed query ids are always sampled as important.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_set>

#include "metrics/filter/filter.h"

namespace qz::filter::debug_queries {

class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  std::unordered_set<uint64_t> ids_;
};

// A dummy when the set holds no id but 0.
FilterPtr New(const std::set<uint64_t>& ids);

}  // namespace qz::filter::debug_queries
