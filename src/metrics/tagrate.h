// The distinct-tag rate detector: each tag (name "=" value) is looked up in a last-seen
// sketch, and every tag that is new, or was last seen at least the time threshold ago, counts
// one increment of a rate detector.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/util/ts.h"
#include "metrics/lastseen32p.h"
#include "metrics/ratedetector.h"

namespace qz::tagrate {

// CRC-64/XZ (ECMA-182 polynomial reflected, initial value and final XOR all ones).
class Crc64 {
 public:
  Crc64& Update(std::string_view bytes);
  uint64_t Sum() const { return ~crc_; }

 private:
  uint64_t crc_ = ~uint64_t{0};
};
uint64_t Crc64Of(std::string_view bytes);

// A double truncated toward zero into int64, saturating; NaN gives 0.
int64_t SaturatingInt64(double v);

class Detector {
 public:
  // Sketch size: the larger of size and (rate+rate)*timeThreshold, clamped into
  // 0..lastseen32p::kMaxSize (with a WARN when clamped).
  Detector(int64_t size, ts::Ts timeThreshold, double rate);

  void AddTag(std::string_view name, std::string_view value, ts::Ts t);
  bool Primed() const { return rate_.Primed(); }
  bool HighRate() const { return rate_.HighRate(); }
  double RealRate() const { return rate_.RealRate(); }

  const lastseen32p::Sketch& Sketch() const { return sketch_; }
  const ratedetector::Detector& RateDetector() const { return rate_; }

  // The sketch size the constructor settles on.
  static int64_t SketchSize(int64_t size, ts::Ts timeThreshold, double rate);

 private:
  lastseen32p::Sketch sketch_;
  ratedetector::Detector rate_;
  ts::Ts timeThreshold_;
};

inline Detector NewDetector(int64_t size, ts::Ts timeThreshold, double rate) {
  return Detector(size, timeThreshold, rate);
}

}  // namespace qz::tagrate
