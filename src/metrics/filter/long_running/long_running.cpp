#include "metrics/filter/long_running/long_running.h"

namespace qz::filter::long_running {

LongRunningFilter::LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {
  // Below floor(T) whole seconds the duration is at most floor(T) seconds, so not above T.
  if (threshold_ >= 1 && threshold_ < 9e9) belowNs_ = static_cast<int64_t>(threshold_) * 1'000'000'000;
}

Result LongRunningFilter::Check(core::WallTime, const Event& e, Result r) {
  int64_t ns = e.Duration().count();
  if (ns >= belowNs_) {
    double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    if (secs > threshold_) return r.With(SAMPLE | IMPORTANT);
  }
  // The decoder reports 0 or 1 us when it has no plausible duration.
  if (ns == 0 || ns == 1000) return r.With(UNIMPORTANT);
  return r;
}

FilterPtr New(double thresholdSeconds) { return std::make_shared<LongRunningFilter>(thresholdSeconds); }

}  // namespace qz::filter::long_running
