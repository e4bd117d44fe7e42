/*
 * Charges important samples to one of two per-minute counters and turns refused ones into
 * RATELIMITED without SAMPLE.
 */
#include "metrics/filter/limit/limit.h"

#include "core/log/log.h"

namespace qz::filter::limit {

Result LimitFilter::Check(core::WallTime now, const Event& e, Result r) {
  if (!(r.Sample() && r.Important())) return r;
  bool audit = r.Audit();
  uint32_t& counter = audit ? auditedRemaining_ : remaining_;
  uint64_t id = e.QueryID();
  uint32_t minute = MinuteNumber(now);
  // Both counters restart together at the first important sample of a new minute.
  if (minute != last_) {
    last_ = minute;
    remaining_ = max_;
    auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", id, e.Action());
    return r.Without(SAMPLE).With(RATELIMITED);
  }
  // The repeat test stands before the decrement, so a repeated id uses up none of the minute's
  // allowance. Audit samples skip it and may repeat.
  if (!audit) {
    // Already let through this minute.
    if (sampled_.Lookup(id) == last_) return r.Without(SAMPLE).With(RATELIMITED);
    sampled_.Update(id, last_);
  }
  --counter;
  return r;
}

core::Result<FilterPtr> New(int64_t perMinute) {
  if (perMinute < 1) return NewDummy();
  auto sk = lastseen32::NewSketch(perMinute);
  if (!sk.ok()) return sk.error();
  return FilterPtr(std::make_shared<LimitFilter>(static_cast<uint32_t>(perMinute), std::move(sk.value())));
}

}  // namespace qz::filter::limit
