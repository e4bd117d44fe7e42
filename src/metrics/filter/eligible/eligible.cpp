/*
 * Drops events by action, cursor operation or tag, and marks those without text.
 */
#include "metrics/filter/eligible/eligible.h"

#include <string_view>

namespace qz::filter::eligible {

Result EligibleFilter::Check(core::WallTime, const Event& e, Result r) {
  std::string_view action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r.With(DROP);
  // This returns before the tag loop, so tags matter just for events that have text.
  if (e.TextIsEmpty()) return r.With(UNIMPORTANT);
  for (const auto& t : e.Tags()) {
    if (t.Name == "qzopts" && t.Value == "sampleexplain") return r.With(DROP);
  }
  return r;
}

FilterPtr New() { return std::make_shared<EligibleFilter>(); }

}  // namespace qz::filter::eligible
