// Tests of the closed-form model families: mate choice, bias, and female, male
// and two-sex sexual selection, as they are added to the model set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "model_test_util.h"
#include "run_test_util.h"
#include "test_util.h"

namespace {

using kvx_test::Vec;

struct Table {
  int k1, k2;
  Vec n, p1, p2;
  Vec rowRatio, colRatio;  // choose the highest and the reference class of each sex
};

// A run record as the table checks leave it for the model set, with the
// table's class ratios.
DalvexRun Prepared(const Table& t) {
  DalvexRun r = kvx_test::CheckedRun(t.k1, t.k2, t.n, t.p1, t.p2);
  r.rowRatio = t.rowRatio;
  r.colRatio = t.colRatio;
  return r;
}

// The Skewed test table of the model routines' tests, with the given ratios.
Table SkewedTable(int k1, int k2, int shift, const Vec& rowRatio, const Vec& colRatio) {
  const fargs_parammodel c = kvx_test::Skewed(k1, k2, shift);
  return {k1, k2, c[kCellcounts], c[kP1], c[kP2], rowRatio, colRatio};
}

// ModelSetup, ModelM0, the five families in their order, the saturated model.
// Returns what they printed with verbose on.
std::string FitAll(DalvexRun& r) {
  r.verbose = true;
  return kvx_test::StdoutOf([&] {
    EXPECT_TRUE(ModelSetup(r));
    ModelM0(r);
    ChoiceModels(r);
    BiasModels(r);
    FemaleSelectionModels(r);
    MaleSelectionModels(r);
    TwoSexModels(r);
    SaturatedModel(r);
  });
}

// Log-likelihood of propensities m: sum of n ln(w m / sum w m).
double LogLikelihoodOf(const DalvexRun& r, const Vec& m) {
  double W = 0, l = 0;
  for (int k = 0; k < r.K; ++k) W += r.p1[k / r.k2] * r.p2[k % r.k2] * m[k];
  for (int k = 0; k < r.K; ++k)
    l += r.table.matings[k / r.k2][k % r.k2] * std::log(r.p1[k / r.k2] * r.p2[k % r.k2] * m[k] / W);
  return l;
}

// Which estimates a cell's propensity is: none, one (a), or the product a*b.
struct CellOf {
  int a = -1, b = -1;
};

struct Layout {
  std::string name;
  int npar;
  std::function<CellOf(int i, int j)> cell;
};

// The models the five families add to the run's table, each with the
// estimates of its cells, written from the models' definitions.
std::vector<Layout> ExpectedLayouts(const DalvexRun& r) {
  const int k1 = r.k1, k2 = r.k2, H = std::min(k1, k2);
  const int fx = r.maxfemclass, fy = r.reffemclass, mx = r.maxmaleclass, my = r.refmaleclass;
  const auto pos = [](int c, int ref) { return c > ref ? c - 1 : c; };
  const auto S = [](int v) { return std::to_string(v); };
  std::vector<Layout> L;
  L.push_back({"C-1P", 1, [](int i, int j) { return i == j ? CellOf{0} : CellOf{}; }});
  L.push_back({"C-" + S(H) + "P", H, [](int i, int j) { return i == j ? CellOf{i} : CellOf{}; }});
  if (k1 >= 3 && k2 >= 3)
    L.push_back({"C-2P", 2, [H](int i, int j) {
                   if (i == 0 && j == 0) return CellOf{0};
                   if (i == H - 1 && j == H - 1) return CellOf{1};
                   return CellOf{};
                 }});
  L.push_back({"B-2P", 2, [](int i, int j) {
                 if (i == j) return CellOf{0};
                 if (i - j == 1) return CellOf{1};
                 return CellOf{};
               }});
  // c1, b1, c2, b2, ...: (i, i) is estimate 2i and (i, i-1) estimate 2i-1.
  L.push_back({"B-" + S(2 * H - 1) + "P", 2 * H - 1, [H](int i, int j) {
                 if (i < H && i == j) return CellOf{2 * i};
                 if (i < H && i - j == 1) return CellOf{2 * i - 1};
                 return CellOf{};
               }});
  L.push_back({"Sfem-1P", 1, [fx](int i, int) { return i == fx ? CellOf{0} : CellOf{}; }});
  if (k1 >= 3)
    L.push_back({"Sfem-" + S(k1 - 1) + "P", k1 - 1,
                 [=](int i, int) { return i == fy ? CellOf{} : CellOf{pos(i, fy)}; }});
  L.push_back({"Smale-1P", 1, [mx](int, int j) { return j == mx ? CellOf{0} : CellOf{}; }});
  if (k2 >= 3)
    L.push_back({"Smale-" + S(k2 - 1) + "P", k2 - 1,
                 [=](int, int j) { return j == my ? CellOf{} : CellOf{pos(j, my)}; }});
  // Two-sex models: the reference classes of the model set, a's then b's.
  L.push_back({"S2-2P", 2, [fy, my](int i, int j) {
                 if (i == fy && j == my) return CellOf{};
                 if (i == fy) return CellOf{1};
                 if (j == my) return CellOf{0};
                 return CellOf{0, 1};
               }});
  if (k1 + k2 >= 5)
    L.push_back({"S2-" + S(k1 + k2 - 2) + "P", k1 + k2 - 2, [=](int i, int j) {
                   const int a = pos(i, fy), b = k1 - 1 + pos(j, my);
                   if (i == fy && j == my) return CellOf{};
                   if (i == fy) return CellOf{b};
                   if (j == my) return CellOf{a};
                   return CellOf{a, b};
                 }});
  return L;
}

}  // namespace

