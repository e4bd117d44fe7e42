/*
 * Folds the query id and user into one 64-bit key, then swaps the current second into the sketch
 * and judges the gap to the one it replaced.
 */
#include "metrics/filter/audit_first/audit_first.h"

#include "core/util/ident.h"

namespace qz::filter::audit_first {

uint64_t AuditFirst::Key(uint64_t queryId, const std::string& user, std::string& scratch) {
  scratch.resize(8);
  for (int i = 0; i < 8; ++i) scratch[i] = static_cast<char>(queryId >> (56 - 8 * i));
  scratch += user;
  return ident::IDFromBytes(scratch.data(), scratch.size());
}

Result AuditFirst::Check(core::WallTime now, const Event& e, Result r) {
  uint32_t n = UnixSecond(now);
  uint32_t last = sketch_.LookupAndUpdate(Key(e.QueryID(), e.User(), scratch_), n);
  // A gap of 3599 seconds passes r through unchanged, 3600 samples.
  if (static_cast<uint32_t>(n - last) < kAbsenceSeconds) return r;
  return r.With(SAMPLE | IMPORTANT | AUDIT);
}

core::Result<FilterPtr> New(int64_t keys) {
  auto sk = lastseen32::NewSketch(keys);
  if (!sk.ok()) return sk.error();
  return FilterPtr(std::make_shared<AuditFirst>(std::move(sk.value())));
}

}  // namespace qz::filter::audit_first
