/*
 * Folds samples into moving averages, with a fixed weight or one derived from the age.
 */
#include "core/util/ewma.h"

namespace qz::ewma {

namespace {
constexpr double kDecay = 2 / (30.0 + 1);
constexpr double kKeep = 1 - kDecay;
}  // namespace

void SimpleEWMA::Add(double sample) {
  if (value_ == 0) {
    value_ = sample;
  } else {
    value_ = sample * kDecay + value_ * kKeep;
  }
}

void VariableEWMA::Add(double sample) {
  if (count_ < kWarmup) {
    ++count_;
    value_ += sample;
  } else if (count_ == kWarmup) {
    // Until here value_ is a sum. With age 3 (weight 0.5), ten samples of 5 give the mean 5, and
    // an eleventh of 16 makes it 10.5.
    count_ = kWarmup + 1;
    value_ /= kWarmup;
    value_ = value_ * (1 - decay_) + sample * decay_;
  } else {
    value_ = (1 - decay_) * value_ + sample * decay_;
  }
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Ends the warm-up, so Value() shows the set value at once.
  if (count_ <= kWarmup) count_ = kWarmup + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(*age);
}

}  // namespace qz::ewma
