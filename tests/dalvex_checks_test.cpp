// Tests of the table checks and frequencies: the table's shape and minimum
// sample size, the premating frequencies, the filling of empty cells, the
// mating frequencies, the empty-row and empty-column warnings and the
// marginals, each run on a record filled by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "run_test_util.h"
#include "test_util.h"

using kvx_test::RunAsRead;

namespace {

using Rows = std::vector<std::vector<double>>;

void RunChecks(DalvexRun& r) {
  SampleSizeCheck(r);
  PopulationFrequencyCheck(r);
  ZeroCells(r);
  MatingFrequencies(r);
  EmptyRowsColumns(r);
  Marginals(r);
}

// The text the checks throw, or "<no error>"; standard output and the warning
// log are swallowed.
std::string CheckError(DalvexRun& r) {
  kvx_test::TempCwd cwd;
  std::string error = "<no error>";
  kvx_test::StdoutOf([&] {
    try {
      RunChecks(r);
    } catch (const std::string& text) {
      error = text;
    }
  });
  return error;
}

// A k x k table of `total` matings with no empty cell: 1 everywhere, the rest
// in the first cell.
Rows SquareTable(int k, int total) {
  Rows rows(k, std::vector<double>(k, 1.0));
  rows[0][0] = total - (k * k - 1);
  return rows;
}

// The coupon collector's expected number of draws to see all of K equally
// likely classes, K * (1 + 1/2 + ... + 1/K), rounded. The engine's
// K (ln K + gamma) + 1/2 differs from it by about 1/(12K), which changes no
// rounding for these K.
double CouponCollector(int K) {
  double harmonic = 0.0;
  for (int i = 1; i <= K; ++i) harmonic += 1.0 / i;
  return std::round(K * harmonic);
}

}  // namespace

TEST(SampleSizeCheck, MinimumSampleSize) {
  // The minima 8, 25, 54 and 95 are also the textbook figures for these K.
  const int sides[] = {2, 3, 4, 5};
  const double listed[] = {8, 25, 54, 95};
  for (int n = 0; n < 4; ++n) {
    const int k = sides[n];
    const int K = k * k;
    const double minimum = CouponCollector(K);
    SCOPED_TRACE("K = " + std::to_string(K));
    EXPECT_EQ(minimum, listed[n]);
    DalvexRun low = RunAsRead(1, SquareTable(k, static_cast<int>(minimum) - 1));
    EXPECT_EQ(CheckError(low),
              "\nSample size " + std::to_string(static_cast<int>(minimum) - 1) +
                  " is less than the minimum required " +
                  std::to_string(static_cast<int>(minimum)) +
                  " to observe at lest one mating for each of the " + std::to_string(K) +
                  " classes, assuming they are uniformly distributed (the best case). Should group "
                  "classes.\nIf you want to run the program anyway set the argument -force 1");
    DalvexRun enough = RunAsRead(1, SquareTable(k, static_cast<int>(minimum)));
    EXPECT_EQ(CheckError(enough), "<no error>");
  }
}

TEST(SampleSizeCheck, NineClassesEdgeAndForce) {
  DalvexRun low = RunAsRead(1, SquareTable(3, 24));
  EXPECT_EQ(
      CheckError(low),
      "\nSample size 24 is less than the minimum required 25 to observe at lest one mating "
      "for each of the 9 classes, assuming they are uniformly distributed (the best case). "
      "Should group classes.\nIf you want to run the program anyway set the argument -force 1");
  EXPECT_EQ(low.k1, 3);
  EXPECT_EQ(low.k2, 3);
  EXPECT_EQ(low.K, 9);

  DalvexRun forced = RunAsRead(1, SquareTable(3, 24));
  forced.force = true;
  EXPECT_EQ(CheckError(forced), "<no error>");
  EXPECT_EQ(forced.samplesize, 24.0);

  DalvexRun enough = RunAsRead(1, SquareTable(3, 25));
  EXPECT_EQ(CheckError(enough), "<no error>");
}

