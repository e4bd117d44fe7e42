// Exponentially weighted moving averages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qz::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  // Folds one sample into the average.
  virtual void Add(double sample) = 0;
  // Overwrites the average.
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// Fixed weight 2/31 (age 30). A value of exactly 0 takes the next sample unchanged.
class SimpleEWMA : public MovingAverage {
 public:
  void Add(double sample) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Weight 2/(age+1); sums its first ten samples and reports 0 until the eleventh.
class VariableEWMA : public MovingAverage {
 public:
  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double sample) override;
  void Set(double value) override;
  double Value() const override { return count_ > kWarmup ? value_ : 0; }
  double Decay() const { return decay_; }

 private:
  static constexpr uint8_t kWarmup = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// No age, or exactly 30: a SimpleEWMA; any other age: a VariableEWMA.
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace qz::ewma
