// Tests of correlJpsixy, the correlation of the partners' trait values of
// mated pairs with its Student-t and chi-square tests, and of the guarded tail
// probabilities that the quantitative tests share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "continuous.h"

namespace {

using Rows = std::vector<std::vector<double>>;
using Pair = std::pair<double, double>;
constexpr double kMissing = -99.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

tmatingtable Pairs(Rows rows) {
  tmatingtable t;
  t.matings = std::move(rows);
  return t;
}

// Naive twin: Pearson r and the moments from their definitions in long double,
// over the rows whose female value is not the marker.
struct Moments {
  long double r, meanX, varX, meanY, varY;
  int N;
};
Moments NaivePearson(const Rows& rows) {
  std::vector<long double> x, y;
  for (const auto& row : rows)
    if (row[0] != kMissing) {
      x.push_back(row[0]);
      y.push_back(row[1]);
    }
  const long double N = x.size();
  long double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= N, my /= N;
  long double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  return {sxy / std::sqrt(sxx * syy), mx, sxx / (N - 1), my, syy / (N - 1), int(x.size())};
}

// Two-sided Student-t tail P(|T| >= |t|) with nu degrees of freedom from the
// closed forms of Abramowitz and Stegun 26.7.3 (odd nu) and 26.7.4 (even nu),
// theta = atan(|t| / sqrt(nu)), in long double.
long double StudentTwoSidedClosedForm(long double t, int nu) {
  const long double theta = std::atan(std::fabs(t) / std::sqrt((long double)nu));
  const long double s = std::sin(theta), c = std::cos(theta);
  long double A = 0;
  if (nu % 2 == 1) {
    long double sum = 0, term = c;  // c, (2/3) c^3, (2*4)/(3*5) c^5, ...
    for (int k = 1; k <= (nu - 1) / 2; ++k) {
      sum += term;
      term *= c * c * (2.0L * k) / (2.0L * k + 1);
    }
    A = 2 / std::numbers::pi_v<long double> * (theta + s * sum);
  } else {
    long double sum = 0, term = 1;  // 1, (1/2) c^2, (1*3)/(2*4) c^4, ...
    for (int k = 1; k <= nu / 2; ++k) {
      sum += term;
      term *= c * c * (2.0L * k - 1) / (2.0L * k);
    }
    A = s * sum;
  }
  return 1 - A;
}

void ExpectRelNear(long double actual, long double expected, const char* what) {
  EXPECT_LE(std::fabs(actual - expected), 1e-10L * std::fabs(expected))
      << what << ": " << (double)actual << " vs " << (double)expected;
}

// Deterministic scatter: y = slope x + noise, with x and noise from the
// fractional parts of multiples of the golden ratio and of sqrt 2.
Rows Scatter(int n, double slope) {
  Rows rows;
  for (int i = 1; i <= n; ++i) {
    const double x = 10 + 3 * std::fmod(i * 0.6180339887498949, 1.0);
    const double noise = 2 * std::fmod(i * 1.4142135623730951, 1.0);
    rows.push_back({x, slope * x + noise});
  }
  return rows;
}

}  // namespace

