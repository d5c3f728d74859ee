// Tests of the compound objectives, the start simplex and the bounded simplex.
#include "simplex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "test_util.h"

using kvx_test::ConsoleToFile;
using kvx_test::ReadFile;
using kvx_test::TempCwd;
using Vec = std::vector<double>;

namespace {

constexpr double kEps = 2.220446049250313e-16;
const Vec kLower{qzero, qzero};
const Vec kUpper{2147483647.0, 2147483647.0};

// The two-parameter compound container of a k1 x k2 table: slot 3 = row 0 and
// the homotype cells 1 ... H-1, slot 4 = 0 on row 0 and 1 on those cells,
// slot 5 = {0}, slot 6 = {0, 1}, slot 7 = K ones, theta = (1, 1).
fargs_parammodel TwoParamCompound(const Vec& counts, const Vec& p1, const Vec& p2) {
  const std::size_t k2 = p2.size(), H = std::min(p1.size(), k2);
  Vec positions, index;
  for (std::size_t j = 0; j < k2; ++j) {
    positions.push_back(static_cast<double>(j));
    index.push_back(0);
  }
  for (std::size_t m = 1; m < H; ++m) {
    positions.push_back(static_cast<double>(m * k2 + m));
    index.push_back(1);
  }
  return {counts, p1, p2, positions, index, {0}, {0, 1}, Vec(counts.size(), 1.0), {1, 1}};
}

// Its propensities, written from the model's definition: (0, 0) theta0*theta1,
// the rest of row 0 theta0, homotype cells 1 ... H-1 theta1, 1 elsewhere.
Vec TwoParamPropensities(std::size_t k1, std::size_t k2, double t0, double t1) {
  Vec m(k1 * k2, 1.0);
  for (std::size_t j = 0; j < k2; ++j) m[j] = t0;
  for (std::size_t i = 1; i < std::min(k1, k2); ++i) m[i * k2 + i] = t1;
  m[0] = t0 * t1;
  return m;
}

// Naive log-likelihood: sum n_k ln(w_k / sum w) with w = p1 p2 m.
double NaiveLogL(const Vec& n, const Vec& p1, const Vec& p2, const Vec& m) {
  const std::size_t k2 = p2.size();
  double W = 0;
  for (std::size_t k = 0; k < n.size(); ++k) W += p1[k / k2] * p2[k % k2] * m[k];
  double L = 0;
  for (std::size_t k = 0; k < n.size(); ++k)
    L += n[k] * std::log(p1[k / k2] * p2[k % k2] * m[k] / W);
  return L;
}

const Vec kCounts33{30, 12, 9, 8, 25, 10, 7, 11, 20};
const Vec kFem33{0.3, 0.3, 0.4}, kMale33{0.35, 0.25, 0.4};

}  // namespace

// ---- Objectives ----

TEST(CompoundObjectives, GiveMinusTheLogLikelihoodOfTheirModel) {
  // Two-parameter compound model at theta = (2, 3), on 3 x 3 and 2 x 4 tables.
  {
    fargs_parammodel params = TwoParamCompound(kCounts33, kFem33, kMale33);
    params.back() = {2, 3};
    EXPECT_NEAR(LogLGeneralCompoundMultiParam(params),
                -NaiveLogL(kCounts33, kFem33, kMale33, TwoParamPropensities(3, 3, 2, 3)), 1e-12);
    // Slot 3 out of order gives the same value to the last bit.
    const double sorted = LogLGeneralCompoundMultiParam(params);
    params[3] = {4, 2, 0, 1, 8};
    EXPECT_EQ(LogLGeneralCompoundMultiParam(params), sorted);
  }
  {
    const Vec counts{5, 9, 14, 3, 8, 6, 11, 4}, p1{0.6, 0.4}, p2{0.1, 0.2, 0.3, 0.4};
    fargs_parammodel params = TwoParamCompound(counts, p1, p2);
    params.back() = {0.7, 1.9};
    EXPECT_NEAR(LogLGeneralCompoundMultiParam(params),
                -NaiveLogL(counts, p1, p2, TwoParamPropensities(2, 4, 0.7, 1.9)), 1e-12);
  }
  // Stage two of the compound H-parameter model on 3 x 3: row 0 and the last
  // homotype cell carry parameters, the stage-one cell 4 has its fixed
  // propensity 1.7 and the parameter cells hold -99 (never read).
  {
    fargs_parammodel params = {kCounts33,    kFem33, kMale33, {0, 1, 2, 8},
                               {0, 0, 0, 1}, {0},    {0, 1},  {-99, -99, -99, 1, 1.7, 1, 1, 1, -99},
                               {2, 3}};
    const Vec m{6, 2, 2, 1, 1.7, 1, 1, 1, 3};
    EXPECT_NEAR(LogLGeneralMLEplusCompoundMultiParam(params),
                -NaiveLogL(kCounts33, kFem33, kMale33, m), 1e-12);
  }
}

