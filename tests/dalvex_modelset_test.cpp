// Tests of the model-set set-up and of the common steps of adding a model.
#include "dalvex_modelset.h"

#include <gtest/gtest.h>

#include <cmath>

#include "run_test_util.h"
#include "test_util.h"
#include "text.h"

using kvx_test::CheckedRun;
using kvx_test::StdoutOf;

namespace {

FittedModel Model(const DalvexRun& r, const std::string& name, double logL, int npar) {
  FittedModel m;
  m.name = name;
  m.description = name + " description\n";
  m.estimates = {1.0};
  m.logL = logL;
  m.propensities.assign(r.K, 1.0);
  m.variances.assign(r.K, 0.0);
  m.mask.assign(r.K, false);
  m.npar = npar;
  return m;
}

}  // namespace

TEST(PropensityPattern, RowsOfTabbedLabels) {
  EXPECT_EQ(PropensityPattern(2, 2, [](int, int) { return std::string(); }), "1\t1\t\n1\t1\t\n");
  EXPECT_EQ(PropensityPattern(
                2, 3, [](int i, int j) { return i == j ? "c" + NtoS(i + 1) : std::string(); }),
            "c1\t1\t1\t\n1\tc2\t1\t\n");
}

// The pattern is written in place into room made ahead; labels longer than
// the room made for a cell, on every cell or a few, and a text already in the
// string, give what a plain concatenation gives.
TEST(AppendPattern, LabelsOfAnyLengthAfterTheTextThereIs) {
  struct Case {
    const char* name;
    int rows, k2;
    int every;        // every `every`-th cell carries a label
    std::size_t len;  // of the label's repeated part
  };
  const Case cases[] = {
      {"no labels", 3, 4, 0, 0},
      {"every cell c<k>", 5, 5, 1, 1},
      {"one long label", 2, 3, 5, 60},
      {"long labels everywhere", 20, 30, 1, 25},
      {"a few, of 6 characters", 40, 40, 97, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto label = [&](int i, int j) {
      const int k = i * c.k2 + j;
      if (c.every == 0 || k % c.every != 0) return std::string();
      return std::string(c.len, 'x') + NtoS(k);
    };
    std::string want = "sentence\n";
    for (int i = 0; i < c.rows; ++i) {
      for (int j = 0; j < c.k2; ++j) {
        const std::string l = label(i, j);
        want += (l.empty() ? "1" : l) + "\t";
      }
      want += "\n";
    }
    std::string out = "sentence\n";
    AppendPattern(out, c.rows, c.k2, label);
    EXPECT_EQ(out, want);
    // A label that walks a list of cells alongside: called once per cell, in
    // row-major order.
    int calls = 0;
    out = "sentence\n";
    AppendPattern(out, c.rows, c.k2, [&](int i, int j) {
      EXPECT_EQ(i * c.k2 + j, calls++);
      return label(i, j);
    });
    EXPECT_EQ(out, want);
    EXPECT_EQ(calls, c.rows * c.k2);
  }
}

TEST(ParamVariance, IsTheBinomialVarianceOfTheRatio) {
  DalvexRun r;
  r.totmatings = 100;
  r.N3 = 1e6;
  // s (N - s) / (N^3 q^2) with s = 30, q = 0.25: 30 * 70 / (1e6 * 0.0625).
  EXPECT_DOUBLE_EQ(ParamVariance(r, 30, 0.25), 2100.0 / 62500.0);
}

TEST(ModelSetup, TablesWithoutPrematingCountsFitNoModels) {
  for (int format : {1, 3}) {
    DalvexRun r = CheckedRun(2, 2, {1, 2, 3, 4});
    r.format = format;
    EXPECT_FALSE(ModelSetup(r));
    EXPECT_EQ(r.modelset.totnummodels, 0);
    EXPECT_EQ(r.bestModel.bestindex, 0);
  }
  for (int format : {0, 2, 15}) {
    DalvexRun r = CheckedRun(2, 2, {1, 2, 3, 4});
    r.format = format;
    EXPECT_TRUE(ModelSetup(r));
  }
}

TEST(ModelSetup, ContainerTotalsAndCellExtremes) {
  // 3 x 3, row-major: homotype cells 0, 4, 8; the largest homotype is cell 4
  // (first of the ties 12, 12), the largest heterotype cell 7 (9), the
  // smallest heterotype cell 2 (first of the ties 1, 1).
  DalvexRun r = CheckedRun(3, 3, {5, 3, 1, 2, 12, 1, 4, 9, 12});
  ASSERT_TRUE(ModelSetup(r));
  EXPECT_EQ(r.params.size(), 9u);
  EXPECT_EQ(r.params[kCellcounts], (std::vector<double>{5, 3, 1, 2, 12, 1, 4, 9, 12}));
  EXPECT_EQ(r.cellExtremes.maxhomocell, 4);
  EXPECT_EQ(r.cellExtremes.maxheterocell, 7);
  EXPECT_EQ(r.cellExtremes.minheterocell, 2);
  EXPECT_EQ(r.H, 3);
  EXPECT_DOUBLE_EQ(r.ftol, 2.220446049250313e-16);
  EXPECT_DOUBLE_EQ(r.totmatings, 49);
  EXPECT_DOUBLE_EQ(r.N3, 49.0 * 49.0 * 49.0);
}

TEST(ModelSetup, FilledEmptyCellsAsExtremes) {
  // Every homotype cell empty (filled with 1e-06): the last one is the largest
  // homotype cell; the first empty heterotype cell is the smallest.
  DalvexRun r = CheckedRun(2, 2, {1e-06, 1e-06, 7, 1e-06});
  ASSERT_TRUE(ModelSetup(r));
  EXPECT_EQ(r.cellExtremes.maxhomocell, 3);
  EXPECT_EQ(r.cellExtremes.minheterocell, 1);
  EXPECT_EQ(r.cellExtremes.maxheterocell, 2);
}

TEST(ModelSetup, PtiCellsFromThePtiValuesOrTheCounts) {
  DalvexRun r = CheckedRun(2, 3, {4, 9, 4, 7, 9, 1});
  r.onedPTI = {0.5, 2.0, 0.25, 2.0, 1.0, 0.25};
  ASSERT_TRUE(ModelSetup(r));
  EXPECT_EQ(r.maxPTIcell, 1);  // first of the two largest
  EXPECT_EQ(r.minPTIcell, 2);  // first of the two smallest
  r = CheckedRun(2, 3, {4, 9, 4, 7, 9, 1});
  r.pti_parameterized = false;
  ASSERT_TRUE(ModelSetup(r));
  EXPECT_EQ(r.onedPTI, r.params[kCellcounts]);
  EXPECT_EQ(r.maxPTIcell, 1);
  EXPECT_EQ(r.minPTIcell, 5);
}

TEST(ModelSetup, HighestAndReferenceClasses) {
  struct Case {
    std::vector<double> ratio;
    int maxclass, refclass;
  };
  const double z = 1e-06;
  const Case cases[] = {
      {{0.5, 1.5}, 1, 0},       // two classes of different ratio
      {{1.0, 1.0}, 0, 0},       // equal ratios, lowest class usable
      {{0.8, 1.4, 0.9}, 1, 0},  // lowest class usable: it is the reference
      {{z, 1.4, 0.9}, 1, 2},    // lowest empty: walk 0 -> 1 (highest) -> 2
      {{z, 0.9, 1.4}, 2, 1},    // lowest empty: walk 0 -> 1
      {{1.4, z, 0.9}, 0, 2},    // lowest empty: walk 1 -> 2
      {{0.9, z, 1.4}, 2, 0},    // walk 1 -> 2 (highest, last) -> down to 1, 0
      {{1.4, 0.9, z}, 0, 1},    // lowest is the last class: walk down to 1
      {{0.9, 1.4, z}, 1, 0},    // down to 1 (highest), then to 0
      {{z, 1.0}, 1, 0},         // two classes: the walk always ends at class 0
      {{z, z}, 0, 1},           // two equal ratios: the walk ends at class 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ratio));
    const int k = static_cast<int>(c.ratio.size());
    DalvexRun r = CheckedRun(k, 2, std::vector<double>(2 * k, 5.0));
    r.rowRatio = c.ratio;
    ASSERT_TRUE(ModelSetup(r));
    EXPECT_EQ(r.maxfemclass, c.maxclass);
    EXPECT_EQ(r.reffemclass, c.refclass);
    // The same rule on the male side.
    DalvexRun m = CheckedRun(2, k, std::vector<double>(2 * k, 5.0));
    m.colRatio = c.ratio;
    ASSERT_TRUE(ModelSetup(m));
    EXPECT_EQ(m.maxmaleclass, c.maxclass);
    EXPECT_EQ(m.refmaleclass, c.refclass);
  }
}

TEST(ModelSetup, ReplacementThresholdIsZerosTimesTheClassCount) {
  // With 3 female classes the lowest class is replaced when its ratio is at
  // most 3 * zeros, and kept just above.
  for (double ratio : {2.9e-06, 3.1e-06}) {
    DalvexRun r = CheckedRun(3, 2, std::vector<double>(6, 5.0));
    r.rowRatio = {ratio, 1.4, 0.9};
    ASSERT_TRUE(ModelSetup(r));
    EXPECT_EQ(r.reffemclass, ratio < 3e-06 ? 2 : 0) << ratio;
  }
}

TEST(AddModel, BestModelComparesWithTheTruncatedLogLikelihood) {
  DalvexRun r = CheckedRun(2, 2, {10, 20, 30, 40});
  ASSERT_TRUE(ModelSetup(r));
  // As ModelM0 leaves it for a log-likelihood of -100.4.
  AddModel(r, Model(r, "M0", -100.4, 0));
  r.bestModel = BestModel{0, 0, -100};
  EXPECT_EQ(AddModel(r, Model(r, "A", -100.2, 1)), 1);
  EXPECT_EQ(r.bestModel.bestindex, 0);
  EXPECT_EQ(AddModel(r, Model(r, "B", -99.9, 2)), 2);
  EXPECT_EQ(r.bestModel.bestindex, 2);
  EXPECT_EQ(r.bestModel.bestlogL, -99);
  EXPECT_EQ(r.bestModel.bestnumparams, 2);
  AddModel(r, Model(r, "NaN", std::nan(""), 3));
  AddModel(r, Model(r, "Equal", -99.9, 4));  // -99.9 > -99 is false: the earlier stays
  EXPECT_EQ(r.bestModel.bestindex, 2);
  EXPECT_EQ(r.modelset.modelnames, (std::vector<std::string>{"M0", "A", "B", "NaN", "Equal"}));
  EXPECT_EQ(r.modelset.likelihoods.size(), 5u);
  EXPECT_EQ(r.modelset.propensities.size(), 5u);
}

TEST(AddClosedFormModel, ParameterCellsTakeTheirEstimateFlagAndVariance) {
  DalvexRun r = CheckedRun(2, 2, {30, 10, 20, 40});
  ASSERT_TRUE(ModelSetup(r));
  r.params[kP1] = {0.5, 0.5};
  r.params[kP2] = {0.5, 0.5};
  // A stand-in routine with known outputs: two parameters.
  auto routine = [](const fargs_parammodel&, std::vector<double>& a, double& logL,
                    std::vector<double>& s, std::vector<double>& q) {
    ASSERT_EQ(a.size(), 2u);
    a = {3.0, 2.0};
    s = {70.0, 20.0};
    q = {0.5, 0.25};
    logL = -128.7;
  };
  const int number = AddClosedFormModel(r, "B-2P", "desc\n", 2, routine, {0, -1, 1, 0});
  EXPECT_EQ(number, 0);
  const ModelSet& ms = r.modelset;
  EXPECT_EQ(ms.propensities[0], (std::vector<double>{3.0, 1.0, 2.0, 3.0}));
  EXPECT_EQ(ms.mask[0].Dense(), (std::vector<bool>{true, false, true, true}));
  const double N = 100, N3 = N * N * N;
  EXPECT_DOUBLE_EQ(ms.variances[0][0], 70 * 30 / (N3 * 0.25));
  EXPECT_DOUBLE_EQ(ms.variances[0][2], 20 * 80 / (N3 * 0.0625));
  EXPECT_EQ(ms.variances[0][1], 0.0);
  EXPECT_EQ(ms.param_estim[0], (std::vector<double>{3.0, 2.0}));
  EXPECT_DOUBLE_EQ(ms.likelihoods[0], -128.7);
}

TEST(ModelCountCheck, WarnsWhenModelsReachTheSampleSize) {
  kvx_test::TempCwd cwd;
  DalvexRun r;
  r.totmatings = 21;
  r.modelset.totnummodels = 19;
  EXPECT_EQ(StdoutOf([&] { ModelCountCheck(r); }), "");
  r.modelset.totnummodels = 20;
  const std::string message =
      "Too many models!. Sample size 21 <= than the number of models +1 21\n";
  EXPECT_EQ(StdoutOf([&] { ModelCountCheck(r); }), message + "\n");
  EXPECT_EQ(kvx_test::ReadFile("Dalvex_WARNING.log"), message + "\n");
}

TEST(ModelSetCheckDeathTest, ListsOfUnequalLengthStopTheProcess) {
  DalvexRun r = CheckedRun(2, 2, {10, 20, 30, 40});
  ASSERT_TRUE(ModelSetup(r));
  AddModel(r, Model(r, "M0", -10, 0));
  r.modelset.totnummodels = 1;
  ModelSetCheck(r);  // consistent: passes and releases the container
  EXPECT_TRUE(r.params.empty());
  r.modelset.variances.clear();
  EXPECT_DEATH(ModelSetCheck(r),
               "assertion failed: ms.propensities.size\\(\\) == ms.variances.size\\(\\)");
}

namespace {

// The 2 x 2 worked example: n = (30, 10; 20, 40), equal premating counts.
DalvexRun WorkedExample() { return CheckedRun(2, 2, {30, 10, 20, 40}, {0.5, 0.5}, {0.5, 0.5}); }

}  // namespace

TEST(ModelM0, RandomMatingIsModelZeroAndTheFirstBest) {
  DalvexRun r = WorkedExample();
  r.verbose = true;
  ASSERT_TRUE(ModelSetup(r));
  EXPECT_EQ(StdoutOf([&] { ModelM0(r); }), "\nM0 done\n");
  const ModelSet& ms = r.modelset;
  ASSERT_EQ(ms.modelnames.size(), 1u);
  EXPECT_EQ(ms.modelnames[0], "M0");
  EXPECT_EQ(ms.modeldescription[0],
            "Random mating model: mij = 1 for every i and j\n1\t1\t\n1\t1\t\n");
  EXPECT_NEAR(ms.likelihoods[0], 100 * std::log(0.25), 1e-9);  // every q = 1/4
  EXPECT_EQ(ms.param_estim[0], std::vector<double>{1.0});
  EXPECT_EQ(ms.propensities[0], std::vector<double>(4, 1.0));
  EXPECT_EQ(ms.variances[0], std::vector<double>(4, 0.0));
  EXPECT_EQ(ms.mask[0].Dense(), std::vector<bool>(4, false));
  EXPECT_EQ(r.bestModel.bestindex, 0);
  EXPECT_EQ(r.bestModel.bestnumparams, 0);
  EXPECT_EQ(r.bestModel.bestlogL, -138);  // -138.63 truncated toward zero
  EXPECT_EQ(r.params[kP1], r.p1);
}

TEST(ModelM0, PatternHasOneRowPerHomotypeCell) {
  DalvexRun r = CheckedRun(3, 2, {5, 5, 5, 5, 5, 5}, {0.3, 0.3, 0.4}, {0.5, 0.5});
  ASSERT_TRUE(ModelSetup(r));
  ModelM0(r);
  EXPECT_EQ(r.modelset.modeldescription[0],
            "Random mating model: mij = 1 for every i and j\n1\t1\t\n1\t1\t\n");
}

TEST(SaturatedModel, LastModelWithKMinusOneParametersAndNeverTheBest) {
  DalvexRun r = WorkedExample();
  r.verbose = true;
  ASSERT_TRUE(ModelSetup(r));
  ModelM0(r);
  EXPECT_EQ(StdoutOf([&] { SaturatedModel(r); }), "Msat-3P done\n");
  const ModelSet& ms = r.modelset;
  ASSERT_EQ(ms.modelnames.size(), 2u);
  EXPECT_EQ(ms.totnummodels, 2);
  EXPECT_EQ(ms.modelnames[1], "Msat-3P");
  EXPECT_EQ(ms.modeldescription[1],
            "Saturated model mij=nij/n with 3 independent parameters: m11 ...m21\n"
            "m11\tm12\t\nm21\tm22\t\n");
  EXPECT_EQ(ms.mask[1].Dense(), (std::vector<bool>{true, true, true, false}));
  // n/N over p1 p2 = 0.25: 0.3/0.25, 0.1/0.25, 0.2/0.25, 0.4/0.25.
  const std::vector<double> expected{1.2, 0.4, 0.8, 1.6};
  for (int c = 0; c < 4; ++c) {
    EXPECT_NEAR(ms.propensities[1][c], expected[c], 1e-12);
    const double n = r.params.empty() ? 0 : r.params[kCellcounts][c];
    EXPECT_DOUBLE_EQ(ms.variances[1][c], n * (100 - n) / (1e6 * 0.0625));
  }
  EXPECT_NEAR(ms.likelihoods[1],
              30 * std::log(0.3) + 10 * std::log(0.1) + 20 * std::log(0.2) + 40 * std::log(0.4),
              1e-9);
  EXPECT_EQ(r.bestModel.bestindex, 0);  // far better than M0, but never the best
}
