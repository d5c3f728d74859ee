// Tests of the sexual-selection models: the worked 2 x 2 example, random-mating
// data, the rows and columns that carry each parameter, the two-sex product fit
// against a naive twin, the maximum-likelihood property, the reading of the
// class numbers, what the caller leaves in the outputs, and the entry checks.
#include "sexsel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "likelihood.h"
#include "model_test_util.h"
#include "models.h"

namespace {

using namespace kvx_test;

// Takes the container by value, so the caller's container keeps its own class numbers and only the
// returned copy carries `classes` in slot kParampositions.
fargs_parammodel WithClasses(fargs_parammodel c, const Vec& classes) {
  c[kParampositions] = classes;
  return c;
}

TEST(SexSelModels, WorkedTwoByTwoExample) {
  // n = (30, 10; 20, 40), p1 = p2 = (0.5, 0.5); row totals 40, 60, column
  // totals 50, 50. The closed-form logL uses the fitted frequencies: each
  // row's (column's) observed share, split in proportion to the other sex's p.
  const fargs_parammodel c = Container({30, 10, 20, 40}, {0.5, 0.5}, {0.5, 0.5});
  const double rows = 40 * std::log(0.2) + 60 * std::log(0.3);  // q = 0.4*0.5, 0.6*0.5
  const double m0 = 100 * std::log(0.25);

  // Classes {0, 0} pick the one-parameter female fit for row 0: a = (40/0.5)/(60/0.5) = 2/3, s is
  // row 0's total 30 + 10 = 40, and q is p1_0 summed over the columns, 0.5.
  const FitOut fem = Fit(&FemSexSelParam<double>, WithClasses(c, {0, 0}), 1);
  ExpectClose(fem.a, {2.0 / 3});
  ExpectClose(fem.s, {40});
  ExpectClose(fem.q, {0.5});
  EXPECT_NEAR(fem.logL, rows, 1e-10);
  EXPECT_NEAR(fem.logL, -136.62, 0.005);

  // Both column totals are 50 with equal p2, so the single male factor is (50/0.5)/(50/0.5) = 1
  // and the fit falls back to the M0 likelihood.
  const FitOut male = Fit(&MaleSexSelParam<double>, WithClasses(c, {0, 0}), 1);
  ExpectClose(male.a, {1});
  ExpectClose(male.s, {50});
  ExpectClose(male.q, {0.5});
  EXPECT_NEAR(male.logL, m0, 1e-10);

  // With references row 1 and column 1, s holds n(0,1) = 10 for the row factor and n(1,0) = 20 for
  // the column factor, and each q is 0.5 * 0.5. The column factor of 1 leaves logL equal to the
  // female-only value.
  const FitOut two = Fit(&TwoSexSelSexSelParam<double>, WithClasses(c, {1, 1}), 2);
  ExpectClose(two.a, {2.0 / 3, 1});
  ExpectClose(two.s, {10, 20});
  ExpectClose(two.q, {0.25, 0.25});
  EXPECT_NEAR(two.logL, rows, 1e-10);
  EXPECT_NEAR(two.logL, -136.62, 0.005);
}

// On RandomMating tables the test requires every estimate to be exactly 1 and logL to equal
// M0Closed, for every class choice, variant and table shape listed.
TEST(SexSelModels, RandomMatingGivesEstimatesOfOneAndTheM0Likelihood) {
  const std::vector<std::pair<Vec, Vec>> shapes = {
      {{0.2, 0.3, 0.5}, {0.1, 0.2, 0.3, 0.4}},
      {{0.1, 0.2, 0.3, 0.4}, {0.25, 0.25, 0.5}},
  };
  for (const auto& [p1, p2] : shapes) {
    const fargs_parammodel base = RandomMating(p1, p2);
    const int k1 = (int)p1.size(), k2 = (int)p2.size();
    const double m0 = M0Closed(base);
    auto check = [m0](FourOutputFit fit, const fargs_parammodel& c, int npar) {
      const FitOut o = Fit(fit, c, npar);
      ExpectClose(o.a, Vec(npar, 1.0));
      EXPECT_NEAR(o.logL, m0, 1e-9);
    };
    // An equal pair {x, x} asks for one factor for class x alone. A first number equal to k1, one
    // past the last class, with x second asks for a factor for every class but x, which gives k1 -
    // 1 of them.
    for (int x = 0; x < k1; ++x) {
      SCOPED_TRACE("female class " + std::to_string(x) + " of " + std::to_string(k1));
      check(&FemSexSelParam<double>, WithClasses(base, {double(x), double(x)}), 1);
      check(&FemSexSelParam<double>, WithClasses(base, {double(k1), double(x)}), k1 - 1);
    }
    for (int x = 0; x < k2; ++x) {
      SCOPED_TRACE("male class " + std::to_string(x) + " of " + std::to_string(k2));
      check(&MaleSexSelParam<double>, WithClasses(base, {double(x), double(x)}), 1);
      check(&MaleSexSelParam<double>, WithClasses(base, {double(k2), double(x)}), k2 - 1);
    }
    // The two-sex fit is checked at every pair of reference classes. Its npar chooses the variant:
    // 2 gives one row factor and one column factor, and k1 + k2 - 2 gives one factor for each
    // class that is not a reference.
    for (int fc = 0; fc < k1; ++fc)
      for (int mc = 0; mc < k2; ++mc) {
        SCOPED_TRACE("two-sex " + std::to_string(fc) + "," + std::to_string(mc));
        const fargs_parammodel c = WithClasses(base, {double(fc), double(mc)});
        check(&TwoSexSelSexSelParam<double>, c, 2);
        check(&TwoSexSelSexSelParam<double>, c, k1 + k2 - 2);
      }
  }
}

// The cells of each parameter, written out by hand (cell k = i*k2 + j).
struct Layout {
  const char* name;
  FourOutputFit fit;
  int k1, k2;
  Vec classes;  // slot 3
  // The cells that share each estimate, in the order of the outputs. Cells in no group keep
  // propensity 1.
  Groups groups;
};
// Covers single rows and columns, "all but one" at the first, middle and last class, and
// non-square tables. For "male columns but 3 of 3x5", k2 = 5, so column j is cells j, j+5 and j+10
// for each j other than 3.
const Layout kLayouts[] = {
    {"female row 1 of 3x3", &FemSexSelParam<double>, 3, 3, {1, 1}, {{3, 4, 5}}},
    {"female rows but 1 of 3x3", &FemSexSelParam<double>, 3, 3, {3, 1}, {{0, 1, 2}, {6, 7, 8}}},
    {"female row 3 of 4x3", &FemSexSelParam<double>, 4, 3, {3, 3}, {{9, 10, 11}}},
    {"female rows but 0 of 4x3",
     &FemSexSelParam<double>,
     4,
     3,
     {4, 0},
     {{3, 4, 5}, {6, 7, 8}, {9, 10, 11}}},
    {"female rows but 2 of 3x5",
     &FemSexSelParam<double>,
     3,
     5,
     {3, 2},
     {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}}},
    {"male column 2 of 3x3", &MaleSexSelParam<double>, 3, 3, {2, 2}, {{2, 5, 8}}},
    {"male column 0 of 4x3", &MaleSexSelParam<double>, 4, 3, {0, 0}, {{0, 3, 6, 9}}},
    {"male columns but 1 of 4x3",
     &MaleSexSelParam<double>,
     4,
     3,
     {3, 1},
     {{0, 3, 6, 9}, {2, 5, 8, 11}}},
    {"male columns but 3 of 3x5",
     &MaleSexSelParam<double>,
     3,
     5,
     {5, 3},
     {{0, 5, 10}, {1, 6, 11}, {2, 7, 12}, {4, 9, 14}}},
};