TEST(CompoundObjectives, AllPropensitiesOneGiveRandomMating) {
  double random_mating = 0, sum = 0;
  for (std::size_t k = 0; k < 9; ++k) sum += kFem33[k / 3] * kMale33[k % 3];
  for (std::size_t k = 0; k < 9; ++k)
    random_mating -= kCounts33[k] * std::log(kFem33[k / 3] * kMale33[k % 3] / sum);
  fargs_parammodel params = TwoParamCompound(kCounts33, kFem33, kMale33);  // theta = (1, 1)
  EXPECT_NEAR(LogLGeneralCompoundMultiParam(params), random_mating, 1e-12);
  params[7] = {-99, -99, -99, 1, -99, 1, 1, 1, -99};
  EXPECT_NEAR(LogLGeneralMLEplusCompoundMultiParam(params), random_mating, 1e-12);
}

TEST(CompoundObjectives, ThetaNotANumberPassesTheBoundTest) {
  fargs_parammodel params = TwoParamCompound(kCounts33, kFem33, kMale33);
  params.back() = {std::nan(""), 1};
  EXPECT_TRUE(std::isnan(LogLGeneralCompoundMultiParam(params)));
}

TEST(CompoundObjectivesDeathTest, FailuresEndTheProcess) {
  TempCwd cwd;
  struct Case {
    std::string what;
    fargs_parammodel params;
    bool fixed;
    std::string console, log;
    int status;  // as the shell reads it
  };
  std::vector<Case> cases;
  const fargs_parammodel good = TwoParamCompound(kCounts33, kFem33, kMale33);
  for (bool fixed : {false, true}) {
    const std::string name =
        fixed ? "LogLGeneralMLEplusCompoundMultiParam" : "LogLGeneralCompoundMultiParam";
    fargs_parammodel eight = good;
    eight.pop_back();
    cases.push_back({name + " 8 slots", eight, fixed,
                     "Bad arguments dimension in " + name + " Psum = 8\n",
                     "Bad arguments dimension in " + name + "\n", 8});
    cases.push_back({name + " 0 slots",
                     {},
                     fixed,
                     "Bad arguments dimension in " + name + " Psum = 0\n",
                     "Bad arguments dimension in " + name + "\n",
                     1});
    fargs_parammodel no_compound = good;
    no_compound[5].clear();
    no_compound[6].clear();
    cases.push_back({name + " slot 5 empty", no_compound, fixed,
                     "No compound parameters " + name + " params[5].size() = 0\n",
                     "No compound parameters " + name + "\n", 1});
  }
  // Bound violations: weights that nearly cancel make the frequencies sum far
  // from 1 in floating point. W comes from a naive twin of the sums; its
  // truncation is the status (-1.5 gives -1, read as 255; -0.25 gives 0,
  // which becomes 1).
  struct Bound {
    Vec p1, p2;
    double t0, t1;
  };
  for (const Bound& b : {Bound{{1, 3}, {3, 3}, -3, 0.1}, Bound{{1, 1}, {1, 1}, -1, 0.1}}) {
    fargs_parammodel params = TwoParamCompound({10, 20, 30, 40}, b.p1, b.p2);
    params.back() = {b.t0, b.t1};
    const Vec m = {b.t0 * b.t1, b.t0, 1, b.t1};
    double S = 0, W = 0;
    for (std::size_t k = 0; k < 4; ++k) S += b.p1[k / 2] * b.p2[k % 2] * m[k];
    for (std::size_t k = 0; k < 4; ++k) W += b.p1[k / 2] * b.p2[k % 2] * m[k] / S;
    ASSERT_GT(std::fabs(W - 1), 1e-4);
    cases.push_back({"bound " + NtoS(W), params, false,
                     "Bound violation in LogLGeneralCompoundMultiParam W = " + NtoS(W) + "\n",
                     "Bound violation in LogLGeneralCompoundMultiParam\n",
                     fatal_exit_status(static_cast<int>(W)) & 255});
  }
  ASSERT_EQ(cases.back().status, 1);
  ASSERT_EQ(cases[cases.size() - 2].status, 255);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvx_test::WriteFile("Dalvex_ERROR.log", "old entry\n");
    EXPECT_EXIT((ConsoleToFile(), c.fixed ? LogLGeneralMLEplusCompoundMultiParam(c.params)
                                          : LogLGeneralCompoundMultiParam(c.params)),
                testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(ReadFile("console.txt"), c.console);
    EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), c.log);
  }
}

