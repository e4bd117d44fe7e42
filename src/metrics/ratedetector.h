// Decides whether something happens too often for too long: increments are averaged per active
// second over 90-second buckets of wall-clock time, and a high rate is reported after three
// bucket changes in a row found the then-latest average at or above the threshold, unless the
// average is falling fast.
#pragma once

#include <cstdint>
#include <string>

#include "core/kit/clock.h"

namespace qz::ratedetector {

class Detector {
 public:
  static constexpr int64_t kBucketWidth = 90;

  // Made now (process clock).
  explicit Detector(double threshold);

  // Records an increment at time t (whole Unix seconds of t count).
  void Inc(double x, core::WallTime t);
  bool HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }
  // The average, held below the threshold until a high rate is declared.
  double Rate() const;
  double RealRate() const { return previousAvgRate_; }
  // Two whole buckets since creation, or four once a bucket over the threshold was counted.
  bool Primed() const;
  // "%0.2f\t%0.2f\t%d\t%v": average, decay, iterations, HighRate.
  std::string String() const;

  double Threshold() const { return threshold_; }
  double Decay() const { return decay_; }
  int64_t IterationsOverThreshold() const { return iterationsOverThreshold_; }
  int64_t StartingTime() const { return startingTime_; }
  // The open bucket: sum of its increments and its number of active seconds.
  double CurrentValue() const { return currentValue_; }
  double NumSeconds() const { return numSeconds_; }

 private:
  double threshold_;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  double numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

inline Detector New(double threshold) { return Detector(threshold); }

// Whole Unix seconds of a time point (toward negative infinity).
int64_t UnixSeconds(core::WallTime t);

}  // namespace qz::ratedetector
