/*
 * Makes the filter whose inline Check adds DROP to unsampled results.
 */
#include "metrics/filter/drop_unsampled/drop_unsampled.h"

namespace qz::filter::drop_unsampled {

FilterPtr New() { return std::make_shared<DropUnsampledFilter>(); }

}  // namespace qz::filter::drop_unsampled
