/*
 * Renders capture counters as text, summing the per-status decode errors in 64 bits and leaving
 * out ConnTracked.
 */
#include "capture/stat.h"

#include "core/kit/gofmt.h"

namespace qz::stat {

std::string Stat::String() const {
  uint64_t errs = 0;
  for (const auto& [name, n] : DecodeErr) errs += n;
  return core::Sprintf("Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
                       Captured, errs, Received, Dropped, IfDropped);
}

}  // namespace qz::stat
