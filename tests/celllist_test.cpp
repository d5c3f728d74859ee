// Tests of the cell-list models, the double-effect model D2-c1P and the
// closed-form start values of the compound models.
#include "celllist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_util.h"

using kvx_test::ConsoleToFile;
using kvx_test::ReadFile;
using kvx_test::TempCwd;
using Vec = std::vector<double>;

namespace {

// A container with the counts, the frequencies and slots 3 to 5; the other
// slots hold leftovers of an earlier model, as the driver leaves them.
fargs_parammodel Container(const Vec& counts, const Vec& p1, const Vec& p2, const Vec& positions,
                           const Vec& index = {}, const Vec& compound = {}) {
  return {counts, p1, p2, positions, index, compound, {7, 7}, {-1}, {0.5, 0.5}};
}

// The example table: counts 30, 10; 10, 50 with p1 = p2 = (0.5, 0.5).
fargs_parammodel Example(const Vec& positions, const Vec& index = {}) {
  return Container({30, 10, 10, 50}, {0.5, 0.5}, {0.5, 0.5}, positions, index);
}

// Naive log-likelihood of propensities m: sum n_k ln(w_k / sum w), w = p1 p2 m.
double NaiveLogL(const fargs_parammodel& c, const Vec& m) {
  const Vec &n = c[0], &p1 = c[1], &p2 = c[2];
  double W = 0;
  for (std::size_t k = 0; k < n.size(); ++k) W += p1[k / p2.size()] * p2[k % p2.size()] * m[k];
  double L = 0;
  for (std::size_t k = 0; k < n.size(); ++k)
    L += n[k] * std::log(p1[k / p2.size()] * p2[k % p2.size()] * m[k] / W);
  return L;
}

}  // namespace

// ---- MixedMultiParam, MixedMultiParam_n, LikelihoodMultiParam ----