TEST(SexSelModels, RowAndColumnParametersMatchANaiveFit) {
  for (const Layout& l : kLayouts)
    for (int shift : {0, 3}) {
      SCOPED_TRACE(std::string(l.name) + " table " + std::to_string(shift));
      // Shifts 0 and 3 give two different Skewed tables of each shape, so a fit that matched by
      // chance on one table would still be caught.
      const fargs_parammodel c = WithClasses(Skewed(l.k1, l.k2, shift), l.classes);
      const GroupFit want = FitGroups(c, l.groups);
      const FitOut o = Fit(l.fit, c, (int)l.groups.size());
      ExpectClose(o.s, want.s);
      ExpectClose(o.q, want.q);
      ExpectClose(o.a, want.a);
      EXPECT_NEAR(o.logL, want.logL, 1e-9);
    }
}

// Naive twin of the two-sex fit m_ij = alpha_i * beta_j. Row fc and column mc
// are the references; the other rows form one group (two-parameter variant)
// or one group each, and likewise the columns. A factor is (group total /
// group premating share) over the same for its reference class, and the fitted
// frequency of a cell is its row group's observed share times its column
// group's, each spread in proportion to p1_i or p2_j.
struct TwoSexFit {
  Vec a, s, q;
  std::vector<int> rowpar, colpar;  // index into a of each row and column, -1 for the reference
  double logL = 0;
};

