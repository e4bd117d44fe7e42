/*
 * Sorts query latencies into bands with inclusive upper bounds and turns the counts into metric
 * points. The constructor builds the point names once, index for index with the bands. Writing the
 * points clears nothing, so counts run on until Reset.
 */
#include "metrics/bands.h"

#include <algorithm>
#include <limits>

namespace qz::queryagent {

namespace {
constexpr int64_t kFloorNs = 1000;  // 1 us and below: a missing or unusable duration
}

Histogram::Histogram(size_t padLen, const std::string& minUnit, const std::string& maxUnit, std::vector<Band> bands)
    : bands_(std::move(bands)) {
  size_t pad = padLen;
  for (const auto& b : bands_) pad = std::max(pad, b.unitStr.size());
  padding_.assign(pad, '0');
  // Appended after the padding is measured, so this text never widens the names.
  bands_.push_back(Band{0, std::numeric_limits<int64_t>::max(), maxUnit});
  auto fill = [&](const std::string& s) {
    return s.size() >= padding_.size() ? s : padding_.substr(0, padding_.size() - s.size()) + s;
  };
  std::string lower = fill(minUnit);
  for (size_t i = 0; i < bands_.size(); ++i) {
    // At width 9, "0us" and "100us" give band_0000000us_0000100us; the last upper text stays
    // unfilled, as in 1000000us_inf.
    std::string upper = i + 1 == bands_.size() ? bands_[i].unitStr : fill(bands_[i].unitStr);
    names_.push_back("host.totals.queries.latency.band_" + lower + "_" + upper + ".count");
    lower = upper;
  }
}

void Histogram::Inc(core::Duration latency) {
  const int64_t ns = latency.count();
  if (ns <= kFloorNs) return;
  for (auto& b : bands_) {
    // Relies on ascending bounds: 100000 ns lands in the first default band, 100001 ns in the
    // second.
    if (ns <= b.maxNs) {
      ++b.count;
      return;
    }
  }
}

void Histogram::AddSpecimen(aggregator::Sample& s) const {
  for (size_t i = 0; i < bands_.size(); ++i) {
    s.Add(names_[i], static_cast<double>(bands_[i].count), aggregator::SpecimenCount);
  }
}

void Histogram::Reset() {
  for (auto& b : bands_) b.count = 0;
}

Histogram NewLatencyHistogram() {
  std::vector<Band> bands;
  for (int64_t us : {100, 500, 1000, 5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 1000000}) {
    bands.push_back(Band{0, us * 1000, std::to_string(us) + "us"});
  }
  return Histogram(9, "0us", "inf", std::move(bands));
}

}  // namespace qz::queryagent
