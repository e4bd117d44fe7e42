/*
 * Gathers counters, errors and durations for one family and turns them into metric points. Writing
 * the points also resets the family, so each call reports what came in since the previous one.
 * Counts and time sums are scaled by the multiplier; the percentile is not.
 */
#include "metrics/families.h"

#include "metrics/settings.h"

namespace qz::queryagent {

// The quantile asked for in AddSpecimens must be among those listed here.
Family::Family() : Quantiles({0.99}) {}

void Family::AddError(std::string_view code) {
  ++TotalErrors;
  for (size_t i = 0; i < nErrors_; ++i) {
    if (errors_[i].code == code) {
      ++errors_[i].count;
      return;
    }
  }
  if (nErrors_ >= kMaxErrorCodes) return;
  // Slots left from earlier intervals are reused with their string storage; the vector grows only
  // past its previous peak.
  if (nErrors_ == errors_.size()) errors_.emplace_back();
  errors_[nErrors_].code.assign(code);
  errors_[nErrors_].count = 1;
  ++nErrors_;
}

void Family::Reset() {
  Count = Duration = LockTime = Warnings = AffectedRows = ExaminedRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = 0;
  nErrors_ = 0;
  Quantiles.Reset();
}

namespace {

// A signed time sum times m, in microseconds (truncated toward zero).
double Micros(uint64_t sum, uint64_t m) {
  // Multiplying before dividing keeps the fraction: 1500 ns times 2 gives 3 us, where dividing
  // first would give 2.
  auto ns = static_cast<int64_t>(sum * m);  // wraps like a signed 64-bit product
  return static_cast<double>(ns / 1000);
}

}  // namespace

void AddSpecimens(std::string_view prefix, bool kindCarrying, Family& f, aggregator::Sample& s, uint64_t m,
                  std::string_view kind) {
  std::string name;
  auto put = [&](std::string_view a, std::string_view b, std::string_view c, double v) {
    name.assign(prefix).append(a).append(b).append(c);
    s.Add(name, v, aggregator::SpecimenCount);
  };
  auto scaled = [m](uint64_t v) { return static_cast<double>(v * m); };
  // Times and latency need at least one counted query; the counters further down are written
  // whether or not there was one.
  if (f.Count != 0) {
    put(".tput", "", "", scaled(f.Count));
    if (f.LockTime != 0) put(".lock_time_us", "", "", Micros(f.LockTime, m));
    put(".time_us", "", "", Micros(f.Duration, m));
    double p99 = f.Quantiles.Query(0.99);
    if (p99 != 0) put(".p99_latency_us", "", "", p99 / 1000);
  }
  if (f.Warnings != 0) put(".warnings.tput", "", "", scaled(f.Warnings));
  if (f.AffectedRows != 0) put(".affected_rows.tput", "", "", scaled(f.AffectedRows));
  if (f.ExaminedRows != 0) put(".rows_examined.tput", "", "", scaled(f.ExaminedRows));
  if (f.NoIndexFlag != 0) put(".no_index.tput", "", "", scaled(f.NoIndexFlag));
  if (f.NoGoodIndexFlag != 0) put(".no_good_index.tput", "", "", scaled(f.NoGoodIndexFlag));
  if (f.SlowFlag != 0) put(".slow.tput", "", "", scaled(f.SlowFlag));
  if (f.TotalErrors != 0) {
    put(".errors.tput", "", "", scaled(f.TotalErrors));
    if (kindCarrying) put(".errors.", kind, ".tput", scaled(f.TotalErrors));
  }
  // Per-code values are scaled in 32 bits and wrap there, while the total scales in 64. Past
  // kMaxErrorCodes codes they add up to less than the total.
  const auto m32 = static_cast<uint32_t>(m);
  for (const auto& e : f.Errors()) {
    auto v = static_cast<double>(static_cast<uint32_t>(e.count * m32));
    put(".errors.", e.code, ".tput", v);
    if (kindCarrying) {
      name.assign(prefix).append(".errors.").append(kind).append(".").append(e.code).append(".tput");
      s.Add(name, v, aggregator::SpecimenCount);
    }
  }
  // Has to come last, since Errors() is a view into the family's own storage.
  f.Reset();
}

void AddSpecimens(std::string_view prefix, bool kindCarrying, Family& f, aggregator::Sample& s) {
  const auto& g = GlobalSettings();
  AddSpecimens(prefix, kindCarrying, f, s, static_cast<uint64_t>(g.SubsampleScale), g.DbType);
}

}  // namespace qz::queryagent