// Both maps share one key space. Row groups use rowpar - 1000, so the reference row is -1001 and
// the non-reference row groups are -1000 and up. Column groups use colpar, so the reference column
// is -1. The keys stay apart only while k1 + k2 - 2 is below 1000.
TwoSexFit FitTwoSex(const fargs_parammodel& c, int fc, int mc, bool many) {
  const Vec& n = c[kCellcounts];
  const Vec& p1 = c[kP1];
  const Vec& p2 = c[kP2];
  const int k1 = (int)p1.size(), k2 = (int)p2.size();
  TwoSexFit f;
  // In the two-parameter variant every non-reference row shares index 0. In the many-parameter
  // variant those rows take 0 to k1 - 2 in order.
  for (int i = 0, r = 0; i < k1; ++i) f.rowpar.push_back(i == fc ? -1 : many ? r++ : 0);
  // Column indices follow the row indices: 1 in the two-parameter variant, and k1 - 1 upward in
  // the many-parameter one.
  for (int j = 0, t = 0; j < k2; ++j) f.colpar.push_back(j == mc ? -1 : many ? k1 - 1 + t++ : 1);
  const int npar = many ? k1 + k2 - 2 : 2;
  std::map<int, double> N, P;  // totals and premating shares of each group
  for (int i = 0; i < k1; ++i) {
    P[f.rowpar[i] - 1000] += p1[i];  // row groups keyed apart from column groups
    for (int j = 0; j < k2; ++j) N[f.rowpar[i] - 1000] += n[i * k2 + j];
  }
  for (int j = 0; j < k2; ++j) {
    P[f.colpar[j]] += p2[j];
    for (int i = 0; i < k1; ++i) N[f.colpar[j]] += n[i * k2 + j];
  }
  f.a.assign(npar, 0.0);
  f.s.assign(npar, 0.0);
  f.q.assign(npar, 0.0);
  for (int i = 0; i < k1; ++i)
    if (f.rowpar[i] >= 0) {
      const int g = f.rowpar[i];
      // Every row of a group writes the same ratio, so repeated writes are harmless. The
      // denominator is the reference row's N/P.
      f.a[g] = (N[g - 1000] / P[g - 1000]) / (N[-1001] / P[-1001]);
      // s and q sum over the group's rows at the reference column mc, which gives n(i, mc) and
      // p1_i * p2_mc.
      f.s[g] += n[i * k2 + mc];
      f.q[g] += p1[i] * p2[mc];
    }
  for (int j = 0; j < k2; ++j)
    if (f.colpar[j] >= 0) {
      const int g = f.colpar[j];
      f.a[g] = (N[g] / P[g]) / (N[-1] / P[-1]);
      f.s[g] += n[fc * k2 + j];
      f.q[g] += p1[fc] * p2[j];
    }
  const double total = Total(n);
  for (int i = 0; i < k1; ++i)
    for (int j = 0; j < k2; ++j) {
      const int gr = f.rowpar[i] - 1000, gc = f.colpar[j];
      // N summed over the row groups, and likewise over the column groups, equals total. So each
      // factor is a share that sums to 1 over its sex, and q sums to 1 over the table.
      const double q = N[gr] / total * p1[i] / P[gr] * N[gc] / total * p2[j] / P[gc];
      f.logL += n[i * k2 + j] * std::log(q);
    }
  return f;
}

