// Tests of the test phases of a discrete analysis: JStatistics,
// ChiSquareTests, TestSummary, Seeding and Randomization, run on a record whose
// frequencies the test fills by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iomanip>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Dalvex.h"
#include "process_state.h"
#include "special.h"
#include "test_util.h"
#include "text.h"

using kvx_test::FileExists;
using kvx_test::ReadFile;
using kvx_test::TempCwd;

namespace {

using Rows = std::vector<std::vector<double>>;

// A run record with the frequencies of `counts` (no empty cells) and, for the
// formats with premating counts, of the premating counts.
DalvexRun MakeRun(const Rows& counts, const std::vector<double>& females,
                  const std::vector<double>& males, int format) {
  DalvexRun r;
  r.format = format;
  r.table.matings = counts;
  r.table.premating_females = females;
  r.table.premating_males = males;
  r.k1 = static_cast<int>(counts.size());
  r.k2 = static_cast<int>(counts[0].size());
  r.K = r.k1 * r.k2;
  auto normalised = [](std::vector<double> v) {
    double total = 0;
    for (double x : v) total += x;
    for (double& x : v) x /= total;
    return v;
  };
  r.p1 = females.empty() ? females : normalised(females);
  r.p2 = males.empty() ? males : normalised(males);
  for (const auto& row : counts)
    for (double x : row) r.samplesize += x;
  r.observedmatings = r.samplesize;
  r.pmat = counts;
  r.pmat1.assign(counts.size(), 0.0);
  r.pmat2.assign(counts[0].size(), 0.0);
  for (std::size_t i = 0; i < counts.size(); ++i)
    for (std::size_t j = 0; j < counts[0].size(); ++j) {
      r.pmat[i][j] /= r.samplesize;
      r.pmat1[i] += r.pmat[i][j];
      r.pmat2[j] += r.pmat[i][j];
    }
  for (double a : r.p1) {
    r.qe.emplace_back();
    for (double b : r.p2) r.qe.back().push_back(a * b);
  }
  return r;
}

// The 2 x 2 table with mating frequencies 0.4, 0.1 / 0.1, 0.4 (n = 100),
// female premating frequencies 0.4, 0.6 and male 0.5, 0.5. Its statistics in
// closed form (natural logarithms of the cell ratios):
//   Jpsi = 0.3 ln 4, Jps1 = Jpss = 0.1 ln 1.5, Jps2 = 0, Jpti = 0.5 ln 2 + 0.1 ln 3.
DalvexRun Assortative(int format = 0) {
  if (format == 1 || format == 3) return MakeRun({{40, 10}, {10, 40}}, {}, {}, format);
  return MakeRun({{40, 10}, {10, 40}}, {40, 60}, {50, 50}, format);
}

void RunTests(DalvexRun& r) {
  JStatistics(r);
  ChiSquareTests(r);
  TestSummary(r);
  Seeding(r);
  Randomization(r);
}

double Relative(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

}  // namespace

TEST(JStatistics, ClosedFormsOfAnAssortativeTable) {
  for (int format : {0, 2, 15}) {
    SCOPED_TRACE(format);
    DalvexRun r = Assortative(format);
    JStatistics(r);
    EXPECT_NEAR(r.Jpsi, 0.3 * std::log(4.0), 1e-15);
    EXPECT_NEAR(r.Jpti, 0.5 * std::log(2.0) + 0.1 * std::log(3.0), 1e-15);
    EXPECT_NEAR(r.Jpss, 0.1 * std::log(1.5), 1e-15);
    EXPECT_NEAR(r.Jps1, 0.1 * std::log(1.5), 1e-15);
    EXPECT_EQ(r.Jps2, 0.0);
    // PTI = pmat/qe with qe = 0.2, 0.2 / 0.3, 0.3, row-major.
    const std::vector<double> pti = {2.0, 0.5, 1.0 / 3.0, 4.0 / 3.0};
    ASSERT_EQ(r.onedPTI.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(r.onedPTI[k], pti[k], 1e-15);
    EXPECT_EQ(r.pt, (Rows{{0.25, 0.25}, {0.25, 0.25}}));
  }
}

TEST(JStatistics, WithoutPrematingCountsOnlyJpsi) {
  DalvexRun r = Assortative(1);
  JStatistics(r);
  EXPECT_NEAR(r.Jpsi, 0.3 * std::log(4.0), 1e-15);
  EXPECT_EQ(r.Jpti, 0.0);
  EXPECT_EQ(r.Jpss, 0.0);
  EXPECT_EQ(r.Jps1, 0.0);
  EXPECT_EQ(r.Jps2, 0.0);
  EXPECT_TRUE(r.onedPTI.empty());
  EXPECT_EQ(r.pt, (Rows{{0.25, 0.25}, {0.25, 0.25}}));
}

TEST(JStatistics, RefusesPrematingFrequenciesThatAreNotPositive) {
  // "-force" lets such frequencies through the table checks.
  struct Case {
    const char* name;
    std::vector<double> females, males;
    std::string message;
  };
  const Case cases[] = {
      {"female zero",
       {0, 10},
       {5, 5},
       "\nFemale population frequency 0 of class 1 is not positive: the information statistics "
       "cannot be computed. Remove or group that class (-force does not skip this check)"},
      {"male negative",
       {5, 5},
       {6, -1},
       "\nMale population frequency -0.2 of class 2 is not positive: the information statistics "
       "cannot be computed. Remove or group that class (-force does not skip this check)"},
      {"product underflows",
       {1e-200, 1},
       {1e-200, 1},
       "\nThe expected frequency of female class 1 with male class 1 under random mating is zero "
       "(population frequencies too low): the information statistics cannot be computed. Remove "
       "or group those classes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DalvexRun r = MakeRun({{10, 10}, {10, 10}}, c.females, c.males, 0);
    r.force = true;
    try {
      JStatistics(r);
      ADD_FAILURE() << "no error";
    } catch (const std::string& text) {
      EXPECT_EQ(text, c.message);
    }
  }
}

TEST(ChiSquareTests, FullPathAgainstClosedForms) {
  DalvexRun r = Assortative();
  JStatistics(r);
  ChiSquareTests(r);
  TestSummary(r);
  EXPECT_TRUE(r.totalTestSignificant);
  // Chi-square tails in closed form: df 1 erfc(sqrt(x/2)); df 2 exp(-x/2);
  // df 3 erfc(sqrt(y)) + 2 sqrt(y/pi) e^-y with y = x/2. n = 100.
  const double y = 50.0 * r.Jpti;
  const double want[5] = {
      std::erfc(std::sqrt(y)) + 2.0 * std::sqrt(y / std::numbers::pi) * std::exp(-y),
      std::erfc(std::sqrt(50.0 * r.Jpsi)), std::exp(-50.0 * r.Jpss),
      std::erfc(std::sqrt(50.0 * r.Jps1)), 1.0};
  const double stats[5] = {r.Jpti, r.Jpsi, r.Jpss, r.Jps1, r.Jps2};
  ASSERT_EQ(r.chitests.size(), 5u);
  for (int s = 0; s < 5; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(r.chitests[s].first, stats[s]);
    EXPECT_LT(Relative(r.chitests[s].second, want[s]), 1e-10);
  }
  EXPECT_EQ(r.chitests[4].second, 1.0);  // Jps2 = 0 gives exactly 1
}

TEST(ChiSquareTests, GateIsStrictlyBelowOneTenth) {
  // A total statistic whose chi-square P value (11 df, n = 1) is exactly 0.1,
  // found by a search over the doubles around the 90 % point of chi-square(11)
  // (near the 90 % points of most df the computed P steps over 0.1).
  const double x = 17.275008517500073;
  ASSERT_EQ(getChiPval(x, 11), 0.1);
  DalvexRun r;
  r.format = 0;
  r.k1 = 2;
  r.k2 = 6;
  r.K = 12;
  r.samplesize = 1.0;
  r.Jpsi = 0.3;
  r.Jpss = 0.05;
  r.Jps1 = 0.2;
  r.Jps2 = 0.01;

  r.Jpti = x;
  ChiSquareTests(r);
  EXPECT_EQ(r.chitests[0].second, 0.1);
  for (int s = 1; s < 5; ++s) EXPECT_EQ(r.chitests[s].second, 1.0);
  EXPECT_FALSE(r.totalTestSignificant);

  // A larger statistic gives P just below 0.1 and opens the partial tests.
  r.Jpti = x * (1 + 1e-12);
  ChiSquareTests(r);
  EXPECT_LT(r.chitests[0].second, 0.1);
  EXPECT_TRUE(r.totalTestSignificant);
  // Jps1 with 1 df: erfc(sqrt(0.2/2)); Jpss with 6 df: e^-y (1 + y + y^2/2), y = 0.025.
  EXPECT_LT(Relative(r.chitests[3].second, std::erfc(std::sqrt(0.1))), 1e-10);
  const double y = 0.025;
  EXPECT_LT(Relative(r.chitests[2].second, std::exp(-y) * (1 + y + y * y / 2)), 1e-10);
  EXPECT_LT(r.chitests[1].second, 1.0);
  EXPECT_LT(r.chitests[4].second, 1.0);
}

TEST(ChiSquareTests, TableAtRandomMatingHasNothingToTest) {
  TempCwd cwd;
  // 25 matings in every cell, equal premating counts: Jpti = 0 exactly.
  DalvexRun r = MakeRun({{25, 25}, {25, 25}}, {10, 10}, {10, 10}, 0);
  r.numiter = 100;
  r.fixseed = true;
  RunTests(r);
  EXPECT_EQ(r.Jpti, 0.0);
  for (const auto& test : r.chitests) EXPECT_EQ(test.second, 1.0);
  EXPECT_FALSE(r.totalTestSignificant);
  // Every resampled value is at least the observed 0.
  EXPECT_EQ(r.pval, std::vector<double>(5, 1.0));
}

// The phases write "RandDistrib.txt" and their logs in the working directory.
using TestPhases = kvx_test::PhaseTest;
using TestPhasesVerbose = kvx_test::PhaseTest;

TEST_F(TestPhases, OnlysiTestsJpsiAlone) {
  DalvexRun r = Assortative();
  r.onlysi = true;
  r.rdistrib = true;
  r.numiter = 200;
  r.fixseed = true;
  RunTests(r);
  // All five statistics are computed, only Jpsi is tested.
  EXPECT_GT(r.Jpti, 0.0);
  EXPECT_GT(r.Jps1, 0.0);
  EXPECT_EQ(r.chitests[0].first, r.Jpti);
  EXPECT_EQ(r.chitests[3].first, r.Jps1);
  EXPECT_LT(r.chitests[1].second, 1e-9);
  for (int s : {0, 2, 3, 4}) EXPECT_EQ(r.chitests[s].second, 1.0);
  EXPECT_FALSE(r.totalTestSignificant);
  EXPECT_EQ(r.pval[0], 2.0);
  EXPECT_EQ(r.pval[1], 0.0);  // a strongly assortative table
  EXPECT_EQ(r.pval[2], 2.0);
  EXPECT_EQ(r.pval[3], 2.0);
  EXPECT_EQ(r.pval[4], 2.0);
  EXPECT_EQ(r.critvalues, std::vector<double>{0.0});
  EXPECT_FALSE(FileExists("RandDistrib.txt"));
}

TEST_F(TestPhases, FixseedRepeatsEveryResamplingResult) {
  auto run = [](std::string& file) {
    TempCwd cwd;
    DalvexRun r = MakeRun({{12, 5, 3}, {4, 10, 6}, {2, 3, 9}}, {30, 25, 45}, {20, 40, 40}, 0);
    r.numiter = 300;
    r.fixseed = true;
    r.rdistrib = true;
    randgen.seed(1u);  // whatever state the generator is in before
    StdoutOf([&] { RunTests(r); });
    file = ReadFile("RandDistrib.txt");
    return r;
  };
  std::string file1, file2;
  const DalvexRun a = run(file1);
  seed = 123;  // the clock's seed differs between runs; -fixseed replaces it
  const DalvexRun b = run(file2);
  EXPECT_EQ(a.pval, b.pval);
  EXPECT_EQ(a.critvalues, b.critvalues);
  EXPECT_EQ(file1, file2);
  EXPECT_EQ(seed, 77777);
  EXPECT_NE(a.critvalues[0], 0.0);
  EXPECT_FALSE(file1.empty());
}

TEST_F(TestPhases, DrawsTheSampleSizeTruncated) {
  // Three empty cells filled with 1e-06: samplesize 100.000003, 100 draws per table.
  DalvexRun r =
      MakeRun({{30, 1e-06, 20}, {1e-06, 25, 5}, {10, 10, 1e-06}}, {1, 1, 1}, {1, 1, 1}, 0);
  EXPECT_NEAR(r.samplesize, 100.000003, 1e-9);
  r.numiter = 50;
  r.fixseed = true;
  StdoutOf([&] { RunTests(r); });
  // The generator stands 50 * 100 outputs after the seed: its next outputs
  // are those of the standard engine there.
  std::mt19937_64 expected(77777u);
  expected.discard(50 * 100);
  for (std::size_t n = 0; n < std::mt19937_64::state_size; ++n) ASSERT_EQ(randgen(), expected());
}

TEST_F(TestPhases, ZeroResamplesKeepTheMarkers) {
  DalvexRun r = Assortative();
  r.numiter = 0;  // accumulate mode
  RunTests(r);
  EXPECT_EQ(r.pval, std::vector<double>(5, 2.0));
  EXPECT_EQ(r.critvalues, std::vector<double>(4, 0.0));
}

TEST_F(TestPhases, LostDistributionFileIsNamedAndTheTestsStand) {
  DalvexRun r = Assortative();
  r.numiter = 60;
  r.fixseed = true;
  r.rdistrib = true;
  std::filesystem::create_symlink("/dev/full", "RandDistrib.txt");
  const std::string out = StdoutOf([&] { RunTests(r); });
  EXPECT_NE(out.find("\nKvx error: the result file RandDistrib.txt could not be written: No space "
                     "left on device\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(EndStatus(r), 1);
  EXPECT_EQ(r.pval[1], 0.0);  // the P values are computed all the same
  EXPECT_TRUE(std::filesystem::is_symlink("RandDistrib.txt"));
  EXPECT_FALSE(FileExists("RandDistrib.txt.tmp"));
}

TEST_F(TestPhases, RefusesASampleTooLargeToResample) {
  DalvexRun r = Assortative();
  JStatistics(r);
  ChiSquareTests(r);
  TestSummary(r);
  r.samplesize = 3e9;
  try {
    Randomization(r);
    ADD_FAILURE() << "no error";
  } catch (const std::string& text) {
    EXPECT_EQ(
        text,
        "\nSample size 3e+09 is too large for the resampling tests (at most 2147483647 matings)");
  }
}

namespace {

// Runs the five phases with -verbose and returns standard output; standard
// output's number format is restored afterwards.
std::string VerboseRun(DalvexRun& r) {
  r.verbose = true;
  r.fixseed = true;
  const std::string out = kvx_test::StdoutOf([&] { RunTests(r); });
  std::cout.unsetf(std::ios::floatfield);
  std::cout << std::setprecision(6);
  return out;
}

const char* const kStars = "\n****************************\n";

std::string Fixed(double v, int decimals) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(decimals) << v;
  return s.str();
}

}  // namespace

TEST_F(TestPhasesVerbose, FullPathBlocks) {
  DalvexRun r = Assortative();
  r.numiter = 200;
  r.SL = 0.01;
  const std::string out = VerboseRun(r);
  // Statistics and P values at 4 decimals from the closed forms: Jpti 0.456435,
  // P 6.8e-10; Jpsi 0.415888, P 1.1e-10; Jps1 0.0405465, P 0.0440498; Jps2 0, P 1.
  const std::string chi = std::string(kStars) + "CHI-SQUARE test\n" + kStars +
                          "Jpti\tP-value\tJpsi\tP-value\tJps1\tP-value\tJps2\tP-value\n\n" +
                          "0.4564\t0.0000\t0.4159\t0.0000\t0.0405\t0.0440\t0.0000\t1.0000\n";
  const std::string seedLine = "\n\nSeed for randomization tests: 77777\n";
  const double n = 100.0;
  const std::string correspondence = Fixed(getChiPval(n * r.critvalues[0], 3), 4) + "\t" +
                                     Fixed(getChiPval(n * r.critvalues[1], 1), 4) + "\t" +
                                     Fixed(getChiPval(n * r.critvalues[2], 1), 4) + "\t" +
                                     Fixed(getChiPval(n * r.critvalues[3], 1), 4) + "\n";
  // Observed Jpti and Jpsi far above any resample, Jps2 = 0 at or below all.
  EXPECT_EQ(r.pval[0], 0.0);
  EXPECT_EQ(r.pval[1], 0.0);
  EXPECT_EQ(r.pval[4], 1.0);
  const std::string randomization =
      std::string(kStars) + "\nRANDOMIZATION (200 resamplings)\n" + kStars +
      "\nChi-square correspondence of the percentil-99 (0.01)\n\n" + "Jpti\tJpsi\tJps1\tJps2\n\n" +
      correspondence + "\n\n****************************\n" +
      "P-values after randomization test\n" + "\n****************************\n\n" +
      "JptiPval\tJpsiPval\tJps1Pval\tJps2Pval\n\n" + "0.000000\t0.000000\t" + Fixed(r.pval[3], 6) +
      "\t1.000000\n";
  EXPECT_EQ(out, chi + seedLine + randomization);
}

TEST_F(TestPhasesVerbose, JpsiOnlyPathBlocks) {
  DalvexRun r = Assortative(1);
  r.numiter = 100;
  const std::string out = VerboseRun(r);
  // Jpsi = 0.3 ln 4 = 0.415888; P = erfc(sqrt(50 Jpsi)) = 1.12635e-10, in the
  // default format. No critical value is computed on this path, so the
  // correspondence line is left out.
  const std::string expected =
      std::string(kStars) + "CHI-SQUARE test\n" + kStars + "Jpsi\tP-value\n\n" +
      "0.415888 1.12635e-10\n" + "\n\nSeed for randomization tests: 77777\n" + kStars +
      "\nRANDOMIZATION (100 resamplings)\n" + kStars +
      "\nChi-square correspondence of the percentil-95 (0.05)\n\n" + "Jpti\tJpsi\tJps1\tJps2\n\n" +
      "\n\n****************************\n" + "P-values after randomization test\n" +
      "\n****************************\n\n" + "JptiPval\tJpsiPval\tJps1Pval\tJps2Pval\n\n" +
      "2.000000\t0.000000\t2.000000\t2.000000\n";
  EXPECT_EQ(out, expected);
}

TEST_F(TestPhasesVerbose, ZeroResamplesShowUntouchedValues) {
  DalvexRun r = Assortative();
  r.numiter = 0;
  const std::string out = VerboseRun(r);
  // Critical values 0 correspond to P = 1; P values keep their markers.
  const std::string tail =
      "\nRANDOMIZATION (0 resamplings)\n" + std::string(kStars) +
      "\nChi-square correspondence of the percentil-95 (0.05)\n\n" + "Jpti\tJpsi\tJps1\tJps2\n\n" +
      "1.0000\t1.0000\t1.0000\t1.0000\n" + "\n\n****************************\n" +
      "P-values after randomization test\n" + "\n****************************\n\n" +
      "JptiPval\tJpsiPval\tJps1Pval\tJps2Pval\n\n" + "2.000000\t2.000000\t2.000000\t2.000000\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}