// ---- inisimplex ----

TEST(Inisimplex, StepsEachCoordinateOfOneVertex) {
  struct Case {
    Vec start;
    std::vector<Vec> simplex;
  };
  const Case cases[] = {
      {{1, 1}, {{1, 1}, {1.05, 1}, {1, 1.05}}},
      {{0, 2}, {{0, 2}, {0.00025, 2}, {0, 2.05}}},
      {{-3}, {{-3}, {-2.95}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start[0]);
    std::vector<Vec> simplex{{7}};
    inisimplex(c.start, simplex);
    EXPECT_EQ(simplex, c.simplex);
  }
  // A start value that is not a number is "not 0": it gets 0.05 added (and
  // stays not a number).
  std::vector<Vec> simplex;
  inisimplex(Vec{std::nan("")}, simplex);
  ASSERT_EQ(simplex.size(), 2u);
  EXPECT_TRUE(std::isnan(simplex[1][0]));
}

// ---- b_amoeba ----

namespace {

// The bounded simplex written out literally from its description: the vertex
// sum kept in the last slot of a working copy, and a full copy of that per
// trial point. The engine's version must give the same bits.
template <typename F>
double TwinTry(std::vector<Vec>& simplex, Vec& y, fargs_parammodel& work, F f, std::size_t iw,
               double fac, const Vec& lower, const Vec& upper) {
  const std::size_t D = work.back().size();
  const double f1 = (1 - fac) / D, f2 = f1 - fac;
  fargs_parammodel copy = work;
  for (std::size_t j = 0; j < D; ++j) {
    copy.back()[j] = work.back()[j] * f1 - simplex[iw][j] * f2;
    if (copy.back()[j] < lower[j]) copy.back()[j] = lower[j];
    if (copy.back()[j] > upper[j]) copy.back()[j] = upper[j];
  }
  const double t = f(copy);
  if (t < y[iw]) {
    y[iw] = t;
    for (std::size_t j = 0; j < D; ++j) {
      work.back()[j] = work.back()[j] + (copy.back()[j] - simplex[iw][j]);
      simplex[iw][j] = copy.back()[j];
    }
  }
  return t;
}

// With `expand_ties` false a reflection is expanded only when it is strictly
// better than the best vertex.
template <typename F>
void TwinAmoeba(std::vector<Vec>& simplex, Vec& y, const fargs_parammodel& args, F f, int& nfunk,
                const Vec& lower, const Vec& upper, bool expand_ties = true) {
  const std::size_t V = simplex.size(), D = simplex[0].size();
  fargs_parammodel work = args;
  auto vertex_sum = [&] {
    for (std::size_t j = 0; j < D; ++j) {
      work.back()[j] = 0;
      for (std::size_t i = 0; i < V; ++i) work.back()[j] += simplex[i][j];
    }
  };
  vertex_sum();
  nfunk = 0;
  std::size_t ibest, iworst, inext;
  for (;;) {
    ibest = 0;
    if (y[0] > y[1])
      iworst = 0, inext = 1;
    else
      iworst = 1, inext = 0;
    for (std::size_t i = 0; i < V; ++i) {
      if (y[i] <= y[ibest]) ibest = i;
      if (y[i] > y[iworst])
        inext = iworst, iworst = i;
      else if (y[i] > y[inext] && i != iworst)
        inext = i;
    }
    if (2 * std::fabs(y[iworst] - y[ibest]) / (std::fabs(y[iworst]) + std::fabs(y[ibest]) + qzero) <
        kEps)
      break;
    if (nfunk > 1999999) break;
    nfunk += 2;
    double t = TwinTry(simplex, y, work, f, iworst, -1.0, lower, upper);
    if (expand_ties ? t <= y[ibest] : t < y[ibest]) {
      TwinTry(simplex, y, work, f, iworst, 2.0, lower, upper);
    } else if (t >= y[inext]) {
      const double u = y[iworst];
      t = TwinTry(simplex, y, work, f, iworst, 0.5, lower, upper);
      if (t >= u) {
        for (std::size_t i = 0; i < V; ++i) {
          if (i == ibest) continue;
          for (std::size_t j = 0; j < D; ++j) {
            simplex[i][j] = 0.5 * (simplex[i][j] + simplex[ibest][j]);
            simplex[i][j] = std::min(std::max(simplex[i][j], lower[j]), upper[j]);
            work.back()[j] = simplex[i][j];
          }
          y[i] = f(work);
        }
        nfunk += static_cast<int>(D);
        vertex_sum();
      }
    } else {
      --nfunk;
    }
  }
  std::swap(y[0], y[ibest]);
  std::swap(simplex[0], simplex[ibest]);
  for (double& v : y) v = -v;
}

// The start of a compound fit as the driver makes it: inisimplex({1, 1}) and
// the objective at each vertex.
template <typename F>
void StartSimplex(fargs_parammodel& params, F f, std::vector<Vec>& simplex, Vec& y) {
  inisimplex(Vec{1.0, 1.0}, simplex);
  y.assign(3, 0.0);
  for (std::size_t v = 0; v < 3; ++v) {
    params.back() = simplex[v];
    y[v] = f(params);
  }
}

// The maximum of the two-parameter compound model by Newton's method on
// phi = ln theta. The model is log-linear in phi (ln m_c = phi . x_c with
// x_c = (1,1) at (0,0), (1,0) on the rest of row 0, (0,1) on the homotype
// cells 1 ... H-1, (0,0) elsewhere), so the log-likelihood is concave in phi.
struct Maximum {
  double theta0, theta1, logL;
};
Maximum NewtonMaximum(const Vec& n, const Vec& p1, const Vec& p2) {
  const std::size_t k1 = p1.size(), k2 = p2.size(), K = n.size();
  std::vector<std::array<double, 2>> x(K, {0, 0});
  for (std::size_t j = 0; j < k2; ++j) x[j] = {1, 0};
  for (std::size_t i = 1; i < std::min(k1, k2); ++i) x[i * k2 + i] = {0, 1};
  x[0] = {1, 1};
  double N = 0, s0 = 0, s1 = 0;
  for (std::size_t c = 0; c < K; ++c) {
    N += n[c];
    s0 += n[c] * x[c][0];
    s1 += n[c] * x[c][1];
  }
  double phi0 = 0, phi1 = 0;
  std::vector<double> pi(K);
  for (int iter = 0; iter < 100; ++iter) {
    double Z = 0;
    for (std::size_t c = 0; c < K; ++c) {
      pi[c] = p1[c / k2] * p2[c % k2] * std::exp(phi0 * x[c][0] + phi1 * x[c][1]);
      Z += pi[c];
    }
    double mu0 = 0, mu1 = 0, e00 = 0, e01 = 0, e11 = 0;
    for (std::size_t c = 0; c < K; ++c) {
      pi[c] /= Z;
      mu0 += pi[c] * x[c][0];
      mu1 += pi[c] * x[c][1];
      e00 += pi[c] * x[c][0] * x[c][0];
      e01 += pi[c] * x[c][0] * x[c][1];
      e11 += pi[c] * x[c][1] * x[c][1];
    }
    const double g0 = s0 - N * mu0, g1 = s1 - N * mu1;
    const double h00 = -N * (e00 - mu0 * mu0), h01 = -N * (e01 - mu0 * mu1),
                 h11 = -N * (e11 - mu1 * mu1);
    const double det = h00 * h11 - h01 * h01;
    phi0 += (-g0 * h11 + g1 * h01) / det;
    phi1 += (g0 * h01 - g1 * h00) / det;
    if (std::fabs(g0) + std::fabs(g1) < 1e-11) break;
  }
  const Vec m = TwoParamPropensities(k1, k2, std::exp(phi0), std::exp(phi1));
  return {std::exp(phi0), std::exp(phi1), NaiveLogL(n, p1, p2, m)};
}

}  // namespace

TEST(BAmoeba, FindsTheMaximumOfTheTwoParameterCompoundModel) {
  struct Case {
    const char* what;
    Vec counts, p1, p2;
  };
  const Case cases[] = {
      {"3 x 3", kCounts33, kFem33, kMale33},
      {"2 x 4", {5, 9, 14, 3, 8, 6, 11, 4}, {0.6, 0.4}, {0.1, 0.2, 0.3, 0.4}},
      {"4 x 3", {40, 3, 5, 2, 30, 4, 6, 2, 25, 3, 8, 9}, {0.2, 0.3, 0.3, 0.2}, {0.3, 0.3, 0.4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fargs_parammodel params = TwoParamCompound(c.counts, c.p1, c.p2);
    std::vector<Vec> simplex;
    Vec y;
    StartSimplex(params, LogLGeneralCompoundMultiParam<double>, simplex, y);
    const fargs_parammodel before = params;
    int nfunk = -5;
    bool failed = false;
    b_amoeba(true, simplex, y, kEps, params, LogLGeneralCompoundMultiParam<double>, nfunk, kLower,
             kUpper, failed);
    EXPECT_EQ(params, before);  // the caller's container is never changed
    EXPECT_FALSE(failed);
    EXPECT_GT(nfunk, 0);
    const Maximum best = NewtonMaximum(c.counts, c.p1, c.p2);
    EXPECT_NEAR(y[0], best.logL, 1e-6);
    EXPECT_LE(y[0], best.logL + 1e-9);
    EXPECT_NEAR((y[0] + y[1] + y[2]) / 3, best.logL, 1e-6);  // what the driver stores
    EXPECT_NEAR(simplex[0][0], best.theta0, 1e-4 * best.theta0);
    EXPECT_NEAR(simplex[0][1], best.theta1, 1e-4 * best.theta1);
    for (std::size_t v = 1; v < 3; ++v) EXPECT_GE(y[0], y[v]);  // vertex 0 is the best

    // The literal twin (a full copy per trial point) gives the same bits.
    fargs_parammodel twin_params = TwoParamCompound(c.counts, c.p1, c.p2);
    std::vector<Vec> twin_simplex;
    Vec twin_y;
    StartSimplex(twin_params, LogLGeneralCompoundMultiParam<double>, twin_simplex, twin_y);
    int twin_nfunk = 0;
    TwinAmoeba(twin_simplex, twin_y, twin_params, LogLGeneralCompoundMultiParam<double>, twin_nfunk,
               kLower, kUpper);
    EXPECT_EQ(nfunk, twin_nfunk);
    EXPECT_EQ(simplex, twin_simplex);
    EXPECT_EQ(y, twin_y);
  }
}

TEST(BAmoeba, EqualValuesConvergeAtOnce) {
  for (double value : {5.0, 0.0}) {
    SCOPED_TRACE(value);
    std::vector<Vec> simplex;
    inisimplex(Vec{1.0, 1.0}, simplex);
    Vec y(3, value);
    int calls = 0, nfunk = -1;
    bool failed = false;
    auto objective = [&](fargs_parammodel&) { return static_cast<double>(++calls); };
    b_amoeba(true, simplex, y, kEps, TwoParamCompound(kCounts33, kFem33, kMale33), objective, nfunk,
             kLower, kUpper, failed);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(nfunk, 0);
    EXPECT_FALSE(failed);
    // Among equal lowest values the last vertex is the best: it moves to the front.
    EXPECT_EQ(simplex, (std::vector<Vec>{{1, 1.05}, {1.05, 1}, {1, 1}}));
    EXPECT_EQ(y, Vec(3, -value));
  }
}

// (x+5)^2 + (y-3)^2, whose minimum lies outside the box [0.5, 10] x [0, 2].
const Vec kBoxLower{0.5, 0}, kBoxUpper{10, 2};
double OutsideTheBox(const fargs_parammodel& p) {
  const Vec& t = p.back();
  return (t[0] + 5) * (t[0] + 5) + (t[1] - 3) * (t[1] - 3);
}

TEST(BAmoeba, TrialPointsStayInsideTheBox) {
  // Every point evaluated is clamped into the box, and the search ends at the
  // corner (0.5, 2) nearest to the minimum.
  const Vec& lower = kBoxLower;
  const Vec& upper = kBoxUpper;
  int outside = 0;
  auto objective = [&](fargs_parammodel& p) {
    const Vec& t = p.back();
    if (t[0] < lower[0] || t[0] > upper[0] || t[1] < lower[1] || t[1] > upper[1]) ++outside;
    return OutsideTheBox(p);
  };
  fargs_parammodel params = TwoParamCompound(kCounts33, kFem33, kMale33);
  std::vector<Vec> simplex;
  Vec y;
  StartSimplex(params, objective, simplex, y);
  int nfunk = 0;
  bool failed = false;
  b_amoeba(false, simplex, y, kEps, params, objective, nfunk, lower, upper, failed);
  EXPECT_EQ(outside, 0);
  EXPECT_GT(nfunk, 10);
  for (const Vec& v : simplex) {
    EXPECT_NEAR(v[0], 0.5, 1e-6);
    EXPECT_NEAR(v[1], 2.0, 1e-6);
  }
  EXPECT_NEAR(y[0], 5.5 * 5.5 + 1, 1e-6);  // not negated
}

TEST(BAmoeba, AReflectionThatTiesTheBestIsExpanded) {
  // Clamped into the box, a reflected point can land on the best vertex's
  // value; it is then expanded as a better one would be. Both twins start from
  // the same simplex; the one that expands only strictly better reflections
  // takes another path.
  const fargs_parammodel params = TwoParamCompound(kCounts33, kFem33, kMale33);
  fargs_parammodel start = params;
  std::vector<Vec> simplex;
  Vec y;
  StartSimplex(start, OutsideTheBox, simplex, y);
  std::vector<Vec> twin_simplex = simplex, strict_simplex = simplex;
  Vec twin_y = y, strict_y = y;
  int nfunk = 0, twin_nfunk = 0, strict_nfunk = 0;
  bool failed = false;
  b_amoeba(true, simplex, y, kEps, params, OutsideTheBox, nfunk, kBoxLower, kBoxUpper, failed);
  TwinAmoeba(twin_simplex, twin_y, params, OutsideTheBox, twin_nfunk, kBoxLower, kBoxUpper);
  TwinAmoeba(strict_simplex, strict_y, params, OutsideTheBox, strict_nfunk, kBoxLower, kBoxUpper,
             false);
  EXPECT_FALSE(failed);
  EXPECT_EQ(nfunk, twin_nfunk);
  EXPECT_EQ(simplex, twin_simplex);
  EXPECT_EQ(y, twin_y);
  EXPECT_NE(strict_nfunk, twin_nfunk) << "no tie with the best in this search";
}

TEST(BAmoeba, EvaluationLimitIsAWarning) {
  TempCwd cwd;
  kvx_test::WriteFile("Dalvex_WARNING.log", "earlier run\n");
  // ftol 0 is never undercut: the search runs into the limit.
  auto objective = [](fargs_parammodel& p) {
    return (p.back()[0] - 2) * (p.back()[0] - 2) + (p.back()[1] - 3) * (p.back()[1] - 3);
  };
  fargs_parammodel params = TwoParamCompound(kCounts33, kFem33, kMale33);
  std::vector<Vec> simplex;
  Vec y;
  StartSimplex(params, objective, simplex, y);
  int nfunk = 0;
  bool failed = false;
  const std::string console = kvx_test::StdoutOf(
      [&] { b_amoeba(true, simplex, y, 0.0, params, objective, nfunk, kLower, kUpper, failed); });
  EXPECT_TRUE(failed);
  // Tested before each iteration: at most 2 + D beyond the last count that passed.
  EXPECT_GE(nfunk, 2000000);
  EXPECT_LE(nfunk, 1999999 + 2 + 2);
  const std::string warning = "In double bounded b_amoeba procedure, NMAX exceeded " +
                              std::to_string(nfunk) + ". The optimum was not reached.\n";
  EXPECT_EQ(console, warning);
  EXPECT_EQ(ReadFile("Dalvex_WARNING.log"), "earlier run\n" + warning + "\n");
  EXPECT_NEAR(simplex[0][0], 2, 1e-6);
  EXPECT_NEAR(simplex[0][1], 3, 1e-6);
  EXPECT_LE(y[0], 0.0);  // negated: -value of the best vertex
  for (std::size_t v = 1; v < 3; ++v) EXPECT_GE(y[0], y[v]);

  // `failed` is never cleared by a later call that converges.
  std::vector<Vec> flat;
  inisimplex(Vec{1.0, 1.0}, flat);
  Vec equal(3, 1.0);
  b_amoeba(true, flat, equal, kEps, params, objective, nfunk, kLower, kUpper, failed);
  EXPECT_EQ(nfunk, 0);
  EXPECT_TRUE(failed);
}

TEST(BAmoebaDeathTest, EmptySimplexEndsWithStatusOne) {
  TempCwd cwd;
  struct Case {
    const char* what;
    std::vector<Vec> simplex;
    std::string console;
  };
  const Case cases[] = {
      {"no vertices", {}, "empty matrix in amoeba\n"},
      {"empty vertex", {{}, {}}, "empty row in amoeba\n"},
      {"later vertex empty", {{1}, {}}, "empty row in amoeba\n"},
  };
  const fargs_parammodel params = TwoParamCompound(kCounts33, kFem33, kMale33);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvx_test::WriteFile("Dalvex_ERROR.log", "old entry\n");
    std::vector<Vec> simplex = c.simplex;
    Vec y(simplex.size(), 0.0);
    int nfunk = 0;
    bool failed = false;
    EXPECT_EXIT((ConsoleToFile(),
                 b_amoeba(true, simplex, y, kEps, params, LogLGeneralCompoundMultiParam<double>,
                          nfunk, kLower, kUpper, failed)),
                testing::ExitedWithCode(1), "");
    EXPECT_EQ(ReadFile("console.txt"), c.console);
    // The log holds the text without its line end, then errormsg's line end.
    EXPECT_EQ(ReadFile("Dalvex_ERROR.log"), c.console);
  }
}

TEST(BAmoebaDeathTest, MisSizedArgumentsAreInternalErrors) {
  const fargs_parammodel params = TwoParamCompound(kCounts33, kFem33, kMale33);
  int nfunk = 0;
  bool failed = false;
  std::vector<Vec> two_vertices{{1, 1}, {1.05, 1}};
  Vec y2(2, 0.0), y3(3, 0.0);
  EXPECT_DEATH(b_amoeba(true, two_vertices, y2, kEps, params, LogLGeneralCompoundMultiParam<double>,
                        nfunk, kLower, kUpper, failed),
               "assertion failed");
  std::vector<Vec> simplex;
  inisimplex(Vec{1.0, 1.0}, simplex);
  EXPECT_DEATH(b_amoeba(true, simplex, y2, kEps, params, LogLGeneralCompoundMultiParam<double>,
                        nfunk, kLower, kUpper, failed),
               "assertion failed");
  fargs_parammodel three_params = params;
  three_params.back() = {1, 1, 1};
  EXPECT_DEATH(b_amoeba(true, simplex, y3, kEps, three_params,
                        LogLGeneralCompoundMultiParam<double>, nfunk, kLower, kUpper, failed),
               "assertion failed");
}