// Propensities of the two-sex model with the estimates a.
Vec TwoSexPropensities(const TwoSexFit& f, const Vec& a) {
  // The cells come out row-major, matching cell k = i*k2 + j, and a reference row or column
  // contributes a factor of 1.
  Vec m;
  for (int r : f.rowpar)
    for (int c : f.colpar) m.push_back((r >= 0 ? a[r] : 1.0) * (c >= 0 ? a[c] : 1.0));
  return m;
}

struct TwoSexCase {
  int k1, k2, fc, mc;
  bool many;
};
// References sit at the first, middle and last classes, both variants appear, and there are tables
// with k1 < k2 and with k1 > k2.
const TwoSexCase kTwoSex[] = {
    {2, 2, 1, 1, false}, {2, 3, 0, 0, false}, {2, 3, 0, 0, true}, {3, 3, 0, 2, false},
    {3, 3, 0, 2, true},  {3, 4, 2, 1, false}, {3, 4, 2, 1, true}, {4, 3, 1, 0, true},
};

std::string Name(const TwoSexCase& t) {
  return std::to_string(t.k1) + "x" + std::to_string(t.k2) + " fc " + std::to_string(t.fc) +
         " mc " + std::to_string(t.mc) + (t.many ? " many" : " two");
}

TEST(TwoSexSelSexSelParam, MatchesANaiveProductFit) {
  for (const TwoSexCase& t : kTwoSex)
    for (int shift : {0, 3}) {
      SCOPED_TRACE(Name(t) + " table " + std::to_string(shift));
      const fargs_parammodel c =
          WithClasses(Skewed(t.k1, t.k2, shift), {double(t.fc), double(t.mc)});
      const TwoSexFit want = FitTwoSex(c, t.fc, t.mc, t.many);
      // The naive fit's size of a, 2 or k1 + k2 - 2, is the npar that selects the same variant in
      // the fit under test.
      const FitOut o = Fit(&TwoSexSelSexSelParam<double>, c, (int)want.a.size());
      ExpectClose(o.a, want.a);
      ExpectClose(o.s, want.s);
      ExpectClose(o.q, want.q);
      EXPECT_NEAR(o.logL, want.logL, 1e-9);
    }
}

TEST(TwoSexSelSexSelParam, ThreeByThreeManyParameterLayout) {
  // fc = 0, mc = 2: a_estim = [a1, a2, b0, b1]; a_i = (N_i./p1_i)/(N_0./p1_0),
  // b_j = (N_.j/p2_j)/(N_.2/p2_2) from the marginals of this table.
  const Vec n = {5, 9, 2, 7, 3, 11, 4, 8, 6};
  const Vec p1 = {0.2, 0.3, 0.5}, p2 = {0.4, 0.35, 0.25};
  const fargs_parammodel c = WithClasses(Container(n, p1, p2), {0, 2});
  // Row totals 5+9+2, 7+3+11, 4+8+6 and column totals 5+7+4, 9+3+8, 2+11+6.
  const double r0 = 16, r1 = 21, r2 = 18, c0 = 16, c1 = 20, c2 = 19;
  // Four parameters equal k1 + k2 - 2, the many-parameter variant. The row factors come first,
  // then the column factors.
  const FitOut o = Fit(&TwoSexSelSexSelParam<double>, c, 4);
  ExpectClose(o.a, {(r1 / 0.3) / (r0 / 0.2), (r2 / 0.5) / (r0 / 0.2), (c0 / 0.4) / (c2 / 0.25),
                    (c1 / 0.35) / (c2 / 0.25)});
  ExpectClose(o.s, {11, 6, 5, 9});  // n(1,2), n(2,2), n(0,0), n(0,1)
  ExpectClose(o.q, {0.3 * 0.25, 0.5 * 0.25, 0.2 * 0.4, 0.2 * 0.35});
}

