// Tests of the statistics of continuous traits.
#include "continuous.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kMissing = -99.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Avesamplevar, SkipsTheMarkerAndHandlesSmallCounts) {
  struct Case {
    const char* name;
    std::vector<double> values;
    double mean, variance;  // NaN: expected not a number
  };
  const Case cases[] = {
      // Hand arithmetic: deviations -1, 0, 1 over N - 1 = 2.
      {"marker skipped", {1, 2, 3, kMissing}, 2.0, 1.0},
      // Textbook example {2,4,4,4,5,5,7,9}: mean 5, sum of squared deviations 32.
      {"textbook", {2, 4, 4, kMissing, 4, 5, 5, 7, 9}, 5.0, 32.0 / 7.0},
      {"only markers", {kMissing, kMissing}, kMissing, kMissing},
      {"empty", {}, kMissing, kMissing},
      {"one value", {kMissing, 4.5}, 4.5, kNaN},
      // Equal values: the correction term cancels the rounding of the mean exactly.
      {"equal values", {0.1, 0.1, 0.1}, 0.1, 0.0},
      // A NaN differs from the marker, so it is kept and spoils both results.
      {"NaN kept", {1.0, kNaN, kMissing}, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double mean = 123.0, variance = 456.0;
    avesamplevar(c.values, mean, variance, kMissing);
    if (std::isnan(c.mean))
      EXPECT_TRUE(std::isnan(mean)) << mean;
    else
      EXPECT_DOUBLE_EQ(mean, c.mean);
    if (std::isnan(c.variance))
      EXPECT_TRUE(std::isnan(variance)) << variance;
    else
      EXPECT_DOUBLE_EQ(variance, c.variance);
  }
}

TEST(Avesamplevar, TwoPassesKeepPrecisionFarFromZero) {
  // Values 1e9 + {1, 2, 3}: the one-pass formula sum x^2 - (sum x)^2 / N loses
  // every digit here; the exact sample variance is 1.
  const std::vector<double> values{1e9 + 1, 1e9 + 2, 1e9 + 3};
  double mean = 0, variance = 0;
  avesamplevar(values, mean, variance, kMissing);
  EXPECT_DOUBLE_EQ(mean, 1e9 + 2);
  EXPECT_DOUBLE_EQ(variance, 1.0);
}

TEST(Avesamplevar, WorksInSinglePrecision) {
  const std::vector<float> values{1.0f, 2.0f, 3.0f, -99.0f};
  float mean = 0, variance = 0;
  avesamplevar(values, mean, variance, -99.0);
  EXPECT_FLOAT_EQ(mean, 2.0f);
  EXPECT_FLOAT_EQ(variance, 1.0f);
}

}  // namespace
