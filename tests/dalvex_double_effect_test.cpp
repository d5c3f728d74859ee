// Tests of the double-effect family (DoubleEffectModels): the models of each
// table size, the cells chosen by the cell extremes, the closest pair and the
// rank scan (ties, wrap-around, values that are not numbers), the fits against
// a naive group fit, and the descriptions. The rank scan itself is tested
// against its plain twin in rank_scan_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "likelihood.h"
#include "model_test_util.h"
#include "run_test_util.h"
#include "test_util.h"

namespace {

using kvx_test::Groups;
using kvx_test::ModelIndex;
using kvx_test::Vec;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A run of the k1 x k2 table `counts` (row-major) with equal premating
// frequencies, set up for the families. Without `pti` the ranking values are
// the counts; with it they are `pti`.
DalvexRun DoubleRun(int k1, int k2, const Vec& counts, const Vec& pti = {}) {
  DalvexRun r = kvx_test::CheckedRun(k1, k2, counts, Vec(k1, 1.0 / k1), Vec(k2, 1.0 / k2));
  r.pti_parameterized = !pti.empty();
  r.onedPTI = pti;
  r.models_double = true;
  return kvx_test::OpenedModelSet(std::move(r));
}

std::vector<int> Flagged(const std::vector<bool>& mask) {
  std::vector<int> cells;
  for (std::size_t k = 0; k < mask.size(); ++k)
    if (mask[k]) cells.push_back(static_cast<int>(k));
  return cells;
}

// The worked ranking example: values 5, 9, 5, 7, 5, 1 on a 2 x 3 table, used as
// counts (ranking by counts).
const Vec kWorked = {5, 9, 5, 7, 5, 1};

}  // namespace