// Multiplying any single estimate by 0.999, 1.001, 0.9 or 1.1 must strictly lower the likelihood.
// Together with the M0 and saturated bounds, this checks that the fit sits at a maximum.
TEST(SexSelModels, FitIsAMaximumBetweenM0AndSaturated) {
  const std::vector<double> factors = {0.999, 1.001, 0.9, 1.1};
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const fargs_parammodel c = WithClasses(Skewed(l.k1, l.k2, 1), l.classes);
    const FitOut o = Fit(l.fit, c, (int)l.groups.size());
    EXPECT_GE(o.logL, M0Closed(c) - 1e-9);
    EXPECT_LE(o.logL, SatClosed(c) + 1e-9);
    for (std::size_t t = 0; t < l.groups.size(); ++t)
      for (double factor : factors) {
        // Cells outside every group stay at 1, the reference propensity. Only parameter t is
        // scaled.
        Vec m(l.k1 * l.k2, 1.0);
        for (std::size_t u = 0; u < l.groups.size(); ++u)
          for (int k : l.groups[u]) m[k] = o.a[u] * (u == t ? factor : 1.0);
        EXPECT_LT(ModelLogLikelihood(c, m), o.logL) << "parameter " << t << " x " << factor;
      }
  }
  for (const TwoSexCase& t : kTwoSex) {
    SCOPED_TRACE(Name(t));
    const fargs_parammodel c = WithClasses(Skewed(t.k1, t.k2, 1), {double(t.fc), double(t.mc)});
    const TwoSexFit shape = FitTwoSex(c, t.fc, t.mc, t.many);
    const FitOut o = Fit(&TwoSexSelSexSelParam<double>, c, (int)shape.a.size());
    // The naive fit supplies only the mapping of rows and columns to parameters. With the fit's
    // own estimates, that mapping must reproduce the fit's logL.
    EXPECT_NEAR(ModelLogLikelihood(c, TwoSexPropensities(shape, o.a)), o.logL, 1e-9);
    EXPECT_GE(o.logL, M0Closed(c) - 1e-9);
    EXPECT_LE(o.logL, SatClosed(c) + 1e-9);
    // The test expects the many-parameter fit to be no worse than the two-parameter fit on the
    // same references.
    if (t.many) {
      EXPECT_GE(o.logL, Fit(&TwoSexSelSexSelParam<double>, c, 2).logL - 1e-9);
    }
    for (std::size_t u = 0; u < o.a.size(); ++u)
      for (double factor : factors) {
        Vec a = o.a;
        a[u] *= factor;
        EXPECT_LT(ModelLogLikelihood(c, TwoSexPropensities(shape, a)), o.logL)
            << "parameter " << u << " x " << factor;
      }
  }
}