TEST(ClosedFormFamilies, NumbersNamesDescriptionsSlotAndDoneLinesOf3x3) {
  // Highest female class 1 and reference 0; highest male class 0 and
  // reference 2: Sfem-1P and S2-2P are the two worked examples.
  DalvexRun r = Prepared(SkewedTable(3, 3, 0, {0.8, 1.3, 0.9}, {1.2, 1.0, 0.8}));
  r.models_seppar = false;
  ASSERT_TRUE(ModelSetup(r));
  ModelM0(r);
  r.verbose = true;
  ASSERT_EQ(r.reffemclass, 0);
  ASSERT_EQ(r.refmaleclass, 2);
  r.params[kParampositions] = {7, 7, 7};  // what an earlier model left there

  struct Phase {
    void (*run)(DalvexRun&);
    const char* out;
    Vec slot3;
  };
  const Phase phases[] = {
      {ChoiceModels, "C-1P done\nC-3P done\nC-2P done\n", {7, 7, 7}},
      {BiasModels, "B-2P done\nB-5P done\n", {7, 7, 7}},
      {FemaleSelectionModels, "Female sexual selection models done\n", {3, 0}},
      {MaleSelectionModels, "Male sexual selection done\n", {3, 2}},
      {TwoSexModels, "Two-sex sexual selection done\n", {0, 2}},
  };
  for (const Phase& p : phases) {
    SCOPED_TRACE(p.out);
    EXPECT_EQ(kvx_test::StdoutOf([&] { p.run(r); }), p.out);
    EXPECT_EQ(r.params[kParampositions], p.slot3);
  }
  r.verbose = false;
  SaturatedModel(r);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"M0", "Random mating model: mij = 1 for every i and j\n1\t1\t1\t\n1\t1\t1\t\n1\t1\t1\t\n"},
      {"C-1P",
       "Mate Choice with one parameter: mii = c for every i from 1 to 3\n"
       "c\t1\t1\t\n1\tc\t1\t\n1\t1\tc\t\n"},
      {"C-3P",
       "Mate Choice with 3 parameters: mii = ci for every i from 1 to 3\n"
       "c1\t1\t1\t\n1\tc2\t1\t\n1\t1\tc3\t\n"},
      {"C-2P",
       "Mate Choice with two parameters: m11 = c1, mHH = c2\n"
       "c1\t1\t1\t\n1\t1\t1\t\n1\t1\tc2\t\n"},
      {"B-2P",
       "Mate Choice Bias with two parameters: mii = c, mii+1 = B\n"
       "c\t1\t1\t\nB\tc\t1\t\n1\tB\tc\t\n"},
      {"B-5P",
       "General Mate Choice Bias with 5 parameters: mii = ci, mii+1 = Bj. The list of MLE values "
       "are arranged as c1, b1, c2, b2, c3, b3...cH\n"
       "c1\t1\t1\t\nB1\tc2\t1\t\n1\tB2\tc3\t\n"},
      {"Sfem-1P",
       "Female sexual selection with one parameter: the female marginal propensity mF2 = a, mFj = "
       "1 for every j <> 2 from 1 to 3\n"
       "1\t1\t1\t\na\ta\ta\t\n1\t1\t1\t\n"},
      {"Sfem-2P",
       "Female sexual selection with 2 parameters: the female marginal propensity mF1 = 1, mFi = "
       "ai for every i <> 1 from 1 to 3\n"
       "1\t1\t1\t\na2\ta2\ta2\t\na3\ta3\ta3\t\n"},
      {"Smale-1P",
       "Male sexual selection with one parameter: the male marginal propensity mM1 = b, mMj = 1 "
       "for every j <> 1 from 1 to 3\n"
       "b\t1\t1\t\nb\t1\t1\t\nb\t1\t1\t\n"},
      {"Smale-2P",
       "Male sexual selection with 2 parameters: the male marginal propensity mM3 = 1, mMj = bj "
       "for every j <> 3 from 1 to 3\n"
       "b1\tb2\t1\t\nb1\tb2\t1\t\nb1\tb2\t1\t\n"},
      {"S2-2P",
       "Female and male sexual selection with two parameters: m13 = 1, mij = ab for i<> 1, j <>3, "
       "mij = a  for i<> 1, j =3, mij = b  for i= 1, j <> 3\n"
       "b\tb\t1\t\nab\tab\ta\t\nab\tab\ta\t\n"},
      {"S2-4P",
       "Female and male sexual selection with 4 parameters: m13 = 1, mij = aibj for i<> 1, j <>3, "
       "mij = ai  for i<> 1, j =3, mij = bj  for i= 1, j <> 3. The MLEs correspond to the a "
       "parameters followed by the b parameters.\n"
       "b1\tb2\t1\t\na2b1\ta2b2\ta2\t\na3b1\ta3b2\ta3\t\n"},
  };
  const ModelSet& ms = r.modelset;
  ASSERT_EQ(ms.modelnames.size(), expected.size() + 1);
  for (std::size_t m = 0; m < expected.size(); ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(ms.modelnames[m], expected[m].first);
    EXPECT_EQ(ms.modeldescription[m], expected[m].second);
  }
  EXPECT_EQ(ms.modelnames.back(), "Msat-8P");
  EXPECT_EQ(ms.totnummodels, 13);
  EXPECT_EQ(ms.propensities.size(), 13u);
  EXPECT_EQ(ms.variances.size(), 13u);
  EXPECT_EQ(ms.param_estim.size(), 13u);
  EXPECT_EQ(ms.likelihoods.size(), 13u);
  EXPECT_EQ(ms.mask.size(), 13u);
}