TEST(MixedMultiParam, OneParameterPerListedCell) {
  struct Case {
    const char* what;
    Vec positions;
    Vec a, s, q;
    Vec m;  // the fitted propensities, for the reference log-likelihood
  };
  // Cell 3 alone: a = (50/0.25)/(50/0.75) = 3; fitted frequencies 1/6, 1/6,
  // 1/6, 1/2, so logL = 50 ln(1/6) + 50 ln(1/2) (about -124.2453).
  // Cells 1 and 3 listed out of order: reference set {0, 2}, rho = 40/0.5;
  // a = (10/0.25)/80 = 0.5 for cell 1 and (50/0.25)/80 = 2.5 for cell 3.
  // A cell listed twice and an entry that is no cell: the second estimate
  // stays 0.
  const Case cases[] = {
      {"cell 3", {3}, {3}, {50}, {0.25}, {1, 1, 1, 3}},
      {"out of order", {3, 1}, {0.5, 2.5}, {10, 50}, {0.25, 0.25}, {1, 0.5, 1, 2.5}},
      {"listed twice", {3, 3}, {3, 0}, {50, 0}, {0.25, 0}, {1, 1, 1, 3}},
      {"no cell", {1.5, 3}, {3, 0}, {50, 0}, {0.25, 0}, {1, 1, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fargs_parammodel params = Example(c.positions);
    Vec a(c.a.size(), 9), s(c.a.size(), 9), q(c.a.size(), 9);
    double logL = 0;
    MixedMultiParam(params, a, logL, s, q);
    for (std::size_t t = 0; t < a.size(); ++t) {
      EXPECT_DOUBLE_EQ(a[t], c.a[t]);
      EXPECT_DOUBLE_EQ(s[t], c.s[t]);
      EXPECT_DOUBLE_EQ(q[t], c.q[t]);
    }
    EXPECT_NEAR(logL, NaiveLogL(params, c.m), 1e-12);
  }
  EXPECT_NEAR(NaiveLogL(Example({}), {1, 1, 1, 3}), 50 * std::log(1.0 / 6) + 50 * std::log(0.5),
              1e-12);
  EXPECT_NEAR(50 * std::log(1.0 / 6) + 50 * std::log(0.5), -124.2453, 5e-5);
}

TEST(MixedMultiParamN, CellsShareParametersThroughParamindex) {
  // {2, 1} sharing parameter 0: S = 20, Q = 0.5, rho = 80/0.5 = 160,
  // a = (20/0.5)/160 = 0.25; fitted frequencies 0.4, 0.1, 0.1, 0.4, so
  // logL = 80 ln 0.4 + 20 ln 0.1 (about -119.3550).
  {
    const fargs_parammodel params = Example({2, 1}, {0, 0});
    Vec a{9}, s{9}, q{9};
    double logL = 0;
    MixedMultiParam_n(params, a, logL, s, q);
    EXPECT_DOUBLE_EQ(a[0], 0.25);
    EXPECT_DOUBLE_EQ(s[0], 20);
    EXPECT_DOUBLE_EQ(q[0], 0.5);
    EXPECT_NEAR(logL, 80 * std::log(0.4) + 20 * std::log(0.1), 1e-12);
    EXPECT_NEAR(logL, -119.3550, 5e-5);
  }
  // {3, 1, 2} with paramindex {1, 0, 0}: paramindex is read in increasing cell
  // order, so cell 1 has parameter 1 and cells 2 and 3 parameter 0.
  // Reference cell 0: rho = 30/0.25; a0 = (60/0.5)/120 = 1, a1 = (10/0.25)/120.
  {
    const fargs_parammodel params = Example({3, 1, 2}, {1, 0, 0});
    Vec a(2), s(2), q(2);
    double logL = 0;
    MixedMultiParam_n(params, a, logL, s, q);
    EXPECT_DOUBLE_EQ(a[0], 1.0);
    EXPECT_DOUBLE_EQ(a[1], 40.0 / 120);
    EXPECT_EQ(s, (Vec{60, 10}));
    EXPECT_EQ(q, (Vec{0.5, 0.25}));
    EXPECT_NEAR(logL, NaiveLogL(params, {1, 40.0 / 120, 1, 1}), 1e-12);
  }
}

TEST(LikelihoodMultiParam, GivenPropensitiesInIncreasingCellOrder) {
  double logL = 1;
  LikelihoodMultiParam(Example({}), Vec{}, logL);
  EXPECT_NEAR(logL, 100 * std::log(0.25), 1e-12);  // random mating, about -138.6294
  // {3, 0} with values {2, 5}: cell 0 (met first) takes 2, cell 3 takes 5.
  LikelihoodMultiParam(Example({3, 0}), Vec{2, 5}, logL);
  EXPECT_NEAR(logL, NaiveLogL(Example({}), {2, 1, 1, 5}), 1e-12);
}

// ---- MixedSBothSexesOneParam ----

TEST(MixedSBothSexesOneParam, WorkedExample) {
  // Cell 1 = (0, 1): h = 50, g = 20, u = 0.5, v = 0.25, N = 100; the equation
  // -7.5 x^2 - 77.5 x + 55 = 0 has the roots -11 and 2/3. At 2/3 the fitted
  // frequencies are the observed ones: logL = 30 ln .3 + 20 ln .1 + 50 ln .5.
  const fargs_parammodel params = Example({1});
  Vec a{9}, s{9}, q{9};
  double logL = 0;
  MixedSBothSexesOneParam(params, a, logL, s, q);
  EXPECT_NEAR(a[0], 2.0 / 3, 1e-15);
  EXPECT_EQ(s[0], 70);
  EXPECT_EQ(q[0], 0.75);
  const double expected = 30 * std::log(0.3) + 20 * std::log(0.1) + 50 * std::log(0.5);
  EXPECT_NEAR(logL, expected, 1e-12);
  EXPECT_NEAR(logL, -116.8282, 5e-5);
}

// The root in (-1, 1) of (h+g-N)D x^2 - ((h-g)D + h+g) x + N D + h-g, by the
// textbook formula (A = 0: the linear root).
double AcceptableRoot(double h, double g, double N, double D) {
  const double A = (h + g - N) * D, B = -((h - g) * D + (h + g)), C = N * D + (h - g);
  if (A == 0) return -C / B;
  const double r = std::sqrt(B * B - 4 * A * C);
  const double x = (-B + r) / (2 * A);
  return std::fabs(x) < 1 ? x : (-B - r) / (2 * A);
}

TEST(MixedSBothSexesOneParam, TotalIsTruncatedAfterEveryAddition) {
  struct Case {
    const char* what;
    Vec counts;
    double N;
  };
  // Cell (0, 0) holds the fractional count: 2.7 adds 2 to N; 0.5 adds nothing,
  // which leaves N = h + g, A = 0 and only the linear root.
  const Case cases[] = {
      {"2.7 adds 2", {2.7, 10, 10, 50}, 72},
      {"0.5 adds 0", {0.5, 10, 10, 50}, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fargs_parammodel params = Container(c.counts, {0.5, 0.5}, {0.5, 0.5}, {1});
    Vec a{0}, s{0}, q{0};
    double logL = 0;
    MixedSBothSexesOneParam(params, a, logL, s, q);
    const double theta = AcceptableRoot(50, 20, c.N, 0.25);
    EXPECT_NEAR(a[0], theta, 1e-14);
    EXPECT_NEAR(logL, NaiveLogL(params, {1, 1 - theta, 1 - theta, 1 + theta}), 1e-12);
  }
}

TEST(MixedSBothSexesOneParam, BothRootsAcceptableTakesTheHigherLogL) {
  // With frequencies summing to 1 and positive counts exactly one root lies in
  // (-1, 1) (the quadratic changes sign between -1 and 1). Both do only when
  // |u - v| > 1 and N < h + g, so these cases use the unnormalised weights
  // p1 = (1, 1), p2 = (2, 1) (D = 3 - 1 = 2) and fractional counts (N = 0).
  struct Case {
    const char* what;
    Vec counts;
    double x1, x2;  // the roots, x1 first as quadratic returns them
    bool first;     // the estimate is x1
    bool tie;       // both roots have the same logL in double
  };
  // Roots of A x^2 + B x + C with A = 2(h+g), B = -(2(h-g) + h+g), C = h-g:
  // counts (.5,.5,.9,.5): 3.8x^2 - 0.1x - 0.9, roots 0.5 and -9/19.
  // counts (.5,.5,.5,.9): 3.8x^2 - 1.7x - 0.1, roots 0.5 and -1/19.
  // counts .5 everywhere: 3x^2 - 0.5x - 0.5, roots 0.5 and -1/3; then
  // logL(0.5) = logL(-1/3) = 0.5 (ln 3 - 3 ln 2 - 4 ln 5) + const exactly: a tie.
  const Case cases[] = {
      {"x2 higher", {0.5, 0.5, 0.9, 0.5}, 0.5, -9.0 / 19, false, false},
      {"x1 higher", {0.5, 0.5, 0.5, 0.9}, 0.5, -1.0 / 19, true, false},
      {"tie", {0.5, 0.5, 0.5, 0.5}, 0.5, -1.0 / 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fargs_parammodel params = Container(c.counts, {1, 1}, {2, 1}, {1});
    auto L = [&](double x) { return NaiveLogL(params, {1, 1 - x, 1 - x, 1 + x}); };
    if (c.tie)
      ASSERT_EQ(L(c.x1), L(c.x2));
    else
      ASSERT_EQ(L(c.x1) > L(c.x2), c.first);
    Vec a{0}, s{0}, q{0};
    double logL = 0;
    MixedSBothSexesOneParam(params, a, logL, s, q);
    const double expected = c.first ? c.x1 : c.x2;
    EXPECT_NEAR(a[0], expected, 1e-15);
    EXPECT_NEAR(logL, L(expected), 1e-13);
  }
}

TEST(MixedSBothSexesOneParamDeathTest, FatalFailuresEndWithStatusOne) {
  TempCwd cwd;
  struct Case {
    const char* what;
    fargs_parammodel params;
    std::string console_start, console_end;
    std::string log;
  };
  const std::string hetero = "Problem with heterotype loc in MixedSBothSexesOneParam";
  const std::string none = "No acceptable solution in MixedSBothSexesOneParam";
  // "no root in range": p2 = (2, 1) makes D = 2, and the example counts give
  // -60x^2 - 130x + 230 with the roots (130 -+ sqrt(72100))/(-120), that is
  // -3.32095 and 1.15429. "no number": counts (0.5, 10, 20, 10) give
  // h = 10, g = 30, N = 40, so A = 0 and B = -(-20*2 + 40) = 0: the roots are
  // 0/0 (not a number, printed by the platform) and 60/-0 = -inf.
  const Case cases[] = {
      {"cell 0 is homotype", Example({0}), hetero + " i = j1\n", "", hetero + "\n"},
      {"cell 3 is homotype", Example({3}), hetero + " i = j1\n", "", hetero + "\n"},
      {"no root in range", Container({30, 10, 10, 50}, {1, 1}, {2, 1}, {1}),
       none + " r1, r2-3.32095, 1.15429\n", "", none + "\n"},
      {"no number", Container({0.5, 10, 20, 10}, {1, 1}, {2, 1}, {1}), none + " r1, r2", ", -inf\n",
       none + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvx_test::WriteFile("Dalvex_ERROR.log", "old entry\n");
    Vec a{0}, s{0}, q{0};
    double logL = 0;
    EXPECT_EXIT((ConsoleToFile(), MixedSBothSexesOneParam(c.params, a, logL, s, q)),
                testing::ExitedWithCode(1), "");
    const std::string console = ReadFile("console.txt");
    EXPECT_EQ(console.substr(0, c.console_start.size()), c.console_start);
    if (c.console_end.empty()) {
      EXPECT_EQ(console, c.console_start);
    } else {
      ASSERT_GE(console.size(), c.console_end.size());
      EXPECT_EQ(console.substr(console.size() - c.console_end.size()), c.console_end);
    }
    EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), c.log);
  }
}

TEST(MixedSBothSexesOneParamDeathTest, CellWhoseMirrorLiesOutsideTheTableIsAnInternalError) {
  struct Case {
    const char* what;
    fargs_parammodel params;
  };
  const Vec p3{0.2, 0.3, 0.5}, p2{0.5, 0.5};
  const Vec counts(6, 10.0);
  // 2 x 3: cell 2 = (0, 2) has no mirror (2, 0). 3 x 2: cell 4 = (2, 0) has no
  // mirror (0, 2). Cell 6 is outside a table of 6 cells.
  const Case cases[] = {
      {"mirror row missing", Container(counts, p2, p3, {2})},
      {"mirror column missing", Container(counts, p3, p2, {4})},
      {"no such cell", Container(counts, p3, p2, {6})},
      {"negative cell", Container(counts, p3, p2, {-1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vec a{0}, s{0}, q{0};
    double logL = 0;
    EXPECT_DEATH(MixedSBothSexesOneParam(c.params, a, logL, s, q), "assertion failed");
  }
}

// ---- SelSexChoice_MultiParam_n ----

TEST(SelSexChoiceMultiParamN, WithoutCompoundCellsIsARatioOfSumsEstimator) {
  // Nothing listed: every cell is a reference cell and logL is random mating.
  {
    Vec a;
    double logL = 0;
    SelSexChoice_MultiParam_n(Example({}), a, logL);
    EXPECT_NEAR(logL, 100 * std::log(0.25), 1e-12);
  }
  // {2, 1} out of order with paramindex {1, 0}: cell 1 takes parameter 1 and
  // cell 2 parameter 0, as for the sorted list. Reference {0, 3}: rho = 80/0.5.
  for (const Vec& positions : {Vec{2, 1}, Vec{1, 2}}) {
    SCOPED_TRACE(positions[0]);
    const fargs_parammodel params = Example(positions, {1, 0});
    Vec a(2);
    double logL = 0;
    SelSexChoice_MultiParam_n(params, a, logL);
    EXPECT_DOUBLE_EQ(a[0], (10 / 0.25) / 160);  // cell 2
    EXPECT_DOUBLE_EQ(a[1], (10 / 0.25) / 160);  // cell 1
    EXPECT_NEAR(logL, NaiveLogL(params, {1, a[1], a[0], 1}), 1e-12);
  }
}

TEST(SelSexChoiceMultiParamN, CompoundCellsAreSetAside) {
  // Stage one of the female compound H-parameter model on a 4 x 4 table:
  // parameter cells 5 and 10, compound cells row 0 and cell 15; the reference
  // cells are 4, 6, 7, 8, 9, 11, 12, 13 and 14.
  Vec counts(16);
  for (int k = 0; k < 16; ++k) counts[k] = 3 + 2 * k;
  const Vec p1{0.1, 0.2, 0.3, 0.4}, p2{0.4, 0.3, 0.2, 0.1};
  double NR = 0, PR = 0;
  for (int k : {4, 6, 7, 8, 9, 11, 12, 13, 14}) {
    NR += counts[k];
    PR += p1[k / 4] * p2[k % 4];
  }
  const double rho = NR / PR;
  const Vec expected{(counts[5] / (p1[1] * p2[1])) / rho, (counts[10] / (p1[2] * p2[2])) / rho};
  // The compound list in any order gives the same estimates.
  for (const Vec& compound : {Vec{0, 1, 2, 3, 15}, Vec{15, 3, 0, 2, 1}}) {
    SCOPED_TRACE(compound[0]);
    const fargs_parammodel params = Container(counts, p1, p2, {5, 10}, {0, 1}, compound);
    Vec a(2);
    double logL = -42.5;
    SelSexChoice_MultiParam_n(params, a, logL);
    EXPECT_NEAR(a[0], expected[0], 1e-14);
    EXPECT_NEAR(a[1], expected[1], 1e-14);
    EXPECT_EQ(logL, -42.5);  // left as the caller holds it
  }
  // A cell in both lists is a parameter cell: cell 3 of the example with cell
  // 0 set aside leaves the reference cells 1 and 2: a = (50/0.25)/(20/0.5).
  const fargs_parammodel both =
      Container({30, 10, 10, 50}, {0.5, 0.5}, {0.5, 0.5}, {3}, {0}, {3, 0});
  Vec a(1);
  double logL = 0;
  SelSexChoice_MultiParam_n(both, a, logL);
  EXPECT_DOUBLE_EQ(a[0], 5.0);
}

TEST(SelSexChoiceMultiParamNDeathTest, CompoundCellsWithoutParametersEndWithStatusOne) {
  TempCwd cwd;
  kvx_test::WriteFile("Dalvex_ERROR.log", "old entry\n");
  // a_estim is not empty: the message comes before the size checks.
  const fargs_parammodel params = Container({30, 10, 10, 50}, {0.5, 0.5}, {0.5, 0.5}, {}, {}, {0});
  Vec a(1);
  double logL = 0;
  EXPECT_EXIT((ConsoleToFile(), SelSexChoice_MultiParam_n(params, a, logL)),
              testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile("console.txt"),
            "No independent parameters SelSexChoice_MultiParam_n params[3].size() = 0\n");
  EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), "No independent parameters SelSexChoice_MultiParam_n\n");
}

TEST(CellListDeathTest, SizeMismatchesAreInternalErrors) {
  Vec one{0}, two{0, 0}, four{0, 0, 0, 0};
  double logL = 0;
  EXPECT_DEATH(MixedMultiParam(Example({3}), two, logL, two, two), "assertion failed");
  EXPECT_DEATH(MixedMultiParam(Example({0, 1, 2, 3}), four, logL, four, four),
               "assertion failed");  // as many parameters as cells
  EXPECT_DEATH(MixedMultiParam_n(Example({3}, {0, 0}), one, logL, one, one), "assertion failed");
  EXPECT_DEATH(MixedMultiParam_n(Example({3}, {1}), one, logL, one, one),
               "assertion failed");  // parameter index beyond a_estim
  EXPECT_DEATH(LikelihoodMultiParam(Example({3}), two, logL), "assertion failed");
  EXPECT_DEATH(MixedSBothSexesOneParam(Example({1}), two, logL, one, one), "assertion failed");
  EXPECT_DEATH(SelSexChoice_MultiParam_n(Example({3}, {0}), two, logL), "assertion failed");
}