// Each odd slot-3 pair must give results bit-for-bit equal to those of its plain class numbers, so
// the fits read the classes only through their truncated integer values.
TEST(SexSelModels, ClassNumbersAreTruncatedAndUnequalPairsSelectManyParameters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const fargs_parammodel base = Skewed(3, 4, 2);
  struct Case {
    const char* name;
    FourOutputFit fit;
    Vec classes, canonical;  // slot 3 as given, and the plain class numbers it stands for
    int npar;
  };
  // Numbers are truncated toward zero, so -0.5 becomes class 0 and 3.99 becomes 3. A pair that is
  // unequal as doubles selects the many-parameter variant even when both values truncate to the
  // same class; a NaN first number compares unequal. The second number is the reference. For
  // two-sex, npar alone chooses the variant, with 5 = 3 + 4 - 2.
  const Case cases[] = {
      {"female equal 1.7", &FemSexSelParam<double>, {1.7, 1.7}, {1, 1}, 1},
      {"female 2.9, 2.2", &FemSexSelParam<double>, {2.9, 2.2}, {3, 2}, 2},
      // equal once truncated, unequal as numbers
      {"female 1.0, 1.9", &FemSexSelParam<double>, {1.0, 1.9}, {3, 1}, 2},
      {"female NaN, 0.5", &FemSexSelParam<double>, {nan, 0.5}, {3, 0}, 2},
      {"male equal 2.5", &MaleSexSelParam<double>, {2.5, 2.5}, {2, 2}, 1},
      {"male NaN, 3.99", &MaleSexSelParam<double>, {nan, 3.99}, {4, 3}, 3},
      {"two-sex 0.9, 2.7", &TwoSexSelSexSelParam<double>, {0.9, 2.7}, {0, 2}, 5},
      {"two-sex -0.5, 1.2", &TwoSexSelSexSelParam<double>, {-0.5, 1.2}, {0, 1}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // EXPECT_EQ is exact, so a and a NaN first class must follow the same arithmetic as their
    // canonical pairs.
    const FitOut got = Fit(k.fit, WithClasses(base, k.classes), k.npar);
    const FitOut want = Fit(k.fit, WithClasses(base, k.canonical), k.npar);
    EXPECT_EQ(got.a, want.a);
    EXPECT_EQ(got.s, want.s);
    EXPECT_EQ(got.q, want.q);
    EXPECT_EQ(got.logL, want.logL);
  }
}

TEST(SexSelModels, FemaleAddsIntoTheSumsHandedOverTheOthersClearThem) {
  const fargs_parammodel c = Skewed(3, 4, 1);
  // Female, rows but 1: the row sums land on top of what the caller left.
  const fargs_parammodel fem = WithClasses(c, {3, 1});
  const FitOut clean = Fit(&FemSexSelParam<double>, fem, 2);
  // The outputs start as s = 5, q = 0.25 and logL = 1e9, not as zeros.
  FitOut dirty{Vec(2, 9.0), Vec(2, 5.0), Vec(2, 0.25), 1e9};
  FemSexSelParam(fem, dirty.a, dirty.logL, dirty.s, dirty.q);
  // The female fit adds its row sums onto whatever s and q already held.
  ExpectClose(dirty.s, {clean.s[0] + 5, clean.s[1] + 5});
  ExpectClose(dirty.q, {clean.q[0] + 0.25, clean.q[1] + 0.25});
  // N_R/P_R of the reference row 1, from the table itself.
  double NR = 0, PR = 0;
  for (int j = 0; j < 4; ++j) {
    NR += c[kCellcounts][4 + j];
    PR += W(c, 4 + j);
  }
  // Each factor is computed from the summed s and q, dirty values included, over the reference
  // row's N/P.
  ExpectClose(dirty.a,
              {(dirty.s[0] / dirty.q[0]) / (NR / PR), (dirty.s[1] / dirty.q[1]) / (NR / PR)});

  struct Case {
    const char* name;
    FourOutputFit fit;
    Vec classes;
    int npar;
  };
  const Case cases[] = {
      {"male one", &MaleSexSelParam<double>, {2, 2}, 1},
      {"male many", &MaleSexSelParam<double>, {4, 0}, 3},
      {"two-sex two", &TwoSexSelSexSelParam<double>, {1, 2}, 2},
      {"two-sex many", &TwoSexSelSexSelParam<double>, {1, 2}, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fargs_parammodel with = WithClasses(c, k.classes);
    const FitOut want = Fit(k.fit, with, k.npar);
    // The male and two-sex fits must return exactly the clean results from the same dirty outputs,
    // so they reset s, q and logL before use.
    FitOut got{Vec(k.npar, 9.0), Vec(k.npar, 5.0), Vec(k.npar, 0.25), 1e9};
    k.fit(with, got.a, got.logL, got.s, got.q);
    EXPECT_EQ(got.a, want.a);
    EXPECT_EQ(got.s, want.s);
    EXPECT_EQ(got.q, want.q);
    EXPECT_EQ(got.logL, want.logL);
  }
}

// With k1 = 3 and k2 = 4, each case breaks one entry condition and must die with that condition's
// text. For example, two-sex with three outputs is neither 2 nor 5 parameters.
TEST(SexSelModelsDeathTest, WrongSizesAndClassesStopWithTheAssertionText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const fargs_parammodel base = Skewed(3, 4, 0);  // k1 = 3, k2 = 4
  auto run = [&base](FourOutputFit fit, Vec classes, int na, int ns, int nq) {
    // The closure holds `base` by reference. That is sound only because every closure runs inside
    // this test, while `base` still exists.
    return [=, &base] {
      Vec a(na, 0.0), s(ns, 0.0), q(nq, 0.0);
      double l = 0;
      fit(WithClasses(base, classes), a, l, s, q);
    };
  };
  const FourOutputFit fem = &FemSexSelParam<double>;
  const FourOutputFit male = &MaleSexSelParam<double>;
  const FourOutputFit two = &TwoSexSelSexSelParam<double>;
  struct Case {
    std::function<void()> run;
    const char* text;
  };
  // Each case sets the class pair and then the sizes of a, s and q. A death case is listed once
  // for each check, so a check that is never reached shows up as a failure.
  const Case cases[] = {
      {run(fem, {1, 1}, 2, 1, 1), "(1)==a_estim.size()"},
      {run(fem, {1, 1}, 1, 2, 1), "1==s_estim.size()"},
      {run(fem, {1, 1}, 1, 1, 0), "1==q_estim.size()"},
      {run(fem, {3, 1}, 3, 3, 3), "(k1-1)==(int)a_estim.size()"},
      {run(fem, {3, 3}, 1, 1, 1), "femclass<k1"},
      {run(fem, {3, 7}, 2, 2, 2), "femclass<k1"},
      {run(male, {0, 0}, 0, 1, 1), "(1)==a_estim.size()"},
      {run(male, {0, 0}, 1, 3, 1), "(1)==s_estim.size()"},
      {run(male, {0, 0}, 1, 1, 2), "(1)==q_estim.size()"},
      {run(male, {4, 0}, 2, 2, 2), "(k2-1)==(int)a_estim.size()"},
      {run(male, {4, 0}, 3, 2, 3), "a_estim.size() == s_estim.size()"},
      {run(male, {4, 0}, 3, 3, 4), "q_estim.size() == s_estim.size()"},
      {run(male, {4, 4}, 1, 1, 1), "maleclass<k2"},
      {run(male, {0, 4}, 3, 3, 3), "maleclass<k2"},
      {run(two, {0, 0}, 1, 1, 1), "numparams>1"},
      {run(two, {0, 0}, 6, 6, 6), "numparams < (k1+k2-1)"},
      {run(two, {0, 0}, 2, 3, 2), "a_estim.size() == s_estim.size()"},
      {run(two, {0, 0}, 2, 2, 1), "q_estim.size() == s_estim.size()"},
      {run(two, {3, 0}, 2, 2, 2), "femclass<k1"},
      {run(two, {0, 4}, 2, 2, 2), "maleclass<k2"},
      // Beyond the driver's own sizes: checks that keep every write in bounds.
      {run(fem, {3, 1}, 2, 1, 2),
       "s_estim.size()==a_estim.size() && q_estim.size()==a_estim.size()"},
      {run(fem, {3, nan}, 2, 2, 2), "femclass>=0"},
      {run(male, {-1, -1}, 1, 1, 1), "maleclass>=0"},
      {run(two, {-2, 0}, 2, 2, 2), "femclass>=0 && maleclass>=0"},
      {run(two, {0, 0}, 3, 3, 3), "numparams==k1+k2-2"},
      {run(fem, {1}, 1, 1, 1),
       "params.size()>kParampositions && params[kParampositions].size()>=2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // EXPECT_DEATH runs each closure in a child process, so a failed assertion ends only that
    // child and the loop goes on to the next case.
    EXPECT_DEATH(k.run(), AssertionText(k.text));
  }
}

}  // namespace