TEST(ClosedFormFamilies, TwoByTwoTable) {
  // The worked example of the model routines: n = (30, 10; 20, 40), p = 1/2.
  DalvexRun r = Prepared({2, 2, {30, 10, 20, 40}, {0.5, 0.5}, {0.5, 0.5}, {1, 1}, {1, 1}});
  const std::string out = FitAll(r);
  EXPECT_EQ(out,
            "\nM0 done\nC-1P done\nC-2P done\nB-2P done\nB-3P done\n"
            "Female sexual selection models done\nMale sexual selection done\nMsat-3P done\n");
  const ModelSet& ms = r.modelset;
  EXPECT_EQ(ms.modelnames, (std::vector<std::string>{"M0", "C-1P", "C-2P", "B-2P", "B-3P",
                                                     "Sfem-1P", "Smale-1P", "S2-2P", "Msat-3P"}));
  // "C-2P" is the H-parameter model here: one parameter per homotype cell.
  EXPECT_EQ(ms.modeldescription[2],
            "Mate Choice with 2 parameters: mii = ci for every i from 1 to 2\nc1\t1\t\n1\tc2\t\n");
  kvx_test::ExpectClose(ms.param_estim[2],
                        {2.0, 8.0 / 3});  // IsolMultiParam: 30/.25 and 40/.25 over 30/.5
  EXPECT_EQ(ms.modeldescription[4],
            "General Mate Choice Bias with 3 parameters: mii = ci, mii+1 = Bj. The list of MLE "
            "values are arranged as c1, b1, c2, b2, c3, b3...cH\nc1\t1\t\nB1\tc2\t\n");
  kvx_test::ExpectClose(ms.param_estim[4], {3.0, 2.0, 4.0});  // each cell's n/.25 over 10/.25
}

