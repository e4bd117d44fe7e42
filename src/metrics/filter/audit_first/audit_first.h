// Samples the first event of each (query id, user) pair after an hour of absence.
#pragma once

#include <cstdint>
#include <string>

#include "core/kit/error.h"
#include "metrics/filter/filter.h"
#include "metrics/lastseen32.h"

namespace qz::filter::audit_first {

inline constexpr uint32_t kAbsenceSeconds = 3600;

class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(lastseen32::Sketch sketch) : sketch_(std::move(sketch)) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;

  // IDFromBytes of the query id's 8 big-endian bytes followed by the user's bytes.
  static uint64_t Key(uint64_t queryId, const std::string& user, std::string& scratch);

 private:
  lastseen32::Sketch sketch_;  // Unix second each pair was last seen
  std::string scratch_;
};

// Fails where the sketch cannot be made.
core::Result<FilterPtr> New(int64_t keys);

}  // namespace qz::filter::audit_first
