// Samples every query whose text matches the audit pattern, at most once a second per query id.
// A match is remembered per id, so later events of that id are audited whatever their text.
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "capture/u64lru.h"
#include "core/kit/error.h"
#include "metrics/filter/filter.h"
#include "metrics/lastseen32.h"

namespace qz::filter::audit {

// Ids known to match; the least recently matched leaves first and is matched again on its next
// event.
inline constexpr uint32_t kAuditedIds = 20000;
inline constexpr int64_t kSampledKeys = 128;

class AuditFilter final : public Filter {
 public:
  AuditFilter(std::unique_ptr<RE2> pattern, lastseen32::Sketch sampled)
      : sampled_(std::move(sampled)), audited_(kAuditedIds), pattern_(std::move(pattern)) {}
  Result Check(core::WallTime now, const Event& e, Result r) override;

 private:
  lastseen32::Sketch sampled_;  // Unix second of each id's last audit sample
  u64lru::Lru audited_;
  std::unique_ptr<RE2> pattern_;
};

// Error "Invalid audit pattern: " and the compiler's message.
core::Result<FilterPtr> New(std::string_view pattern);

}  // namespace qz::filter::audit
