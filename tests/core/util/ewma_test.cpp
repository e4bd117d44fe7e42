/*
 * Checks the two moving averages behind NewMovingAverage: a simple one with fixed weights and a
 * variable one with a weight derived from the age and a warm-up of ten samples.
 */
#include "core/util/ewma.h"

#include <gtest/gtest.h>

namespace qz::ewma {
namespace {

TEST(MovingAverage, KindChosenByAge) {
  struct Case {
    std::optional<double> age;
    bool simple;
    double decay;  // of the variable kind
  };
  // The weight is 2 / (age + 1), so age 5 gives 2/6. An absent age is treated like 30.
  const Case cases[] = {
      {std::nullopt, true, 0}, {30.0, true, 0}, {30.5, false, 2 / 31.5}, {1.0, false, 1.0}, {5.0, false, 1.0 / 3},
  };
  for (const auto& c : cases) {
    auto a = NewMovingAverage(c.age);
    auto* v = dynamic_cast<VariableEWMA*>(a.get());
    EXPECT_EQ(dynamic_cast<SimpleEWMA*>(a.get()) != nullptr, c.simple) << c.age.value_or(-1);
    if (!c.simple) {
      ASSERT_NE(v, nullptr);
      EXPECT_DOUBLE_EQ(v->Decay(), c.decay);
    }
  }
}

TEST(MovingAverage, SimpleTakesFirstSampleThenWeighs) {
  auto a = NewMovingAverage();
  EXPECT_EQ(a->Value(), 0);
  a->Add(5);
  EXPECT_EQ(a->Value(), 5);
  a->Add(36);
  // The weight is 2/31: 5 * 29/31 + 36 * 2/31 = 217/31 = 7.
  EXPECT_DOUBLE_EQ(a->Value(), 7);
  // Exactly 0 means "no sample yet": the next sample is taken unchanged.
  a->Set(0);
  a->Add(8);
  EXPECT_EQ(a->Value(), 8);
  a->Set(2.5);
  EXPECT_EQ(a->Value(), 2.5);
}

TEST(MovingAverage, SimpleUsesFloat64Constants) {
  SimpleEWMA a;
  a.Add(1);
  a.Add(0.5);
  // Compared exactly, so constants of lower precision would fail.
  EXPECT_EQ(a.Value(), 0.5 * 0.06451612903225806 + 1 * 0.935483870967742);
}

TEST(MovingAverage, VariableWarmsUpOverTenSamples) {
  auto a = NewMovingAverage(9);  // weight 0.2
  for (int i = 1; i <= 10; ++i) {
    a->Add(i);
    EXPECT_EQ(a->Value(), 0) << "sample " << i;
  }
  a->Add(100);
  // The plain mean of 1 to 10, 5.5, seeds the average: 4.4 + 20 = 24.4.
  EXPECT_DOUBLE_EQ(a->Value(), 5.5 * 0.8 + 100 * 0.2);
  a->Add(0);
  EXPECT_DOUBLE_EQ(a->Value(), 24.4 * 0.8);
}

TEST(MovingAverage, VariableWithWeightOneFollowsLatest) {
  auto a = NewMovingAverage(1);
  // Ten samples of warm-up and one more, so the values below are real averages.
  for (int i = 0; i < 11; ++i) a->Add(7);
  for (double x : {3.0, 250.0, 0.25}) {
    a->Add(x);
    EXPECT_EQ(a->Value(), x);
  }
}

TEST(MovingAverage, VariableSetEndsWarmUp) {
  auto a = NewMovingAverage(9);
  a->Set(3);
  EXPECT_EQ(a->Value(), 3);
  // Counts at once: 2.4 + 2.6 = 5, where a fresh average would still report 0.
  a->Add(13);
  EXPECT_DOUBLE_EQ(a->Value(), 0.8 * 3 + 0.2 * 13);

  // Set after warm-up only overwrites the value.
  auto b = NewMovingAverage(9);
  for (int i = 0; i < 12; ++i) b->Add(1);
  b->Set(10);
  b->Add(0);
  EXPECT_DOUBLE_EQ(b->Value(), 8);
}

}  // namespace
}  // namespace qz::ewma