TEST(SampleSizeCheck, RefusesASingleClassOfEitherSex) {
  struct Case {
    int format;
    Rows matings;
    std::vector<double> females, males;
    const char* message;
  };
  const Case cases[] = {
      {2,
       {{30, 40, 30}},
       {100},
       {30, 40, 30},
       "\nThe mating table has 1 female and 3 male classes: at least two female and two male "
       "classes are needed to analyse assortative mating"},
      {3,
       {{30}, {40}, {30}},
       {},
       {},
       "\nThe mating table has 3 female and 1 male classes: at least two female and two male "
       "classes are needed to analyse assortative mating"},
      // Also before the sample-size check: one mating would fail that too.
      {1,
       {{1}},
       {},
       {},
       "\nThe mating table has 1 female and 1 male classes: at least two female and two male "
       "classes are needed to analyse assortative mating"},
  };
  for (const Case& c : cases)
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.message) + (force ? " with force" : ""));
      DalvexRun r = RunAsRead(c.format, c.matings, c.females, c.males);
      r.force = force;
      EXPECT_EQ(CheckError(r), c.message);
    }
}

TEST(PopulationFrequencyCheck, Messages) {
  // 50 matings in a 3 x 3 table (minimum 25).
  const Rows matings{{6, 6, 5}, {6, 6, 5}, {6, 5, 5}};
  struct Case {
    std::vector<double> females, males;
    const char* message;
  };
  const Case cases[] = {
      // 1 / 100 * 50 = 0.5 < 1.
      {{1, 1, 98},
       {30, 30, 40},
       "Frequency too low (0.01). With 3 clases, female population frequencies are insufficient "
       "to distinguish from random mating"},
      // Every female class is tested before the first male class.
      {{30, 30, 40},
       {1, 1, 98},
       "Male population frequencies are insufficient to distinguish from random mating"},
      {{1, 1, 98},
       {0, 50, 50},
       "Frequency too low (0.01). With 3 clases, female population frequencies are insufficient "
       "to distinguish from random mating"},
      // A zero is reported as zero, not as too low.
      {{50, 50, 0},
       {30, 30, 40},
       "\nFemale population frequencies of at least one phenotype are zero"},
      {{30, 30, 40},
       {50, 0, 50},
       "\nWith 3 classes. Male population frequencies of at least one phenotype are zero "},
      // 2 / 100 * 50 = 1 is enough.
      {{2, 2, 96}, {2, 49, 49}, "<no error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    DalvexRun r = RunAsRead(0, matings, c.females, c.males);
    EXPECT_EQ(CheckError(r), c.message);
  }
}

TEST(PopulationFrequencyCheck, ForceSkipsTheTestsButNormalises) {
  DalvexRun r = RunAsRead(0, {{6, 6, 5}, {6, 6, 5}, {6, 5, 5}}, {1, 1, 98}, {0, 50, 50});
  r.force = true;
  SampleSizeCheck(r);
  EXPECT_NO_THROW(PopulationFrequencyCheck(r));
  EXPECT_EQ(r.p1, (std::vector<double>{1.0 / 100, 1.0 / 100, 98.0 / 100}));
  EXPECT_EQ(r.p2, (std::vector<double>{0.0, 0.5, 0.5}));
  // The table's own premating counts are left as read.
  EXPECT_EQ(r.table.premating_females, (std::vector<double>{1, 1, 98}));
}

TEST(ZeroCells, FillsEmptyAndNegativeCells) {
  struct Case {
    const char* name;
    int format;
    double zeros;
    Rows matings;
    std::vector<double> females, males;
    Rows filled;
    double observedmatings;
  };
  // clang-format off
  const Case cases[] = {
      // p1 p2 = 0.25 each, larger than zeros.
      {"format 0, zeros smaller", 0, 1e-06, {{10, 10}, {0, 0}}, {50, 50}, {50, 50},
       {{10, 10}, {1e-06, 1e-06}}, 20},
      {"format 0, product smaller", 0, 0.5, {{10, 10}, {0, 0}}, {50, 50}, {50, 50},
       {{10, 10}, {0.25, 0.25}}, 20},
      // p1 = (0.2, 0.8), p2 = (0.5, 0.5): products 0.1 and 0.4 against 0.3.
      {"format 15, both sides", 15, 0.3, {{0, 20}, {20, -4}}, {20, 80}, {50, 50},
       {{0.1, 20}, {20, 0.3}}, 36},
      {"format 2, negative cell", 2, 1e-06, {{-3, 10, 10}, {10, 0, 10}}, {50, 50}, {30, 30, 40},
       {{1e-06, 10, 10}, {10, 1e-06, 10}}, 37},
      {"format 1", 1, 1e-06, {{10, 10}, {0, -2}}, {}, {}, {{10, 10}, {1e-06, 1e-06}}, 18},
      {"format 3", 3, 0.01, {{10, 0, 10}, {-1, 10, 10}}, {}, {}, {{10, 0.01, 10}, {0.01, 10, 10}},
       39},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DalvexRun r = RunAsRead(c.format, c.matings, c.females, c.males);
    r.zeros = c.zeros;
    ASSERT_EQ(CheckError(r), "<no error>");
    EXPECT_EQ(r.observedmatings, c.observedmatings);
    for (std::size_t i = 0; i < c.filled.size(); ++i)
      for (std::size_t j = 0; j < c.filled[i].size(); ++j)
        EXPECT_DOUBLE_EQ(r.table.matings[i][j], c.filled[i][j]) << "cell " << i << "," << j;
  }
}

TEST(MatingFrequencies, FrequenciesRatiosAndMarginals) {
  // Two cells are empty (one negative) and become 1e-06 (smaller than every
  // p1 p2), so samplesize is the 40 positive matings plus 2e-06, while
  // observedmatings is 37.
  DalvexRun r = RunAsRead(2, {{5, 0, 12}, {-3, 9, 14}}, {40, 60}, {20, 30, 50});
  ASSERT_EQ(CheckError(r), "<no error>");
  EXPECT_EQ(r.observedmatings, 37.0);
  EXPECT_NEAR(r.samplesize, 40.000002, 1e-12);

  const Rows filled{{5, 1e-06, 12}, {1e-06, 9, 14}};
  const std::vector<double> p1{0.4, 0.6}, p2{0.2, 0.3, 0.5};
  ASSERT_EQ(r.pmat.size(), 2u);
  ASSERT_EQ(r.qe.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    double rowsum = 0;
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(r.pmat[i][j], filled[i][j] / 40.000002, 1e-15);
      EXPECT_NEAR(r.qe[i][j], p1[i] * p2[j], 1e-15);
      rowsum += filled[i][j] / 40.000002;
    }
    EXPECT_NEAR(r.pmat1[i], rowsum, 1e-15);
    EXPECT_NEAR(r.rowRatio[i], rowsum / p1[i], 1e-14);
  }
  for (int j = 0; j < 3; ++j) {
    SCOPED_TRACE("column " + std::to_string(j));
    const double colsum = (filled[0][j] + filled[1][j]) / 40.000002;
    EXPECT_NEAR(r.pmat2[j], colsum, 1e-15);
    EXPECT_NEAR(r.colRatio[j], colsum / p2[j], 1e-14);
  }
}

