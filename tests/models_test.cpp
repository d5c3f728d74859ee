// Tests of the closed-form models: the worked 2 x 2 example, random-mating
// data, the parameter cells of each routine on square and rectangular tables
// against a naive ratio-of-sums fit, the maximum-likelihood property, the
// handling of what the caller leaves in the outputs, and the size checks.
#include "models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "likelihood.h"
#include "model_test_util.h"

namespace {

using namespace kvx_test;

TEST(ClosedFormModels, WorkedTwoByTwoExample) {
  // n = (30, 10; 20, 40), p1 = p2 = (0.5, 0.5): every p1*p2 is 0.25, N = 100.
  const fargs_parammodel c = Container({30, 10, 20, 40}, {0.5, 0.5}, {0.5, 0.5});

  double logL = 99;
  randM0(c, logL);
  EXPECT_NEAR(logL, 100 * std::log(0.25), 1e-10);
  EXPECT_NEAR(logL, -138.63, 0.005);

  // Saturated: q = n/N, a = q/0.25.
  const double sat =
      30 * std::log(0.3) + 10 * std::log(0.1) + 20 * std::log(0.2) + 40 * std::log(0.4);
  Vec a(4, 0.0);
  satMultinomial(c, a, logL);
  ExpectClose(a, {1.2, 0.4, 0.8, 1.6});
  EXPECT_NEAR(logL, sat, 1e-10);
  EXPECT_NEAR(logL, -127.99, 0.005);

  // Closed-form logL from the fitted frequencies: each parameter's cells and
  // the reference cells get their observed share, split evenly (equal p1*p2).
  struct Case {
    const char* name;
    FourOutputFit fit;
    Vec a, s, q;
    double logL, printed;
  };
  // clang-format off
  const Case cases[] = {
      // homotype 70/100 -> 0.35 per cell, heterotype 30/100 -> 0.15
      {"IsolOneParam", &IsolOneParam<double>, {7.0 / 3}, {70}, {0.5},
       70 * std::log(0.35) + 30 * std::log(0.15), -130.40},
      // (0,0) 0.3, (1,1) 0.4, heterotype 0.15 each
      {"IsolMultiParam", &IsolMultiParam<double>, {2, 8.0 / 3}, {30, 40}, {0.25, 0.25},
       30 * std::log(0.3) + 40 * std::log(0.4) + 30 * std::log(0.15), -129.68},
      // homotype 0.35 each, bias cell (1,0) 0.2, reference (0,1) 0.1
      {"TwoPBias", &TwoPBias<double>, {3.5, 2}, {70, 20}, {0.5, 0.25},
       70 * std::log(0.35) + 20 * std::log(0.2) + 10 * std::log(0.1), -128.70},
      // every cell but (0,1) is a parameter: the saturated fit
      {"GeneralBias", &GeneralBias<double>, {3, 2, 4}, {30, 20, 40}, {0.25, 0.25, 0.25}, sat,
       -127.99},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const FitOut o = Fit(k.fit, c, (int)k.a.size());
    ExpectClose(o.a, k.a);
    ExpectClose(o.s, k.s);
    ExpectClose(o.q, k.q);
    EXPECT_NEAR(o.logL, k.logL, 1e-10);
    EXPECT_NEAR(o.logL, k.printed, 0.005);
  }
}

// The four-output routines with their parameter count for H = min(k1, k2).
struct Routine {
  const char* name;
  FourOutputFit fit;
  int (*npar)(int H);
};
const Routine kRoutines[] = {
    {"IsolOneParam", &IsolOneParam<double>, [](int) { return 1; }},
    {"IsolMultiParam", &IsolMultiParam<double>, [](int H) { return H; }},
    {"Isol2Param", &Isol2Param<double>, [](int) { return 2; }},
    {"TwoPBias", &TwoPBias<double>, [](int) { return 2; }},
    {"GeneralBias", &GeneralBias<double>, [](int H) { return 2 * H - 1; }},
};

TEST(ClosedFormModels, RandomMatingGivesEstimatesOfOneAndTheM0Likelihood) {
  const std::vector<std::pair<Vec, Vec>> shapes = {
      {{0.2, 0.3, 0.5}, {0.1, 0.2, 0.3, 0.4}},
      {{0.1, 0.2, 0.3, 0.4}, {0.25, 0.25, 0.5}},
      {{0.3, 0.3, 0.4}, {0.6, 0.15, 0.25}},
  };
  for (const auto& [p1, p2] : shapes) {
    const fargs_parammodel c = RandomMating(p1, p2);
    const int H = (int)std::min(p1.size(), p2.size());
    SCOPED_TRACE(std::to_string(p1.size()) + "x" + std::to_string(p2.size()));
    double m0 = 0;
    randM0(c, m0);
    EXPECT_NEAR(m0, M0Closed(c), 1e-9);
    for (const Routine& r : kRoutines) {
      SCOPED_TRACE(r.name);
      const FitOut o = Fit(r.fit, c, r.npar(H));
      ExpectClose(o.a, Vec(r.npar(H), 1.0));
      EXPECT_NEAR(o.logL, m0, 1e-9);
    }
    Vec a(p1.size() * p2.size(), 0.0);
    double sat = 0;
    satMultinomial(c, a, sat);
    ExpectClose(a, Vec(a.size(), 1.0));
    EXPECT_NEAR(sat, m0, 1e-9);
  }
}

// The parameter cells of each routine, written out by hand in parameter order
// (cell k = i*k2 + j).
struct Layout {
  const char* name;
  FourOutputFit fit;
  int k1, k2;
  Groups groups;
};
const Layout kLayouts[] = {
    {"IsolOneParam 3x3", &IsolOneParam<double>, 3, 3, {{0, 4, 8}}},
    {"IsolOneParam 4x3", &IsolOneParam<double>, 4, 3, {{0, 4, 8}}},
    {"IsolOneParam 3x5", &IsolOneParam<double>, 3, 5, {{0, 6, 12}}},
    {"IsolMultiParam 2x2", &IsolMultiParam<double>, 2, 2, {{0}, {3}}},
    {"IsolMultiParam 4x3", &IsolMultiParam<double>, 4, 3, {{0}, {4}, {8}}},
    {"IsolMultiParam 3x5", &IsolMultiParam<double>, 3, 5, {{0}, {6}, {12}}},
    // the centre cell 4 = (1,1) is a reference cell
    {"Isol2Param 3x3", &Isol2Param<double>, 3, 3, {{0}, {8}}},
    {"Isol2Param 4x4", &Isol2Param<double>, 4, 4, {{0}, {15}}},
    {"Isol2Param 4x3", &Isol2Param<double>, 4, 3, {{0}, {8}}},
    {"Isol2Param 3x5", &Isol2Param<double>, 3, 5, {{0}, {12}}},
    {"TwoPBias 2x2", &TwoPBias<double>, 2, 2, {{0, 3}, {2}}},
    // bias cells (1,0), (2,1) and (3,2)
    {"TwoPBias 4x3", &TwoPBias<double>, 4, 3, {{0, 4, 8}, {3, 7, 11}}},
    // bias cells (1,0) and (2,1)
    {"TwoPBias 3x5", &TwoPBias<double>, 3, 5, {{0, 6, 12}, {5, 11}}},
    {"GeneralBias 2x2", &GeneralBias<double>, 2, 2, {{0}, {2}, {3}}},
    // (0,0), (1,0), (1,1), (2,1), (2,2); (3,2) = cell 11 is a reference cell
    {"GeneralBias 4x3", &GeneralBias<double>, 4, 3, {{0}, {3}, {4}, {7}, {8}}},
    {"GeneralBias 3x5", &GeneralBias<double>, 3, 5, {{0}, {5}, {6}, {11}, {12}}},
};

TEST(ClosedFormModels, ParameterCellsAndEstimatesMatchANaiveFit) {
  for (const Layout& l : kLayouts) {
    for (int shift : {0, 3}) {
      SCOPED_TRACE(std::string(l.name) + " table " + std::to_string(shift));
      const fargs_parammodel c = Skewed(l.k1, l.k2, shift);
      const GroupFit want = FitGroups(c, l.groups);
      const FitOut o = Fit(l.fit, c, (int)l.groups.size());
      ExpectClose(o.s, want.s);
      ExpectClose(o.q, want.q);
      ExpectClose(o.a, want.a);
      EXPECT_NEAR(o.logL, want.logL, 1e-9);
    }
  }
}

TEST(ClosedFormModels, FitIsAMaximumBetweenM0AndSaturated) {
  for (const Layout& l : kLayouts) {
    for (int shift : {0, 3}) {
      SCOPED_TRACE(std::string(l.name) + " table " + std::to_string(shift));
      const fargs_parammodel c = Skewed(l.k1, l.k2, shift);
      const FitOut o = Fit(l.fit, c, (int)l.groups.size());
      EXPECT_GE(o.logL, M0Closed(c) - 1e-9);
      EXPECT_LE(o.logL, SatClosed(c) + 1e-9);
      // Moving any one estimate, a little or more, lowers the likelihood.
      for (std::size_t t = 0; t < l.groups.size(); ++t)
        for (double factor : {0.999, 1.001, 0.9, 1.1}) {
          Vec m(l.k1 * l.k2, 1.0);
          for (std::size_t u = 0; u < l.groups.size(); ++u)
            for (int k : l.groups[u]) m[k] = o.a[u] * (u == t ? factor : 1.0);
          EXPECT_LT(ModelLogLikelihood(c, m), o.logL) << "parameter " << t << " x " << factor;
        }
    }
  }
}

TEST(ClosedFormModels, ResultsIgnoreWhatTheCallerLeftInTheOutputs) {
  const fargs_parammodel c = Skewed(3, 4, 1);
  for (const Routine& r : kRoutines) {
    SCOPED_TRACE(r.name);
    const int npar = r.npar(3);
    const FitOut clean = Fit(r.fit, c, npar);
    FitOut dirty{Vec(npar, 7.5), Vec(npar, -3.0), Vec(npar, 2.0), 1e9};
    r.fit(c, dirty.a, dirty.logL, dirty.s, dirty.q);
    EXPECT_EQ(dirty.a, clean.a);
    EXPECT_EQ(dirty.s, clean.s);
    EXPECT_EQ(dirty.q, clean.q);
    EXPECT_EQ(dirty.logL, clean.logL);
  }
  Vec clean(12, 0.0), dirty(12, 5.0);
  double l1 = 0, l2 = -4;
  satMultinomial(c, clean, l1);
  satMultinomial(c, dirty, l2);
  EXPECT_EQ(dirty, clean);
  EXPECT_EQ(l2, l1);
}

TEST(ClosedFormModelsDeathTest, WrongSizesStopWithTheAssertionText) {
  const fargs_parammodel c = Skewed(3, 4, 0);  // K = 12, H = 3
  auto four = [&c](FourOutputFit fit, int na, int ns, int nq) {
    return [&c, fit, na, ns, nq] {
      Vec a(na, 0.0), s(ns, 0.0), q(nq, 0.0);
      double l = 0;
      fit(c, a, l, s, q);
    };
  };
  struct Case {
    std::function<void()> run;
    const char* text;
  };
  const Case cases[] = {
      {[&c] {
         fargs_parammodel short_counts = c;
         short_counts[kCellcounts].pop_back();
         Vec a(11, 0.0);
         double l = 0;
         satMultinomial(short_counts, a, l);
       },
       "(int)params[0].size()==K"},
      {[&c] {
         Vec a(11, 0.0);
         double l = 0;
         satMultinomial(c, a, l);
       },
       "a_estim.size()==params[0].size()"},
      {four(&IsolOneParam<double>, 2, 2, 2), "a_estim.size()==1"},
      {four(&IsolMultiParam<double>, 4, 4, 4), "(int)a_estim.size() ==min(k1,k2)"},
      {four(&Isol2Param<double>, 3, 3, 3), "a_estim.size() ==2"},
      {four(&GeneralBias<double>, 6, 6, 6), "(int)a_estim.size() == 2*min(k1,k2)-1"},
      // Sums sized unlike the estimates would be written out of bounds.
      {four(&IsolOneParam<double>, 1, 0, 1),
       "s_estim.size()==a_estim.size() && q_estim.size()==a_estim.size()"},
      {four(&GeneralBias<double>, 5, 5, 4),
       "s_estim.size()==a_estim.size() && q_estim.size()==a_estim.size()"},
      {four(&TwoPBias<double>, 1, 1, 1),
       "a_estim.size()==2 && s_estim.size()==2 && q_estim.size()==2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_DEATH(k.run(), AssertionText(k.text));
  }
}

}  // namespace
