/*
 * Adds SAMPLE and IMPORTANT when the event has an error text or a nonzero warning count.
 */
#include "metrics/filter/query_error/query_error.h"

namespace qz::filter::query_error {

Result ErrorFilter::Check(core::WallTime, const Event& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r.With(SAMPLE | IMPORTANT);
  return r;
}

FilterPtr New() { return std::make_shared<ErrorFilter>(); }

}  // namespace qz::filter::query_error
