// Metric families: the counters the per-query metrics keep for one query and action, one
// database, user, caller, verb or tag, or for all queries, and their metric points.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/telemetry/aggregator.h"
#include "metrics/quantile.h"

namespace qz::queryagent {

struct ErrorStat {
  std::string code;  // scrubbed error text, never empty
  uint32_t count = 0;
};

class Family {
 public:
  // Error codes a family keeps per interval; a further code counts in TotalErrors only.
  static constexpr size_t kMaxErrorCodes = 32;

  Family();

  // Counters since the last reset. The time sums are signed nanoseconds kept in two's
  // complement, so that they wrap instead of overflowing.
  uint64_t Count = 0;
  uint64_t Duration = 0;
  uint64_t LockTime = 0;
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  // Durations in nanoseconds, for the p99 latency.
  quantile::Stream Quantiles;

  // One error with a non-empty code.
  void AddError(std::string_view code);
  // In order of first occurrence since the last reset.
  std::span<const ErrorStat> Errors() const { return {errors_.data(), nErrors_}; }
  // Zeroes every counter and empties the errors and the stream, keeping their storage.
  void Reset();

 private:
  std::vector<ErrorStat> errors_;
  size_t nErrors_ = 0;
};

inline std::unique_ptr<Family> NewFamily() { return std::make_unique<Family>(); }

// Writes the family's points under the prefix (counts and times multiplied by m) and resets
// it. Kind-carrying families (queries and totals) also write ".errors.<kind>..." points.
void AddSpecimens(std::string_view prefix, bool kindCarrying, Family& f, aggregator::Sample& s, uint64_t m,
                  std::string_view kind);
// The same with the process-wide multiplier and database kind.
void AddSpecimens(std::string_view prefix, bool kindCarrying, Family& f, aggregator::Sample& s);


}  // namespace qz::queryagent

namespace qz::queryagent {

// Hash of text keys that also finds a std::string_view (no key is built for a lookup).
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Tag families, keyed by the scrubbed tag name, "." and the scrubbed value (a scrubbed name
// holds no "."), so the key is also the metric-name part after "host.queries.tagged.".
using TagFamilies = std::unordered_map<std::string, std::unique_ptr<Family>, TextHash, std::equal_to<>>;

// The tag name of a TagFamilies key.
inline std::string_view TagNameOfKey(std::string_view key) { return key.substr(0, key.find('.')); }

}  // namespace qz::queryagent
