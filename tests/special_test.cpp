// Tests of the special functions: chi-square and Student-t probabilities
// against exact closed forms, the branch points, and every fatal exit.
#include "special.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>

#include "test_util.h"

using kvx_test::ReadFile;
using kvx_test::TempCwd;
using kvx_test::WriteFile;

namespace {

constexpr double kRel = 1e-10;

// Exact upper-tail chi-square probabilities (closed forms of Q(df/2, x/2)):
// even df = 2k: e^-y * sum_{i<k} y^i/i! with y = x/2 (Poisson sum);
// df = 1: erfc(sqrt(x/2)); df = 3: erfc(sqrt(y)) + 2 sqrt(y/pi) e^-y.
double ChiSquareTailExact(double x, int df) {
  const double y = 0.5 * x;
  if (df == 1) return std::erfc(std::sqrt(y));
  if (df == 3)
    return std::erfc(std::sqrt(y)) + 2.0 * std::sqrt(y / std::numbers::pi) * std::exp(-y);
  // Terms e^-y y^i / i! formed in logarithms, so that neither factor
  // overflows for large y; all terms are positive.
  double sum = 0.0;
  for (int i = 0; i < df / 2; ++i) sum += std::exp(i * std::log(y) - y - std::lgamma(i + 1.0));
  return sum;
}

double Relative(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

}  // namespace

TEST(ChiSquare, AgreesWithClosedFormsOnBothBranchesOfGammq) {
  struct Case {
    double x;
    int df;
    const char* branch;  // gammq(df/2, x/2): series below x/2 = df/2 + 1
    double rel = kRel;
  };
  // The Lanczos log-gamma of gser and gcf is off by about 1.0e-10 (absolute)
  // at a = 100 and 1.7e-10 from a = 500 on; that error passes unchanged into
  // the relative error of P. So 1e-10 holds up to about 180 degrees of freedom
  // and 2e-10 beyond.
  // clang-format off
  const Case cases[] = {
      {0.5, 2, "series"},    {3.0, 2, "series"},      {4.0, 2, "fraction"},
      {10.0, 2, "fraction"}, {60.0, 2, "fraction"},   {0.1, 1, "series"},
      {2.0, 1, "series"},    {3.0, 1, "fraction"},    {20.0, 1, "fraction"},
      {0.7, 3, "series"},    {9.0, 3, "fraction"},    {4.0, 10, "series"},
      {30.0, 10, "fraction"}, {80.0, 100, "series"},  {130.0, 100, "fraction"},
      {120.0, 150, "series"}, {200.0, 150, "fraction"},
      {900.0, 1000, "series", 2e-10}, {1000.0, 1000, "series", 2e-10},
      {1100.0, 1000, "fraction", 2e-10},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("x = " + std::to_string(c.x) + ", df = " + std::to_string(c.df) + ", " + c.branch);
    const double want = ChiSquareTailExact(c.x, c.df);
    EXPECT_LT(Relative(getChiPval(c.x, c.df), want), c.rel)
        << getChiPval(c.x, c.df) << " vs " << want;
  }
}

TEST(ChiSquare, ZeroStatisticGivesExactlyOne) {
  EXPECT_EQ(getChiPval(0.0, 3), 1.0);
  EXPECT_EQ(getChiPval(0.0, 0), 1.0);  // gammq is not called, so no argument check
  EXPECT_EQ(gammq(2.5, 0.0), 1.0);     // series with x = 0: P = 0
}

TEST(Gammq, ExpOfMinusXOnBothBranches) {
  // Q(1, x) = e^-x; x = 0.5 through the series, x = 3 through the fraction.
  for (double x : {0.5, 3.0}) {
    SCOPED_TRACE(x);
    EXPECT_LT(Relative(gammq(1.0, x), std::exp(-x)), 1e-14);
  }
}

TEST(Gammq, XEqualToAPlusOneTakesTheContinuedFraction) {
  double Q = 0, P = 0, L = 0;
  gcf(Q, 2.0, 3.0, L);
  EXPECT_EQ(gammq(2.0, 3.0), Q);
  gser(P, 2.0, std::nextafter(3.0, 0.0), L);
  EXPECT_EQ(gammq(2.0, std::nextafter(3.0, 0.0)), 1.0 - P);
  // Q(2, 3) = 4 e^-3 (the Poisson sum), on the boundary.
  EXPECT_LT(Relative(Q, 4.0 * std::exp(-3.0)), kRel);
}

TEST(Gammq, LogGammaIsComputedByBothRoutines) {
  // ln Γ(4.5) = ln(11.631728396567448...), Γ(4.5) = 105 sqrt(pi)/16.
  const double want = std::log(105.0 * std::sqrt(std::numbers::pi) / 16.0);
  double out = 0, L = 0;
  gser(out, 4.5, 0.0, L);  // also on the early return for x = 0
  EXPECT_NEAR(L, want, 1e-10);
  gcf(out, 4.5, 9.0, L);
  EXPECT_NEAR(L, want, 1e-10);
}

TEST(SpecialConstants, HaveTheirDecimalValues) {
  EXPECT_EQ(special::tolerance, 2.220446049250313e-16);
  EXPECT_EQ(special::lentz_floor, 1.0020841800044864e-292);
  EXPECT_EQ(special::inverse_lentz_floor, 9.9792015476736e+291);
  EXPECT_EQ(special::lentz_floor, std::numeric_limits<double>::min() / special::tolerance);
}

TEST(BetaiC, StudentTTailsAgreeWithClosedForms) {
  // Two-sided P(|T| > t) with d degrees of freedom is I_{d/(d+t^2)}(d/2, 1/2).
  // d = 1: (2/pi) atan(1/t); d = 2: 2/(s (s + t)) with s = sqrt(2 + t^2),
  // both written without cancellation. betaiC uses its own fraction below
  // x = (a+1)/(a+b+2) (0.5 for d = 1, 4/7 for d = 2) and the exchanged one above.
  for (double t : {0.1, 0.5, 0.9, 1.5, 3.0, 12.0, 300.0}) {
    SCOPED_TRACE(t);
    const double x1 = 1.0 / (1.0 + t * t);
    EXPECT_LT(Relative(betaiC(0.5, 0.5, x1), 2.0 / std::numbers::pi * std::atan(1.0 / t)), kRel);
    const double s = std::sqrt(2.0 + t * t);
    const double x2 = 2.0 / (2.0 + t * t);
    EXPECT_LT(Relative(betaiC(1.0, 0.5, x2), 2.0 / (s * (s + t))), kRel);
  }
}

TEST(BetaiC, PolynomialCasesOnBothBranches) {
  // I_x(1, 1) = x; I_x(a, 1) = x^a; I_x(1, b) = 1 - (1 - x)^b.
  for (double x : {0.01, 0.2, 0.45, 0.5, 0.55, 0.8, 0.99}) {
    SCOPED_TRACE(x);
    EXPECT_LT(Relative(betaiC(1.0, 1.0, x), x), kRel);
    EXPECT_LT(Relative(betaiC(3.0, 1.0, x), x * x * x), kRel);
    EXPECT_LT(Relative(betaiC(5.5, 1.0, x), std::pow(x, 5.5)), kRel);
    EXPECT_LT(Relative(betaiC(1.0, 4.0, x), -std::expm1(4.0 * std::log1p(-x))), kRel);
  }
}

TEST(BetaiC, EndsAndBranchPoint) {
  EXPECT_EQ(betaiC(2.0, 3.0, 0.0), 0.0);
  EXPECT_EQ(betaiC(2.0, 3.0, 1.0), 1.0);
  // x = (a+1)/(a+b+2) = 0.5 for a = b = 1 takes the exchanged branch: there
  // I_x(1,1) = 1 - F*betacf(1, 1, 0.5)/1 with F = 0.25.
  EXPECT_EQ(betaiC(1.0, 1.0, 0.5), 1.0 - 0.25 * betacf(1.0, 1.0, 0.5));
  EXPECT_LT(Relative(betaiC(1.0, 1.0, 0.5), 0.5), 1e-15);
}

// Runs `call` in a child that sends standard output to "stdout.txt" and
// standard error to "stderr.txt" of the current folder.
#define EXPECT_FATAL(call, status)                                            \
  EXPECT_EXIT(                                                                \
      {                                                                       \
        if (std::freopen("stdout.txt", "w", stdout) == nullptr) std::abort(); \
        if (std::freopen("stderr.txt", "w", stderr) == nullptr) std::abort(); \
        call;                                                                 \
      },                                                                      \
      testing::ExitedWithCode(status), "")

TEST(SpecialFunctionsDeathTest, GammaFailuresRewriteTheErrorLog) {
  struct Case {
    const char* name;
    double a, x;
    int status;
    std::string out, log;
  };
  const Case cases[] = {
      // getChiPval(5, 0) passes half the statistic and half the df.
      {"df 0", 0.0, 2.5, 11, "x: 2.5 a: 0\n", "Invalid arguments in gammq\n"},
      {"x < 0", 1.5, -0.25, 11, "x: -0.25 a: 1.5\n", "Invalid arguments in gammq\n"},
      // x just below a + 1 with a huge a: the series needs far more than 5000 terms.
      {"series", 1e8, 1e8, 9, "a too large, ITMAX too small in routine gser x = 1e+08\n",
       "a too large, ITMAX too small in routine gser\n"},
      // Not a number passes the argument check and the branch test.
      {"nan", 1.0, std::nan(""), 7, "a too large, ITMAX too small in routine gcf x = nan\n",
       "a too large, ITMAX too small in routine gcf\n"},
      // x = a + 1 with a huge a: the fraction needs far more than 5000 steps.
      {"fraction", 1e9, 1e9 + 1, 7, "a too large, ITMAX too small in routine gcf x = 1e+09\n",
       "a too large, ITMAX too small in routine gcf\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCwd cwd;
    WriteFile("Dalvex_ERROR.log", "an earlier error\n");
    if (c.a == 0.0)
      EXPECT_FATAL(getChiPval(2.0 * c.x, 0), c.status);
    else
      EXPECT_FATAL(gammq(c.a, c.x), c.status);
    EXPECT_EQ(ReadFile("stdout.txt"), c.out);
    EXPECT_EQ(ReadFile("stderr.txt"), "");
    EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), c.log);
  }
}

