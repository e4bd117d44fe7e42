/*
 * Averages increments over 90-second buckets and tracks how long the average stays high; Inc alone
 * changes that state, and a bucket closes only when an increment lands in another one.
 */
#include "metrics/ratedetector.h"

#include "core/kit/gofmt.h"

namespace qz::ratedetector {

int64_t UnixSeconds(core::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Detector::Detector(double threshold)
    : threshold_(threshold), startingTime_(UnixSeconds(core::ProcessClock().Now())) {}

void Detector::Inc(double x, core::WallTime t) {
  const int64_t s = UnixSeconds(t);
  if (s / kBucketWidth != currentTime_ / kBucketWidth) {
    // The streak tests the average from before this change, so a bucket's own average counts one
    // change later: with threshold 10, a bucket of 180 over 9 active seconds becomes 20 here and
    // extends the streak next time.
    const double old = previousAvgRate_;
    if (old >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    previousAvgRate_ = numSeconds_ > 0 ? currentValue_ / numSeconds_ : 0;
    decay_ = previousAvgRate_ - old;
    numSeconds_ = 0;
    currentValue_ = 0;
  }
  currentValue_ += x;
  if (currentTime_ < s) numSeconds_ += 1;
  currentTime_ = s;
}

double Detector::Rate() const {
  if (HighRate() || previousAvgRate_ < threshold_) return previousAvgRate_;
  // With threshold 10, an average of 20 that is not yet a high rate reads as 9.
  return threshold_ - 1;
}

bool Detector::Primed() const {
  const int64_t b = (UnixSeconds(core::ProcessClock().Now()) - startingTime_) / kBucketWidth;
  return b >= 2 && (b >= 4 || iterationsOverThreshold_ == 0);
}

std::string Detector::String() const {
  return core::Sprintf("%0.2f\t%0.2f\t%d\t%v", previousAvgRate_, decay_, iterationsOverThreshold_, HighRate());
}

}  // namespace qz::ratedetector