TEST(MatingFrequencies, WithoutPrematingCountsNoExpectations) {
  // One empty cell becomes zeros: samplesize = 30.5 + 1e-06 (six classes need 15).
  DalvexRun r = RunAsRead(3, {{10, 0, 10}, {5, 5, 0.5}}, {}, {});
  ASSERT_EQ(CheckError(r), "<no error>");
  EXPECT_NEAR(r.samplesize, 30.5 + 1e-06, 1e-12);
  EXPECT_TRUE(r.qe.empty());
  EXPECT_TRUE(r.rowRatio.empty());
  EXPECT_TRUE(r.colRatio.empty());
  EXPECT_EQ(r.pmat1.size(), 2u);
  EXPECT_EQ(r.pmat2.size(), 3u);
}

TEST(EmptyRowsColumns, WarningsOnTheConsoleAndInTheLog) {
  const std::string rest = " in file pop.txt could provoke unreliable estimates\n";
  struct Case {
    const char* name;
    DalvexRun run;
    std::string warnings;  // each message followed by the line end of its output
  };
  const Case cases[] = {
      {"2 x 2, empty second row", RunAsRead(0, {{10, 10}, {0, 0}}, {50, 50}, {50, 50}),
       "Empty row 2" + rest + "\n"},
      // More female than male classes: all four rows are tested; columns first.
      {"4 x 3",
       RunAsRead(2, {{10, 0, 10}, {10, 0, 10}, {10, 0, 10}, {0, 0, 0}}, {25, 25, 25, 25},
                 {30, 30, 40}),
       "Empty column 2" + rest + "\n" + "Empty row 4" + rest + "\n"},
      {"3 x 4",
       RunAsRead(15, {{10, 10, 10, 0}, {0, 0, 0, 0}, {10, 10, 10, 0}}, {30, 30, 40},
                 {25, 25, 25, 25}),
       "Empty column 4" + rest + "\n" + "Empty row 2" + rest + "\n"},
      {"no premating counts", RunAsRead(1, {{10, 10}, {0, 0}}), ""},
      {"no empty class", RunAsRead(0, {{10, 0}, {0, 10}}, {50, 50}, {50, 50}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvx_test::TempCwd cwd;
    DalvexRun r = c.run;
    EXPECT_EQ(kvx_test::StdoutOf([&] { EXPECT_NO_THROW(RunChecks(r)); }), c.warnings);
    const auto log = cwd.path() / "Dalvex_Data_WARNING.log";
    if (c.warnings.empty())
      EXPECT_FALSE(kvx_test::FileExists(log));
    else
      EXPECT_EQ(kvx_test::ReadFile(log), c.warnings);
  }
}

TEST(EmptyRowsColumns, LogGrowsOverRuns) {
  kvx_test::TempCwd cwd;
  const auto log = cwd.path() / "Dalvex_Data_WARNING.log";
  kvx_test::WriteFile(log, "an earlier warning\n");
  for (const char* name : {"pop.txt", "pop2.txt"}) {
    DalvexRun r = RunAsRead(0, {{10, 10}, {0, 0}}, {50, 50}, {50, 50});
    r.dataName = name;
    kvx_test::StdoutOf([&] { RunChecks(r); });
  }
  EXPECT_EQ(kvx_test::ReadFile(log),
            "an earlier warning\n"
            "Empty row 2 in file pop.txt could provoke unreliable estimates\n\n"
            "Empty row 2 in file pop2.txt could provoke unreliable estimates\n\n");
}

TEST(MarginalsDeathTest, ConsistencyChecksAreActive) {
  // A record prepared by hand whose frequencies do not add up.
  DalvexRun r = RunAsRead(1, {{1, 1}, {1, 1}});
  r.k1 = r.k2 = 2;
  r.K = 4;
  r.pmat = {{0.25, 0.25}, {0.25, 0.2}};
  EXPECT_DEATH(Marginals(r), "assertion failed");

  // Premating counts expected but none given.
  DalvexRun q = RunAsRead(0, {{1, 1}, {1, 1}});
  q.k1 = q.k2 = 2;
  q.K = 4;
  q.pmat = {{0.25, 0.25}, {0.25, 0.25}};
  EXPECT_DEATH(Marginals(q), "assertion failed");
}

TEST(SampleSizeCheckDeathTest, RaggedTableIsAnInvariantFailure) {
  DalvexRun r = RunAsRead(1, {{10, 10}, {10}});
  EXPECT_DEATH(SampleSizeCheck(r), "assertion failed");
}
