/*
 * Turns the seconds since an id was last stored into a chance of being sampled, then applies a
 * per-second cap.
 */
#include "metrics/filter/probability/probability.h"

#include "core/kit/clock.h"

namespace qz::filter::probability {

Result ProbabilityFilter::Check(core::WallTime now, const Event& e, Result r) {
  uint64_t id = e.QueryID();
  uint32_t last = sketch_.Lookup(id);
  uint32_t n = UnixSecond(now);
  if (n == last) return r;
  double d = static_cast<double>(static_cast<uint32_t>(n - last));
  // Returning before Update lets the gap of an unimportant id keep growing.
  if (r.Unimportant() && d < sampleInterval_) return r;
  double p = d / sampleInterval_;
  double u = core::ProcessRandom().Float64();
  // With an interval of 60 and a gap of 15, p is 0.25 and u must reach 0.75.
  if (p >= 1 - u) {
    if (rateLimitTime_ != n) {
      rateLimitTime_ = n;
      rateLimitRemaining_ = kPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      r = r.With(SAMPLE);
    }
  }
  // The gap restarts even when the draw or the cap refused the event.
  sketch_.Update(id, n);
  return r;
}

core::Result<FilterPtr> New(double sampleInterval, int64_t size) {
  if (!(sampleInterval >= 1) || size <= 0) return NewDummy();
  auto sk = lastseen32::NewSketch(size);
  if (!sk.ok()) return sk.error();
  return FilterPtr(std::make_shared<ProbabilityFilter>(sampleInterval, std::move(sk.value())));
}

}  // namespace qz::filter::probability
