/*
 * Runs the regex only for query ids that the LRU does not hold, then lets the per-id second decide
 * between a sample and a rate-limited mark.
 */
#include "metrics/filter/audit/audit.h"

#include "metrics/filter/pattern/pattern.h"

namespace qz::filter::audit {

Result AuditFilter::Check(core::WallTime now, const Event& e, Result r) {
  uint64_t id = e.QueryID();
  if (!audited_.Refresh(id)) {
    const std::string& text = e.Text();
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern_)) return r;
    audited_.Push(id);
  }
  uint32_t n = UnixSecond(now);
  // With 100 stored for an id, checks at second 98 or 100 are refused and one at 101 samples.
  if (sampled_.Lookup(id) >= n) return r.With(IMPORTANT | AUDIT | RATELIMITED);
  sampled_.Update(id, n);
  return r.With(SAMPLE | IMPORTANT | AUDIT);
}

core::Result<FilterPtr> New(std::string_view pattern) {
  auto re = pattern::Compile(pattern);
  if (!re.ok()) return core::Error("Invalid audit pattern: " + re.error().Text());
  auto sk = lastseen32::NewSketch(kSampledKeys);
  if (!sk.ok()) return sk.error();
  return FilterPtr(std::make_shared<AuditFilter>(std::move(re.value()), std::move(sk.value())));
}

}  // namespace qz::filter::audit