TEST(DoubleEffectModels, ModelsOfEachTableSize) {
  struct Case {
    int k1, k2;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {2, 2, {"D-1P", "D2-c1P", "D-2P", "D-2P-Rep2 "}},
      {2,
       3,
       {"D-1P", "D2-c1P", "D-2P", "D-1P-Rep2 ", "D-1P-Rep3 ", "D-2P-Rep2 ", "D-2P-Rep3 ", "D-3P",
        "D-4P"}},
      {3,
       3,
       {"D-1P", "D2-c1P", "D-2P", "D-1P-Rep2 ", "D-1P-Rep3 ", "D-1P-Rep4 ", "D-2P-Rep2 ",
        "D-2P-Rep3 ", "D-2P-Rep4 ", "D-3P", "D-4P", "D-5P", "D-6P", "D-7P"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k1 << "x" << c.k2);
    Vec counts;
    for (int k = 0; k < c.k1 * c.k2; ++k) counts.push_back(5 + (7 * k) % 11);
    DalvexRun r = DoubleRun(c.k1, c.k2, counts);
    DoubleEffectModels(r);
    std::vector<std::string> want = {"M0"};
    want.insert(want.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(r.modelset.modelnames, want);
    EXPECT_EQ(r.modelset.propensities.size(), want.size());
    // D-<k>P has k estimates.
    EXPECT_EQ(r.modelset.param_estim.back().size(),
              static_cast<std::size_t>(c.k1 * c.k2 - 2 > 2 ? c.k1 * c.k2 - 2 : 2));
  }
  DalvexRun off = DoubleRun(2, 3, kWorked);
  off.models_double = false;
  DoubleEffectModels(off);
  EXPECT_EQ(off.modelset.modelnames.size(), 1u);
}

// The cells of every model of the worked example, each compared with a naive
// ratio-of-sums fit of those cells: maxPTIcell 1, minPTIcell 5; the ranks wrap
// from cell 5 to cell 0 in D-4P.
TEST(DoubleEffectModels, WorkedRankingExampleFits) {
  struct Case {
    const char* name;
    Groups groups;  // parameter t owns groups[t]
  };
  const Case cases[] = {
      {"D-1P", {{0}}},       // the first of the two largest homotype cells
      {"D-2P", {{1}, {5}}},  // by cell number: 1 (the largest value) c1, 5 c2
      {"D-1P-Rep2 ", {{1, 3}}},
      {"D-1P-Rep3 ", {{1, 3, 4}}},
      {"D-2P-Rep2 ", {{5}, {1, 3}}},
      {"D-2P-Rep3 ", {{5}, {1, 3, 4}}},
      {"D-3P", {{1}, {3}, {4}}},
      {"D-4P", {{0}, {1}, {3}, {4}}},
  };
  DalvexRun r = DoubleRun(2, 3, kWorked);
  EXPECT_EQ(r.maxPTIcell, 1);
  EXPECT_EQ(r.minPTIcell, 5);
  DoubleEffectModels(r);
  const fargs_parammodel c = kvx_test::Container(kWorked, r.p1, r.p2);
  const double N = 32;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const int model = ModelIndex(r, t.name);
    const kvx_test::GroupFit want = kvx_test::FitGroups(c, t.groups);
    kvx_test::ExpectClose(r.modelset.param_estim[model], want.a);
    EXPECT_NEAR(r.modelset.likelihoods[model], want.logL, 1e-9);
    Vec m(6, 1.0), var(6, 0.0);
    std::vector<bool> mask(6, false);
    for (std::size_t g = 0; g < t.groups.size(); ++g)
      for (int k : t.groups[g]) {
        m[k] = want.a[g];
        var[k] = want.s[g] * (N - want.s[g]) / (N * N * N * want.q[g] * want.q[g]);
        mask[k] = true;
      }
    kvx_test::ExpectClose(r.modelset.propensities[model].Dense(), m);
    kvx_test::ExpectClose(r.modelset.variances[model].Dense(), var);
    EXPECT_EQ(r.modelset.mask[model].Dense(), mask);
  }

  // D2-c1P on cell (0, 1): 1 - c there and at (1, 0), 1 + c at (1, 1), one
  // variance from the sums over the three cells.
  const int d2 = ModelIndex(r, "D2-c1P");
  const double theta = r.modelset.param_estim[d2][0];
  EXPECT_LT(std::fabs(theta), 1.0);
  kvx_test::ExpectClose(r.modelset.propensities[d2].Dense(),
                        {1, 1 - theta, 1, 1 - theta, 1 + theta, 1});
  const double s = 9 + 7 + 5, q = 3.0 / 6.0;
  const double v = s * (N - s) / (N * N * N * q * q);
  kvx_test::ExpectClose(r.modelset.variances[d2].Dense(), {0, v, 0, v, v, 0});
  EXPECT_EQ(Flagged(r.modelset.mask[d2].Dense()), (std::vector<int>{1, 3, 4}));
  EXPECT_NEAR(r.modelset.likelihoods[d2],
              ModelLogLikelihood(c, r.modelset.propensities[d2].Dense()), 1e-9);
}

TEST(DoubleEffectModels, WorkedExampleDescriptions) {
  DalvexRun r = DoubleRun(2, 3, kWorked);
  DoubleEffectModels(r);
  const std::string head = "Choice (Double effect) ";
  const std::string sesa = " model with sexual selection and assortative mating: ";
  struct Case {
    const char* name;
    std::string description;
  };
  const Case cases[] = {
      {"D-1P", head + "one parameter (range: 0, infinite)" + sesa +
                   "m11 = c, m = 1 otherwise\nc\t1\t1\t\n1\t1\t1\t\n"},
      {"D2-c1P", head + "one parameter (range: -1, +1)" + sesa +
                     "m12= m21 = 1-c, m22 = 1+c, 1 otherwise\n1\t1-c\t1\t\n1-c\t1+c\t1\t\n"},
      {"D-2P",
       head + "two parameter" + sesa + "m12 = c1, m23 = c2, 1 otherwise\n1\tc1\t1\t\n1\t1\tc2\t\n"},
      {"D-1P-Rep3 ",
       head + "one parameter" + sesa + "m12= m21= m22= c, 1 otherwise\n1\tc\t1\t\nc\tc\t1\t\n"},
      {"D-2P-Rep3 ", head + "two parameter" + sesa +
                         "m12= c2, m21= c2, m22= c2, m23= c1, 1 otherwise\n"
                         "1\tc2\t1\t\nc2\tc2\tc1\t\n"},
      {"D-3P", head + "3-parameter model. The estimated parameters correspond to: "
                      "m12= c1; m21= c2; m22= c3; 1 otherwise\n1\tc1\t1\t\nc2\tc3\t1\t\n"},
      {"D-4P", head + "4-parameter model. The estimated parameters correspond to: "
                      "m11= c1; m12= c2; m21= c3; m22= c4; 1 otherwise\n"
                      "c1\tc2\t1\t\nc3\tc4\t1\t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.modelset.modeldescription[ModelIndex(r, c.name)], c.description);
  }
}

// The descriptions of the ranked models are written from the rank scan when
// they are asked for. Read in fitting order, backwards, or from a copy of the
// model set that outlives its run, each model's text is the same, and its
// pattern marks exactly the model's parameter cells.
TEST(DoubleEffectModels, DeferredDescriptionsReadInAnyOrder) {
  const int k1 = 4, k2 = 5;
  ModelSet ms;
  {
    DalvexRun r = DoubleRun(k1, k2, {3, 9, 3, 7, 3, 1, 8, 8, 2, 5, 6, 6, 3, 9, 1, 4, 4, 7, 2, 3});
    DoubleEffectModels(r);
    ms = r.modelset;
  }
  std::vector<std::string> forward;
  for (const ModelDescription& d : ms.modeldescription) forward.push_back(d.text());
  int deferred = 0;
  for (std::size_t m = ms.modeldescription.size(); m-- > 0;) {
    SCOPED_TRACE(ms.modelnames[m]);
    deferred += ms.modeldescription[m].deferred();
    EXPECT_EQ(ms.modeldescription[m].text(), forward[m]);
    // The pattern: the last H = 4 lines, one label per cell of rows 0 to 3.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = forward[m].find('\n', start)) != std::string::npos;
         start = end + 1)
      lines.push_back(forward[m].substr(start, end - start));
    ASSERT_GE(lines.size(), 5u);
    std::vector<int> marked;
    for (int i = 0; i < k1; ++i) {
      const std::string& line = lines[lines.size() - k1 + i];
      std::size_t at = 0;
      for (int j = 0; j < k2; ++j) {
        const std::size_t tab = line.find('\t', at);
        ASSERT_NE(tab, std::string::npos);
        if (line.substr(at, tab - at) != "1") marked.push_back(i * k2 + j);
        at = tab + 1;
      }
    }
    EXPECT_EQ(marked, Flagged(ms.mask[m].Dense()));
  }
  EXPECT_EQ(deferred, 9 + 9 + 16);  // D-1P-Rep2..10, D-2P-Rep2..10, D-3P..D-18P
}

// Ranking values with ties everywhere, and values that are not numbers (which
// rank below every number): every model still gets distinct cells and the
// phase ends.
TEST(DoubleEffectModels, RankScanTiesAndValuesThatAreNotNumbers) {
  struct Case {
    const char* label;
    Vec pti;
    std::vector<int> d2p, rep1_2, rep1_3, rep2_2, rep2_3, d3p, d4p;
  };
  // clang-format off
  const Case cases[] = {
      // All equal: maxPTIcell and minPTIcell are both cell 0.
      {"equal", {5, 5, 5, 5, 5, 5}, {0}, {0, 1}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2},
       {0, 1, 2, 3}},
      // maxPTIcell 2, minPTIcell 5; the not-numbers rank last.
      {"nan inside", {5, kNaN, 9, 7, kNaN, 1}, {2, 5}, {2, 3}, {0, 2, 3}, {2, 3, 5}, {0, 2, 3, 5},
       {0, 2, 3}, {0, 2, 3, 5}},
      // Cell 0 not a number: no value compares above or below it, so both
      // extreme cells are cell 0.
      {"nan first", {kNaN, 3, kNaN, 2, 1, kNaN}, {0}, {0, 1}, {0, 1, 3}, {0, 1, 3}, {0, 1, 3, 4},
       {0, 1, 3}, {0, 1, 3, 4}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DalvexRun r = DoubleRun(2, 3, kWorked, c.pti);
    DoubleEffectModels(r);
    ASSERT_EQ(r.modelset.modelnames.size(), 10u);
    const auto cells = [&](const char* name) {
      return Flagged(r.modelset.mask[ModelIndex(r, name)].Dense());
    };
    EXPECT_EQ(cells("D-2P"), c.d2p);
    EXPECT_EQ(cells("D-1P-Rep2 "), c.rep1_2);
    EXPECT_EQ(cells("D-1P-Rep3 "), c.rep1_3);
    EXPECT_EQ(cells("D-2P-Rep2 "), c.rep2_2);
    EXPECT_EQ(cells("D-2P-Rep3 "), c.rep2_3);
    EXPECT_EQ(cells("D-3P"), c.d3p);
    EXPECT_EQ(cells("D-4P"), c.d4p);
  }
}

// With both extreme cells the same, D-2P lists cell 0 twice: the cell takes
// the first parameter, the second estimate stays 0.
TEST(DoubleEffectModels, TwoParameterModelOnOneCell) {
  DalvexRun r = DoubleRun(2, 3, Vec(6, 5.0));
  DoubleEffectModels(r);
  const int model = ModelIndex(r, "D-2P");
  EXPECT_EQ(r.modelset.modeldescription[model],
            "Choice (Double effect) two parameter model with sexual selection and assortative "
            "mating: m11 = c1, m11 = c2, 1 otherwise\nc1\t1\t1\t\n1\t1\t1\t\n");
  const Vec& a = r.modelset.param_estim[model];
  ASSERT_EQ(a.size(), 2u);
  EXPECT_DOUBLE_EQ(a[0], 1.0);  // equal counts and frequencies: no departure
  EXPECT_EQ(a[1], 0.0);
  EXPECT_EQ(Flagged(r.modelset.mask[model].Dense()), (std::vector<int>{0}));
}

// On a 2 x 2 table D-2P takes the two cells outside the closest pair of values.
TEST(DoubleEffectModels, ClosestPairOnTwoByTwo) {
  struct Case {
    Vec counts;
    std::vector<int> cells;
    const char* labels;
  };
  const Case cases[] = {
      {{10, 20, 22, 40}, {0, 3}, "m11 = c1, m22 = c2"},  // pair (1, 2) differs by 2
      {{10, 30, 12, 40}, {1, 3}, "m12 = c1, m22 = c2"},  // pair (0, 2) differs by 2
      {{10, 31, 20, 30}, {0, 2}, "m11 = c1, m21 = c2"},  // (1, 3) differs by 1
      {{5, 5, 5, 5}, {2, 3}, "m21 = c1, m22 = c2"},      // ties: the first pair (0, 1)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels);
    DalvexRun r = DoubleRun(2, 2, c.counts);
    DoubleEffectModels(r);
    const int model = ModelIndex(r, "D-2P");
    EXPECT_EQ(Flagged(r.modelset.mask[model].Dense()), c.cells);
    const std::string d = r.modelset.modeldescription[model].text();
    EXPECT_NE(d.find(std::string(c.labels) + ", 1 otherwise\n"), std::string::npos) << d;
  }
}

// The cell of D2-c1P from the row d of the largest homotype cell.
TEST(DoubleEffectModels, D2c1PCellRule) {
  struct Case {
    const char* label;
    int k1, k2;
    Vec counts;
    std::vector<int> cells;  // (r, c), (c, r) and (c, c), ascending
  };
  const Case cases[] = {
      {"2x2 d = 0", 2, 2, {50, 10, 10, 30}, {1, 2, 3}},
      {"2x2 d = H-1", 2, 2, {30, 10, 10, 50}, {1, 2, 3}},
      {"3x3 d = 0", 3, 3, {20, 8, 6, 7, 12, 9, 5, 10, 11}, {1, 3, 4}},
      {"3x3 d = H-1: (1, 2)", 3, 3, {10, 8, 6, 7, 12, 9, 5, 10, 21}, {5, 7, 8}},
      // d = 1 and the smallest heterotype cell (2, 1) is in column 1.
      {"3x3 smallest in column d", 3, 3, {10, 8, 6, 7, 22, 9, 8, 4, 11}, {4, 5, 7}},
      // d = 1, the smallest heterotype cell (0, 2) is not: the largest, (2, 0).
      {"3x3 else largest", 3, 3, {10, 8, 3, 7, 22, 9, 15, 6, 11}, {0, 2, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DalvexRun r = DoubleRun(c.k1, c.k2, c.counts);
    DoubleEffectModels(r);
    const int model = ModelIndex(r, "D2-c1P");
    EXPECT_EQ(Flagged(r.modelset.mask[model].Dense()), c.cells);
  }
  // The 2 x 2 table whose largest homotype cell is (1, 1): the model fits it
  // exactly (theta = 2/3), so its log-likelihood is the saturated one,
  // 30 ln 0.3 + 20 ln 0.1 + 50 ln 0.5.
  DalvexRun r = DoubleRun(2, 2, {30, 10, 10, 50});
  DoubleEffectModels(r);
  const int model = ModelIndex(r, "D2-c1P");
  EXPECT_NEAR(r.modelset.param_estim[model][0], 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(r.modelset.likelihoods[model],
              30 * std::log(0.3) + 20 * std::log(0.1) + 50 * std::log(0.5), 1e-9);
}

// On a 3 x 4 table the rule can name a cell whose mirror lies outside the
// table: (1, 3) mirrors to (3, 1), and there are three rows. The family then
// leaves D2-c1P out, says so with -verbose, and adds the other models.
TEST(DoubleEffectModels, D2c1PLeftOutWhenItsMirrorIsOutsideTheTable) {
  const Vec counts = {10, 8, 6, 9, 7, 22, 9, 2, 8, 5, 11, 6};
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    DalvexRun r = DoubleRun(3, 4, counts);
    r.verbose = verbose;
    EXPECT_EQ(kvx_test::StdoutOf([&] { DoubleEffectModels(r); }),
              verbose ? "D2-c1P not fitted: cell m24 has no mirror cell in the table\n"
                        "General K-parameter double models done\n"
                      : "");
    const auto& names = r.modelset.modelnames;
    // M0, D-1P, D-2P, 5 + 5 Rep models, D-3P ... D-10P.
    EXPECT_EQ(names.size(), 1u + 20u);
    EXPECT_EQ(names[1], "D-1P");
    EXPECT_EQ(names[2], "D-2P");
    EXPECT_EQ(names.back(), "D-10P");
  }
}