TEST(ClosedFormFamilies, CellsCarryTheirEstimatesFlagsAndVariances) {
  struct Case {
    const char* what;
    Table table;
  };
  const Case cases[] = {
      {"2x2", SkewedTable(2, 2, 1, {1.2, 0.9}, {0.7, 1.1})},
      {"3x2", SkewedTable(3, 2, 2, {0.9, 1.4, 1.0}, {1.1, 0.8})},
      {"3x3", SkewedTable(3, 3, 0, {1.3, 0.8, 0.9}, {0.9, 1.2, 0.7})},
      {"4x3", SkewedTable(4, 3, 3, {1.0, 0.6, 1.5, 0.8}, {0.8, 0.9, 1.3})},
      {"3x5", SkewedTable(3, 5, 1, {0.9, 1.0, 1.2}, {1.1, 0.5, 1.4, 0.9, 1.0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DalvexRun r = Prepared(c.table);
    FitAll(r);
    const fargs_parammodel box = kvx_test::Container(c.table.n, c.table.p1, c.table.p2);
    const double N = r.totmatings, N3 = N * N * N;
    const std::vector<Layout> layouts = ExpectedLayouts(r);
    const ModelSet& ms = r.modelset;
    ASSERT_EQ(ms.modelnames.size(), layouts.size() + 2);  // with M0 and the saturated model
    for (std::size_t m = 0; m < layouts.size(); ++m) {
      const Layout& L = layouts[m];
      const int number = static_cast<int>(m) + 1;
      SCOPED_TRACE(L.name);
      ASSERT_EQ(ms.modelnames[number], L.name);
      const Vec& est = ms.param_estim[number];
      ASSERT_EQ(static_cast<int>(est.size()), L.npar);
      // Sums over the cells that carry one estimate alone.
      Vec s(L.npar, 0.0), q(L.npar, 0.0);
      kvx_test::Groups groups(L.npar);
      bool products = false;
      for (int k = 0; k < r.K; ++k) {
        const CellOf cell = L.cell(k / r.k2, k % r.k2);
        products = products || cell.b >= 0;
        if (cell.a < 0 || cell.b >= 0) continue;
        s[cell.a] += c.table.n[k];
        q[cell.a] += kvx_test::W(box, k);
        groups[cell.a].push_back(k);
      }
      for (int k = 0; k < r.K; ++k) {
        SCOPED_TRACE(k);
        const CellOf cell = L.cell(k / r.k2, k % r.k2);
        EXPECT_EQ(ms.mask[number][k], cell.a >= 0);
        if (cell.a < 0) {
          EXPECT_EQ(ms.propensities[number][k], 1.0);
          EXPECT_EQ(ms.variances[number][k], 0.0);
        } else if (cell.b < 0) {
          EXPECT_EQ(ms.propensities[number][k], est[cell.a]);
          const double v = s[cell.a] * (N - s[cell.a]) / (N3 * q[cell.a] * q[cell.a]);
          EXPECT_NEAR(ms.variances[number][k], v, 1e-12 * v);
        } else {
          EXPECT_DOUBLE_EQ(ms.propensities[number][k], est[cell.a] * est[cell.b]);
          EXPECT_GT(ms.variances[number][k], 0.0);  // its formula: TwoSexProductVariances
        }
      }
      // The stored log-likelihood is that of the stored propensities.
      const double l = LogLikelihoodOf(r, ms.propensities[number].Dense());
      EXPECT_NEAR(ms.likelihoods[number], l, 1e-12 * std::fabs(l));
      // The models without product cells give each parameter the ratio-of-sums
      // estimate of its cells (naive twin of the routines' tests).
      if (!products) kvx_test::ExpectClose(est, kvx_test::FitGroups(box, groups).a, 1e-12);
    }
  }
}

TEST(ClosedFormFamilies, FourByThreeBiasCells) {
  DalvexRun r = Prepared(SkewedTable(4, 3, 0, {1, 1, 1, 1}, {1, 1, 1}));
  FitAll(r);
  const ModelSet& ms = r.modelset;
  ASSERT_EQ(ms.modelnames[4], "B-2P");
  ASSERT_EQ(ms.modelnames[5], "B-5P");
  // Cells of a 4 x 3 table: (1, 0) = 3, (2, 1) = 7, (3, 2) = 11.
  const std::vector<bool> b2{true,  false, false, true,  true,  false,
                             false, true,  true,  false, false, true};
  const std::vector<bool> b5{true,  false, false, true,  true,  false,
                             false, true,  true,  false, false, false};
  EXPECT_EQ(ms.mask[4].Dense(), b2);
  EXPECT_EQ(ms.propensities[4][3], ms.param_estim[4][1]);
  EXPECT_EQ(ms.propensities[4][11], ms.param_estim[4][1]);
  EXPECT_EQ(ms.mask[5].Dense(), b5);
  EXPECT_EQ(ms.propensities[5][11], 1.0);
  EXPECT_EQ(ms.variances[5][11], 0.0);
  // Three pattern lines: (3, 2) is a bias cell of B-2P that the pattern does not show.
  EXPECT_EQ(ms.modeldescription[4],
            "Mate Choice Bias with two parameters: mii = c, mii+1 = B\n"
            "c\t1\t1\t\nB\tc\t1\t\n1\tB\tc\t\n");
}

TEST(ClosedFormFamilies, ThreeByTwoTableAndClassesBeyondThePattern) {
  struct Case {
    Vec rowRatio;
    std::string sfem1, sfem2;
    int sfem1row;
  };
  const Case cases[] = {
      // Highest female class 2 (beyond the 2 pattern lines), reference class 0.
      {{0.9, 1.0, 1.4},
       "Female sexual selection with one parameter: the female marginal propensity mF3 = a, "
       "mFj = 1 for every j <> 3 from 1 to 3\n1\t1\t\n1\t1\t\n",
       "Female sexual selection with 2 parameters: the female marginal propensity mF1 = 1, "
       "mFi = ai for every i <> 1 from 1 to 3\n1\t1\t\na2\ta2\t\n",
       2},
      // Highest class 0, reference class 2 beyond the pattern: both lines carry a's.
      {{1.4, 1.0, 0.9},
       "Female sexual selection with one parameter: the female marginal propensity mF1 = a, "
       "mFj = 1 for every j <> 1 from 1 to 3\na\ta\t\n1\t1\t\n",
       "Female sexual selection with 2 parameters: the female marginal propensity mF3 = 1, "
       "mFi = ai for every i <> 3 from 1 to 3\na1\ta1\t\na2\ta2\t\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sfem1row);
    DalvexRun r = Prepared(SkewedTable(3, 2, 0, c.rowRatio, {1.0, 1.1}));
    const std::string out = FitAll(r);
    const ModelSet& ms = r.modelset;
    // Sfem-2P is fitted (3 female classes), no second male model (2 male classes).
    EXPECT_EQ(ms.modelnames,
              (std::vector<std::string>{"M0", "C-1P", "C-2P", "B-2P", "B-3P", "Sfem-1P", "Sfem-2P",
                                        "Smale-1P", "S2-2P", "S2-3P", "Msat-5P"}));
    EXPECT_NE(out.find("Two-sex sexual selection done\n"), std::string::npos);
    for (std::size_t m = 0; m + 1 < ms.modelnames.size(); ++m) {
      const std::string d = ms.modeldescription[m].text();
      EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 3) << ms.modelnames[m];  // sentence + 2 lines
    }
    EXPECT_EQ(ms.modeldescription[5], c.sfem1);
    EXPECT_EQ(ms.modeldescription[6], c.sfem2);
    // The row of the parameter carries it, shown in the pattern or not.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(ms.mask[5][k], k / 2 == c.sfem1row) << k;
  }
}

TEST(ClosedFormFamilies, RandomMatingGivesOnesAndTheRandomMatingLikelihood) {
  for (int k1 : {3, 4}) {
    SCOPED_TRACE(k1);
    const fargs_parammodel c = kvx_test::RandomMating(
        k1 == 3 ? Vec{0.2, 0.3, 0.5} : Vec{0.1, 0.2, 0.3, 0.4}, {0.25, 0.35, 0.4});
    DalvexRun r = Prepared({k1, 3, c[kCellcounts], c[kP1], c[kP2], Vec(k1, 1.0), {1.1, 0.9, 1.0}});
    FitAll(r);
    const ModelSet& ms = r.modelset;
    const double l0 = kvx_test::M0Closed(c);
    ASSERT_EQ(ms.modelnames.size(), 13u);
    for (std::size_t m = 1; m + 1 < ms.modelnames.size(); ++m) {
      SCOPED_TRACE(ms.modelnames[m]);
      for (double a : ms.param_estim[m]) EXPECT_NEAR(a, 1.0, 1e-12);
      EXPECT_NEAR(ms.likelihoods[m], l0, 1e-12 * std::fabs(l0));
    }
    EXPECT_EQ(r.bestModel.bestindex, 0);
  }
}

TEST(ClosedFormFamilies, TwoSexProductVariancesInLargeSamples) {
  // 200,000 matings; reference row 1 (lowest rowRatio) and column 2.
  const Table t{4,
                3,
                {20000, 15000, 5000, 25000, 10000, 8000, 30000, 22000, 12000, 18000, 24000, 11000},
                {0.1, 0.2, 0.3, 0.4},
                {0.5, 0.3, 0.2},
                {1.2, 0.7, 1.0, 1.1},
                {1.3, 1.1, 0.6}};
  DalvexRun r = Prepared(t);
  FitAll(r);
  const ModelSet& ms = r.modelset;
  ASSERT_EQ(ms.modelnames[10], "S2-2P");
  ASSERT_EQ(ms.modelnames[11], "S2-5P");
  const int fc = 1, mc = 2;
  const long double N = 200000, N3 = N * N * N;
  // S2-2P: S' = the matings of row fc and column mc, D = N - S', Q' = the
  // premating share of the other cells, (1 - p1_fc)(1 - p2_mc).
  long double Sp = 0;
  for (int k = 0; k < 12; ++k)
    if (k / 3 == fc || k % 3 == mc) Sp += t.n[k];
  const long double SD = Sp * (N - Sp);
  ASSERT_GT(SD, 2147483647.0L);  // the product would overflow 32-bit integers
  const long double Qp = (1.0L - t.p1[fc]) * (1.0L - t.p2[mc]);
  const double common = static_cast<double>(SD / (N3 * Qp * Qp));
  std::vector<double> many;
  for (int k = 0; k < 12; ++k) {
    const int i = k / 3, j = k % 3;
    if (i == fc || j == mc) continue;
    SCOPED_TRACE(k);
    const double v2 = ms.variances[10][k];
    EXPECT_TRUE(std::isfinite(v2));
    EXPECT_NEAR(v2, common, 1e-12 * common);
    EXPECT_EQ(v2, ms.variances[10][0]);  // one variance for every product cell
    // S2-5P: each cell its own n'(N - n') / (N^3 w^2).
    const long double n = t.n[k], w = static_cast<long double>(t.p1[i]) * t.p2[j];
    const double own = static_cast<double>(n * (N - n) / (N3 * w * w));
    EXPECT_GT(own, 0.0);
    EXPECT_TRUE(std::isfinite(ms.variances[11][k]));
    EXPECT_NEAR(ms.variances[11][k], own, 1e-12 * own);
    many.push_back(ms.variances[11][k]);
  }
  ASSERT_EQ(many.size(), 6u);
  for (std::size_t a = 0; a < many.size(); ++a)
    for (std::size_t b = a + 1; b < many.size(); ++b) EXPECT_NE(many[a], many[b]) << a << " " << b;
}

TEST(ClosedFormFamilies, BestModelTakesTheWinnersNumberAndParameterCount) {
  // Exact data of a known model on a 3 x 3 table (N = 10000): the best is the
  // first model that holds it, with its own parameter count; models fitted
  // later reach the same log-likelihood at most, which does not exceed the
  // whole number bestlogL. Female classes: highest 1, reference 0; male
  // classes: highest 0, reference 2.
  using M = std::function<double(int i, int j)>;
  struct Case {
    const char* name;
    int index, npar;
    M m;
  };
  const Vec diag{2.0, 0.5, 3.0};
  const Case cases[] = {
      {"C-1P", 1, 1, [](int i, int j) { return i == j ? 2.0 : 1.0; }},
      {"C-3P", 2, 3, [&](int i, int j) { return i == j ? diag[i] : 1.0; }},
      {"B-2P", 4, 2, [](int i, int j) { return i == j       ? 2.0
                                               : i - j == 1 ? 0.4
                                                            : 1.0; }},
      {"B-5P", 5, 5, [&](int i, int j) { return i == j       ? diag[i]
                                                : i - j == 1 ? 0.4 * i
                                                             : 1.0; }},
      {"Sfem-1P", 6, 1, [](int i, int) { return i == 1 ? 2.5 : 1.0; }},
      {"Sfem-2P", 7, 2, [](int i, int) { return i == 1   ? 2.5
                                                : i == 2 ? 0.5
                                                         : 1.0; }},
      {"Smale-1P", 8, 1, [](int, int j) { return j == 0 ? 2.0 : 1.0; }},
      {"Smale-2P", 9, 2, [](int, int j) { return j == 0   ? 2.0
                                                 : j == 1 ? 0.5
                                                          : 1.0; }},
      {"S2-2P", 10, 2, [](int i, int j) { return (i == 0 ? 1.0 : 1.8) * (j == 2 ? 1.0 : 0.6); }},
      {"S2-4P", 11, 4,
       [](int i, int j) {
         const double a[] = {1.0, 1.8, 0.7}, b[] = {0.6, 1.5, 1.0};
         return a[i] * b[j];
       }},
  };
  const Vec p1{0.2, 0.3, 0.5}, p2{0.4, 0.35, 0.25};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vec n(9);
    double W = 0;
    for (int k = 0; k < 9; ++k) W += p1[k / 3] * p2[k % 3] * c.m(k / 3, k % 3);
    for (int k = 0; k < 9; ++k) n[k] = 10000 * p1[k / 3] * p2[k % 3] * c.m(k / 3, k % 3) / W;
    DalvexRun r = Prepared({3, 3, n, p1, p2, {0.8, 1.3, 0.9}, {1.2, 1.0, 0.8}});
    FitAll(r);
    EXPECT_EQ(r.bestModel.bestindex, c.index);
    EXPECT_EQ(r.modelset.modelnames[r.bestModel.bestindex], c.name);
    EXPECT_EQ(r.bestModel.bestnumparams, c.npar);
    EXPECT_EQ(r.bestModel.bestlogL, static_cast<int>(r.modelset.likelihoods[c.index]));
  }
}

// Each family phase checks its own switch: with a switch off, dalvex_main's
// call of the phase adds none of its models and leaves the others as they are.
TEST(ClosedFormFamilies, EachFamilyRunsOnlyUnderItsSwitch) {
  struct Case {
    const char* name;
    bool DalvexRun::*off;
    std::vector<std::string> absent;  // prefixes of the names that must not appear
  };
  const Case cases[] = {
      {"choice", &DalvexRun::models_choice, {"C-"}},
      {"bias", &DalvexRun::models_bias, {"B-"}},
      {"female selection", &DalvexRun::models_femcompet, {"Sfem-", "S2-"}},
      {"male selection", &DalvexRun::models_malecompet, {"Smale-", "S2-"}},
  };
  const Table t = SkewedTable(3, 3, 1, {1, 2, 3}, {3, 1, 2});
  DalvexRun all = Prepared(t);
  FitAll(all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DalvexRun r = Prepared(t);
    r.*c.off = false;
    FitAll(r);
    std::vector<std::string> expected;
    for (const std::string& name : all.modelset.modelnames) {
      bool dropped = false;
      for (const std::string& prefix : c.absent) dropped = dropped || name.rfind(prefix, 0) == 0;
      if (!dropped) expected.push_back(name);
    }
    EXPECT_LT(expected.size(), all.modelset.modelnames.size());
    EXPECT_EQ(r.modelset.modelnames, expected);
  }
}