TEST(SpecialFunctionsDeathTest, BetaFailuresAppendToQuennet) {
  struct Case {
    const char* name;
    double a, b, x;
    int status;
    std::string err, log;
  };
  const Case cases[] = {
      {"x > 1", 2.0, 3.0, 1.5, 12, "", "Bad x in routine betai\n"},
      {"x < 0", 2.0, 3.0, -0.1, 12, "", "Bad x in routine betai\n"},
      // Large a and b close to the branch point need about sqrt(max(a, b))
      // steps, far more than 100.
      {"fraction", 1e6, 2e6, 0.33333, 1,
       "a 1e+06 or b 2e+06 too big or MAXIT 100 too small in betafc\n",
       "a 1e+06 or b 2e+06 too big or MAXIT 100 too small in betafc\n"},
      // Not a number takes the exchanged branch: betacf(b, a, 1 - x).
      {"nan", 2.0, 3.0, std::nan(""), 1, "a 3 or b 2 too big or MAXIT 100 too small in betafc\n",
       "a 3 or b 2 too big or MAXIT 100 too small in betafc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempCwd cwd;
    WriteFile("Quennet.err", "earlier\n");
    EXPECT_FATAL(betaiC(c.a, c.b, c.x), c.status);
    EXPECT_EQ(ReadFile("stdout.txt"), "");
    EXPECT_EQ(ReadFile("stderr.txt"), c.err);
    EXPECT_EQ(ReadFile("Quennet.err"), "earlier\n" + c.log);
    EXPECT_FALSE(kvx_test::FileExists("Dalvex_ERROR.log"));
  }
}