TEST(CorrelJpsixy, AgreesWithIndependentPearsonStudentTAndChiSquare) {
  struct Case {
    const char* name;
    Rows rows;
  };
  Rows with_missing = Scatter(9, 0.8);
  with_missing[2][0] = kMissing;  // dropped: N = 8
  with_missing[6][0] = kMissing;  // dropped: N = 7
  with_missing[6][1] = 500.0;     // its male value is never looked at
  const Case cases[] = {
      {"N 4, dof 2", {{1.0, 2.0}, {2.0, 1.5}, {3.0, 3.5}, {4.0, 3.0}}},
      {"N 5, dof 3", Scatter(5, 0.5)},
      {"N 7 after two missing females, dof 5", with_missing},
      {"N 12, negative slope, dof 10", Scatter(12, -0.4)},
      {"N 31, dof 29", Scatter(31, 0.3)},
      {"N 40, weak, dof 38", Scatter(40, 0.05)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Moments m = NaivePearson(c.rows);
    double meanX = 0, varX = 0, meanY = 0, varY = 0;
    Pair QJpsi{-1, -1};
    const Pair rho = correlJpsixy(Pairs(c.rows), 1, meanX, varX, meanY, varY, QJpsi);

    ExpectRelNear(rho.first, m.r, "r");
    const long double t = std::sqrt((long double)m.N - 2) * m.r / std::sqrt(1 - m.r * m.r);
    ExpectRelNear(rho.second, StudentTwoSidedClosedForm(t, m.N - 2), "t-test P");
    const long double h = m.r * m.r / (1 - m.r * m.r);
    ExpectRelNear(QJpsi.first, h, "h");
    // One degree of freedom: P(chi2_1 >= x) = erfc(sqrt(x / 2)).
    ExpectRelNear(QJpsi.second, std::erfc(std::sqrt(m.N * h / 2)), "chi-square P");
    ExpectRelNear(meanX, m.meanX, "meanX");
    ExpectRelNear(varX, m.varX, "varX");
    ExpectRelNear(meanY, m.meanY, "meanY");
    ExpectRelNear(varY, m.varY, "varY");
  }
}

TEST(CorrelJpsixy, FewerThanFourFemaleValuesAreRefusedBeforeAnyOutput) {
  const struct {
    Rows rows;
    const char* message;
  } cases[] = {
      {{{1, 2}, {kMissing, 3}, {2, 2}, {kMissing, 1}, {3, 5}},
       "Too low sample size in regcorrelxy: 3"},
      {{}, "Too low sample size in regcorrelxy: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    double meanX = 7, varX = 7, meanY = 7, varY = 7;
    Pair QJpsi{7, 7};
    try {
      correlJpsixy(Pairs(c.rows), 1, meanX, varX, meanY, varY, QJpsi);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(meanX, 7);
    EXPECT_EQ(varX, 7);
    EXPECT_EQ(meanY, 7);
    EXPECT_EQ(varY, 7);
    EXPECT_EQ(QJpsi, Pair(7, 7));
  }
}

TEST(CorrelJpsixy, EqualValuesOfOneSexGiveNoCorrelation) {
  // 0.1 and 1.1 are not binary fractions: for five equal values the one-pass
  // sum of squares sum x^2 - (sum x)^2 / N leaves a positive rounding residue
  // (7e-18 and 9e-16), which would make r a ratio of rounding errors; the sums
  // about the mean are exactly 0.
  const struct {
    const char* name;
    Rows rows;
    double meanX, varX, meanY, varY;  // hand arithmetic
  } cases[] = {
      {"females equal", {{0.1, 1}, {0.1, 2}, {0.1, 4}, {0.1, 3}, {0.1, 5}}, 0.1, 0.0, 3.0, 2.5},
      {"males equal", {{1, 1.1}, {2, 1.1}, {4, 1.1}, {3, 1.1}, {5, 1.1}}, 3.0, 2.5, 1.1, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double meanX = 0, varX = -1, meanY = 0, varY = -1;
    Pair QJpsi{-99, -99};
    const Pair rho = correlJpsixy(Pairs(c.rows), 1, meanX, varX, meanY, varY, QJpsi);
    EXPECT_EQ(rho, Pair(0.0, 1.0));
    EXPECT_EQ(QJpsi, Pair(-99, -99));
    EXPECT_DOUBLE_EQ(meanX, c.meanX);
    EXPECT_DOUBLE_EQ(meanY, c.meanY);
    EXPECT_DOUBLE_EQ(varX, c.varX);
    EXPECT_DOUBLE_EQ(varY, c.varY);
  }
}

namespace {

// Five points of the line y = slope x - 0.3 at x = 0.1, 0.47, ..., 1.58.
Rows Line(double slope) {
  Rows rows;
  for (int i = 0; i < 5; ++i) {
    const double x = 0.1 + i * 0.37;
    rows.push_back({x, slope * x - 0.3});
  }
  return rows;
}

}  // namespace

TEST(CorrelJpsixy, PerfectLinearRelationEndsInZeroPValuesNotInAFailure) {
  // Exact lines (integer sums, exact square roots) give |r| = 1 exactly. The
  // slope 0.1196 puts the computed r one unit in the last place above 1, where
  // 1 - r^2 < 0 would hand a negative statistic to the chi-square function;
  // the slope 0.0785 puts it one unit below 1, where the statistics are huge
  // but finite. (Found by scanning slopes; the side of 1 is checked below.)
  const struct {
    const char* name;
    Rows rows;
    double r;  // exact expectation; 0 for the line just below |r| = 1
  } cases[] = {
      {"y = x", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {6, 6}}, 1.0},
      {"y = 2x + 1", {{1, 3}, {2, 5}, {3, 7}, {4, 9}}, 1.0},
      {"y = -x", {{1, -1}, {2, -2}, {3, -3}, {5, -5}}, -1.0},
      {"r just above 1", Line(0.1196), 1.0000000000000002},
      {"r just below 1", Line(0.0785), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double meanX = 0, varX = 0, meanY = 0, varY = 0;
    Pair QJpsi{-99, -99};
    const Pair rho = correlJpsixy(Pairs(c.rows), 1, meanX, varX, meanY, varY, QJpsi);
    if (c.r != 0) {
      EXPECT_EQ(rho, Pair(c.r, 0.0));
      EXPECT_EQ(QJpsi, Pair(kInf, 0.0));
    } else {
      EXPECT_LT(rho.first, 1.0);
      EXPECT_NEAR(rho.first, 1.0, 1e-15);
      EXPECT_LE(rho.second, 1e-20);
      EXPECT_GT(QJpsi.first, 1e15);
      EXPECT_FALSE(std::isinf(QJpsi.first));
      EXPECT_EQ(QJpsi.second, 0.0);  // exp(-N h / 2) underflows
    }
  }
}

TEST(CorrelJpsixy, ValuesThatAreNotNumbersGivePValuesThatAreNotNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double meanX = 0, varX = 0, meanY = 0, varY = 0;
  Pair QJpsi{-99, -99};
  const Pair rho = correlJpsixy(Pairs({{1, 2}, {2, nan}, {3, 1}, {4, 5}, {5, 4}}), 1, meanX, varX,
                                meanY, varY, QJpsi);
  EXPECT_TRUE(std::isnan(rho.first) && std::isnan(rho.second));
  EXPECT_TRUE(std::isnan(QJpsi.first) && std::isnan(QJpsi.second));
  EXPECT_DOUBLE_EQ(meanX, 3.0);
}

TEST(QuantitativeTails, InfiniteAndUndefinedStatistics) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(continuous::chi_upper_tail(kInf, 2), 0.0);
  EXPECT_TRUE(std::isnan(continuous::chi_upper_tail(nan, 2)));
  EXPECT_EQ(continuous::chi_upper_tail(0.0, 2), 1.0);
  // Two degrees of freedom: P(chi2_2 >= x) = exp(-x / 2).
  EXPECT_NEAR(continuous::chi_upper_tail(3.0, 2), std::exp(-1.5), 1e-14);
  EXPECT_EQ(continuous::student_two_sided(kInf, 7.0), 0.0);
  EXPECT_TRUE(std::isnan(continuous::student_two_sided(nan, 7.0)));
  EXPECT_EQ(continuous::student_two_sided(0.0, 7.0), 1.0);
  // One degree of freedom (Cauchy): P(|T| >= 1) = 1 - (2/pi) atan(1) = 1/2.
  EXPECT_NEAR(continuous::student_two_sided(1.0, 1.0), 0.5, 1e-14);
}
