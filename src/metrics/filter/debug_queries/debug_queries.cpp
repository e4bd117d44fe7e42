/*
 * Adds SAMPLE and IMPORTANT when the query id is in a hash set fixed at construction.
 */
#include "metrics/filter/debug_queries/debug_queries.h"

namespace qz::filter::debug_queries {

Result DebugQueriesFilter::Check(core::WallTime, const Event& e, Result r) {
  if (ids_.count(e.QueryID()) != 0) return r.With(SAMPLE | IMPORTANT);
  return r;
}

FilterPtr New(const std::set<uint64_t>& ids) {
  std::unordered_set<uint64_t> keep;
  for (uint64_t id : ids) {
    // An event with id 0 thus finds no entry here.
    if (id != 0) keep.insert(id);
  }
  if (keep.empty()) return NewDummy();
  return std::make_shared<DebugQueriesFilter>(std::move(keep));
}

}  // namespace qz::filter::debug_queries
