// Tests of the phase ContinuousBranch on records filled by hand: the
// quantitative tests of formats 4 and 5, the decision to go on, the automatic
// choice of the model families, the reports and the console lines, the early
// end and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Dalvex.h"
#include "run_test_util.h"
#include "test_util.h"

using kvx_test::FileExists;
using kvx_test::ReadFile;
using kvx_test::TempCwd;

namespace {

using Rows = std::vector<std::vector<double>>;
using Pair = std::pair<double, double>;
constexpr double kMissing = -99.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
const Pair kNotComputed{-99.0, -99.0};

const char* const kQReport = "Dlv_Results/Quantitative_tests_KovFile_pairs.txt.out";
const char* const kClassReport = "Dlv_Results/Class_Intervals_KovFile_pairs.txt.out";
const std::string kPopulationClassError =
    "\nEven 2 classes leave a class with fewer than 5 female or 5 male population values in "
    "MakeClasses: the values cannot be put into classes\n";

// Population values of the two sexes, 0.5 apart.
const std::vector<double> kPopF{8.0, 8.5, 9.0, 9.5, 10.0, 10.5, 11.0, 11.5, 12.0, 12.5};
const std::vector<double> kPopM{8.2, 8.7, 9.2, 9.7, 10.2, 10.7, 11.2, 11.7, 12.2, 12.7};
// The female population in another order, as mated females.
const std::vector<double> kMatedF{8.0, 12.5, 9.0, 11.5, 10.0, 10.5, 11.0, 9.5, 12.0, 8.5};

Rows Zip(const std::vector<double>& f, const std::vector<double>& m) {
  Rows rows;
  for (std::size_t i = 0; i < f.size(); ++i) rows.push_back({f[i], m[i]});
  return rows;
}

// Partners' values nearly uncorrelated (r = -0.136, P 0.75; QJpsi P 0.70).
Rows Uncorrelated() {
  return Zip({10.1, 11.4, 9.7, 12.0, 10.8, 11.1, 9.9, 12.3},
             {11.0, 10.9, 11.8, 10.2, 10.4, 12.1, 10.7, 11.5});
}
// Partners' values clearly correlated (r = 0.93, P 1.3e-5).
Rows Correlated() {
  return Zip({9.5, 10.0, 10.4, 10.9, 11.3, 11.8, 12.2, 12.7, 9.8, 11.0, 12.0, 10.6},
             {9.9, 9.7, 10.8, 10.6, 11.6, 11.5, 12.5, 12.3, 10.3, 10.7, 11.7, 11.1});
}
// Mated females as their population, mated males larger than theirs; the
// partners' values are uncorrelated (r = 0.085).
Rows MalesDiffer() {
  return Zip(kMatedF, {11.2, 11.7, 12.2, 12.7, 11.2, 11.7, 12.2, 12.7, 11.7, 12.2});
}

// The data of "pairs.txt" as read, with its results folder and every family
// switch at its default.
DalvexRun Record(int format, Rows matings, std::vector<double> popF = {},
                 std::vector<double> popM = {}) {
  DalvexRun r = kvx_test::RunAsRead(format, std::move(matings), std::move(popF), std::move(popM),
                                    "pairs.txt");
  r.resultsDir = "Dlv_Results/";
  r.allDefault = true;
  return r;
}

// A model family, by its switch.
using Family = bool DalvexRun::*;
constexpr Family kChoice = &DalvexRun::models_choice;
constexpr Family kBias = &DalvexRun::models_bias;
constexpr Family kFemCompet = &DalvexRun::models_femcompet;
constexpr Family kMaleCompet = &DalvexRun::models_malecompet;
constexpr Family kSepPar = &DalvexRun::models_seppar;
constexpr Family kDouble = &DalvexRun::models_double;

// The family switches of `r`, in the order of kFamilySwitches.
std::vector<bool> SwitchesOf(const DalvexRun& r) {
  std::vector<bool> on;
  for (const FamilySwitch& s : kFamilySwitches) on.push_back(r.*s.on);
  return on;
}
// The switches with the families `on` turned on and every other family off.
std::vector<bool> On(std::initializer_list<Family> on) {
  DalvexRun r;
  for (const FamilySwitch& s : kFamilySwitches) r.*s.on = false;
  for (const Family f : on) r.*f = true;
  return SwitchesOf(r);
}
// The switches that the continuous branch sets, under allDefault, when the
// trait tests find `found`: each by its rule in kFamilySwitches (the rules
// themselves are held by ContinuousBranch.EachFamilyFollowsTheOutcomesOfItsRule).
std::vector<bool> ChosenFor(const TraitTestOutcome& found) {
  std::vector<bool> on;
  for (const FamilySwitch& s : kFamilySwitches) on.push_back(s.continuous(found));
  return on;
}
// The outcomes of the trait tests that the phase tests below meet.
constexpr TraitTestOutcome kAssortative{false, false, true};
constexpr TraitTestOutcome kFemaleSelection{true, false, false};
constexpr TraitTestOutcome kMaleSelection{false, true, false};
constexpr TraitTestOutcome kAssortativeAndMale{false, true, true};
void SetSwitches(DalvexRun& r, const std::vector<bool>& on) {
  for (std::size_t s = 0; s < std::size(kFamilySwitches); ++s) r.*kFamilySwitches[s].on = on[s];
}

// Runs the phase inside the current working directory (which must hold
// "Dlv_Results"); returns its result, `out` gets standard output. An exception
// of the phase is caught and its text put into `error`.
struct Outcome {
  bool go = false;
  std::string out;
  std::string error;  // "" when the phase returned
};
Outcome RunPhase(DalvexRun& r) {
  Outcome o;
  o.out = kvx_test::StdoutOf([&] {
    try {
      o.go = ContinuousBranch(r);
    } catch (const std::string& text) {
      o.error = text;
    } catch (const std::invalid_argument& e) {
      o.error = e.what();
    }
  });
  return o;
}

struct Cwd : TempCwd {
  Cwd() { std::filesystem::create_directory("Dlv_Results"); }
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Naive twins of the tests of one sex. The mean and sample variance of the
// values that are not the marker, in long double.
std::pair<long double, long double> MeanVar(const std::vector<double>& values) {
  long double sum = 0, n = 0;
  for (double v : values)
    if (v != kMissing) sum += v, n += 1;
  const long double mean = sum / n;
  long double ss = 0;
  for (double v : values)
    if (v != kMissing) ss += (v - mean) * (v - mean);
  return {mean, ss / (n - 1)};
}

// Two-sided Student-t tail with nu degrees of freedom by Simpson's rule on the
// density over [0, |t|]: P = 1 - 2 * integral (20000 intervals; the error is
// far below 1e-12 for these arguments).
long double StudentTailBySimpson(long double t, int nu) {
  const long double c = std::exp(std::lgamma((nu + 1) / 2.0L) - std::lgamma(nu / 2.0L)) /
                        std::sqrt(nu * 3.14159265358979323846264338327950288L);
  auto f = [&](long double x) { return c * std::pow(1 + x * x / nu, -(nu + 1) / 2.0L); };
  const int m = 20000;
  const long double a = std::fabs(t), h = a / m;
  long double s = f(0) + f(a);
  for (int i = 1; i < m; ++i) s += f(i * h) * (i % 2 ? 4 : 2);
  return 1 - 2 * s * h / 3;
}

void ExpectRelNear(double actual, long double expected, const char* what) {
  EXPECT_LE(std::fabs(actual - expected), 1e-10L * std::fabs(expected))
      << what << ": " << actual << " vs " << (double)expected;
}

}  // namespace

TEST(ContinuousBranch, UncorrelatedFormat5EndsTheAnalysisWithItsReportAlone) {
  Cwd cwd;
  DalvexRun r = Record(5, Uncorrelated());
  const Outcome o = RunPhase(r);
  EXPECT_EQ(o.error, "");
  EXPECT_FALSE(o.go);
  EXPECT_EQ(o.out, "BEGIN CONTINUOUS ANALYSIS\n\nEnd of Dalvex analysis\n");
  EXPECT_TRUE(r.table.matings.empty());  // released
  EXPECT_EQ(SwitchesOf(r), On({}));
  const std::string report = ReadFile(kQReport);
  EXPECT_NE(report.find("\nQuantitative tests\nFile name: pairs.txt\nObserved matings: 8\n"),
            std::string::npos)
      << report;
  EXPECT_TRUE(EndsWith(report,
                       "ASSORTATIVE MATING\n**********************************\n"
                       "Rho (pval)=-0.135850 (0.748399).\n\n"
                       "QJpsi (pval)=0.018802 (0.698137).\n\n"))
      << report;  // values: mpmath, tests/fixtures/continuous/make_expected.py
  EXPECT_FALSE(FileExists(kClassReport));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("Dlv_Results"),
                          std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(kvx_test::ContinuousEndReports("pairs.txt").size()));
}

TEST(ContinuousBranch, CorrelatedFormat5GoesOnAsFormat1WithChoiceAndBias) {
  Cwd cwd;
  DalvexRun r = Record(5, Correlated());
  const Outcome o = RunPhase(r);
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.go);
  EXPECT_EQ(r.format, 1);
  EXPECT_EQ(SwitchesOf(r), ChosenFor(kAssortative));
  EXPECT_EQ(o.out,
            "BEGIN CONTINUOUS ANALYSIS\nUpdate data\n"
            "\nContinuous data was converted to a discrete mating table with 2 classes:\n"
            "\nMatings (rows are females, columns are males)\n6\t1\t\n0\t5\t\n"
            "Going to discrete analysis\n");
  ASSERT_EQ(r.classes.size(), 2u);
  EXPECT_EQ(r.classes[0].first, 9.5);
  EXPECT_TRUE(FileExists(kClassReport));
  EXPECT_TRUE(EndsWith(ReadFile(kClassReport),
                       "[9.5-11.1)\n[11.1-14.3)\n\nMatings (rows are "
                       "females, columns are males)\n6\t1\t\n0\t5\t\n"));
}

TEST(ContinuousBranch, APValueEqualToTheLevelIsSignificant) {
  // Every pairing of 9, 10 and 11: the correlation is exactly 0, so Rho and
  // QJpsi have P 1, which -sl 1 equals. The run goes on to the classes.
  Rows grid;
  for (double f : {9.0, 10.0, 11.0})
    for (double m : {9.0, 10.0, 11.0}) grid.push_back({f, m});
  Cwd cwd;
  DalvexRun r = Record(5, grid);
  r.SL = 1.0;
  const Outcome o = RunPhase(r);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(r.Rho, Pair(0.0, 1.0));
  EXPECT_EQ(r.QJpsi.second, 1.0);
  EXPECT_TRUE(o.go);
  EXPECT_EQ(r.format, 1);
  EXPECT_EQ(SwitchesOf(r), ChosenFor(kAssortative));
  EXPECT_TRUE(FileExists(kClassReport));
  EXPECT_TRUE(EndsWith(o.out, "Going to discrete analysis\n")) << o.out;
}

TEST(ContinuousBranch, SexualSelectionTestsAgreeWithIndependentFormulas) {
  // One mating has the female marker: the correlation and the mated females'
  // moments use the 10 other rows (also for that row's male value), while the
  // chi-square statistic n J and the t statistic use all n = 11 matings.
  const std::vector<double> f{8.5, 9.5, 10.5, 11.5, 12.5, 9.0, 11.0, 12.0, kMissing, 10.0, 11.5};
  const std::vector<double> m{9.1, 10.3, 11.0, 10.2, 11.9, 9.8, 10.9, 11.4, 10.0, 10.6, 12.0};
  Cwd cwd;
  DalvexRun r = Record(4, Zip(f, m), kPopF, kPopM);
  r.allDefault = false;
  const Outcome o = RunPhase(r);
  // The marker stretches the class range down to -99: no class table exists,
  // and the report was written before the conversion failed.
  EXPECT_EQ(o.error, kPopulationClassError);
  EXPECT_TRUE(FileExists(kQReport));
  EXPECT_FALSE(FileExists(kClassReport));

  std::vector<double> mf, mm;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i] != kMissing) mf.push_back(f[i]), mm.push_back(m[i]);
  const long double n = 11;
  const struct {
    const char* sex;
    std::vector<double> mated, population;
    Pair QJ, tQJ;
  } sexes[] = {{"females", mf, kPopF, r.QJps1, r.tQJps1}, {"males", mm, kPopM, r.QJps2, r.tQJps2}};
  for (const auto& s : sexes) {
    SCOPED_TRACE(s.sex);
    const auto [mean, var] = MeanVar(s.mated);
    const auto [pmean, pvar] = MeanVar(s.population);
    const long double d = mean - pmean;
    // Symmetric Kullback-Leibler divergence of N(mean, var) and N(pmean, pvar):
    // KL(1||2) + KL(2||1) = (v1/v2 + v2/v1)/2 - 1 + d^2 (1/v1 + 1/v2)/2.
    const long double J = (var / pvar + pvar / var) / 2 - 1 + d * d * (1 / var + 1 / pvar) / 2;
    ExpectRelNear(s.QJ.first, J, "J");
    ExpectRelNear(s.QJ.second, std::exp(-n * J / 2), "chi-square P, 2 df: exp(-x/2)");
    ExpectRelNear(s.tQJ.first, d * d / var, "d^2/var");
    ExpectRelNear(s.tQJ.second, StudentTailBySimpson(d * std::sqrt(n / var), 10), "t-test P");
  }
}

TEST(ContinuousBranch, TestsThatCannotBeMadeCountAsSignificant) {
  // Every female of the population has the same value (vF = 0): the female
  // tests are not computed and keep -99, which counts as significant, so the
  // run goes on (and the conversion then finds every female in one class).
  // All other tests are far from significant.
  Cwd cwd;
  DalvexRun r = Record(4, Zip(kMatedF, {8.7, 12.2, 9.7, 8.2, 11.2, 12.7, 10.2, 11.7, 9.2, 10.7}),
                       std::vector<double>(10, 10.0), kPopM);
  const Outcome o = RunPhase(r);
  EXPECT_EQ(o.error, kPopulationClassError);
  EXPECT_EQ(r.QJps1, kNotComputed);
  EXPECT_EQ(r.tQJps1, kNotComputed);
  EXPECT_GT(r.Rho.second, 0.05);
  EXPECT_GT(r.QJpsi.second, 0.05);
  EXPECT_EQ(r.QJps2.second, 1.0);  // the mated males are their population
  EXPECT_EQ(SwitchesOf(r), ChosenFor(kFemaleSelection));
  EXPECT_NE(ReadFile(kQReport).find("*** FEMALES****\nQJps1 (pval)=-99.000000 (-99.000000).\n\n"
                                    "t-testQJps1 (pval)=-99.000000 (-99.000000).\n\n"),
            std::string::npos);
}

TEST(ContinuousBranch, OnlyTheMatedMalesDifferFromTheirPopulation) {
  Cwd cwd;
  DalvexRun r = Record(4, MalesDiffer(), kPopF, kPopM);
  const Outcome o = RunPhase(r);
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.go);
  EXPECT_EQ(r.format, 0);
  EXPECT_EQ(SwitchesOf(r), ChosenFor(kMaleSelection));
  EXPECT_EQ(r.table.premating_females, std::vector<double>({5, 5}));
  EXPECT_EQ(r.table.premating_males, std::vector<double>({5, 5}));
  EXPECT_EQ(r.table.matings, Rows({{0, 5}, {0, 5}}));
  EXPECT_TRUE(EndsWith(o.out, "Going to discrete analysis\n"));
}

TEST(ContinuousBranch, SwitchesSetByTheUserAreLeftAlone) {
  const std::vector<bool> chosen = On({kBias, kFemCompet, kDouble});
  struct Case {
    const char* name;
    DalvexRun r;
    bool go;
  };
  Case cases[] = {{"no test significant", Record(5, Uncorrelated()), false},
                  {"male tests significant", Record(4, MalesDiffer(), kPopF, kPopM), true}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cwd cwd;
    c.r.allDefault = false;
    SetSwitches(c.r, chosen);
    const Outcome o = RunPhase(c.r);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.go, c.go);
    EXPECT_EQ(SwitchesOf(c.r), chosen);
  }
}

TEST(ContinuousBranch, EachFamilyFollowsTheOutcomesOfItsRule) {
  // The families that the trait tests turn on under allDefault, for each
  // outcome: mate choice and bias with assortative mating, each sex's
  // selection family with that sex's selection, and the families that join
  // the two effects with assortative mating and either selection. A family of
  // kFamilySwitches is named in the rows whose outcome turns it on.
  const struct {
    bool female, male, assortative;
    std::vector<bool> on;
  } rows[] = {
      {false, false, false, On({})},
      {false, false, true, On({kChoice, kBias})},
      {true, false, false, On({kFemCompet})},
      {false, true, false, On({kMaleCompet})},
      {true, true, false, On({kFemCompet, kMaleCompet})},
      {true, false, true, On({kChoice, kBias, kFemCompet, kSepPar, kDouble})},
      {false, true, true, On({kChoice, kBias, kMaleCompet, kSepPar, kDouble})},
      {true, true, true, On({kChoice, kBias, kFemCompet, kMaleCompet, kSepPar, kDouble})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("female ") + (row.female ? "1" : "0") + ", male " +
                 (row.male ? "1" : "0") + ", assortative " + (row.assortative ? "1" : "0"));
    EXPECT_EQ(ChosenFor(TraitTestOutcome{row.female, row.male, row.assortative}), row.on);
  }
}

TEST(ContinuousBranch, TooFewMatingsEndTheRunBeforeAnyReport) {
  const struct {
    const char* name;
    Rows matings;
    std::string error;
  } cases[] = {
      {"four matings", {{1, 2}, {2, 3}, {3, 1}, {4, 4}}, "\n Not enough matings in file pairs.txt"},
      {"three female values",
       {{1, 2}, {kMissing, 3}, {2, 2}, {kMissing, 1}, {3, 5}},
       "Too low sample size in regcorrelxy: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cwd cwd;
    DalvexRun r = Record(5, c.matings);
    const Outcome o = RunPhase(r);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, "BEGIN CONTINUOUS ANALYSIS\n");
    EXPECT_FALSE(FileExists(kQReport));
  }
}

TEST(ContinuousBranch, InfiniteOrUndefinedStatisticsDoNotEndTheRun) {
  // A perfect relation: h and t are infinite, both P values 0.
  {
    Cwd cwd;
    DalvexRun r = Record(
        5, Zip({10, 10.5, 11, 11.5, 12, 12.5, 13, 13.5}, {10, 10.5, 11, 11.5, 12, 12.5, 13, 13.5}));
    const Outcome o = RunPhase(r);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.go);
    EXPECT_EQ(r.Rho, Pair(1.0, 0.0));
    EXPECT_EQ(r.QJpsi, Pair(kInf, 0.0));
    EXPECT_NE(ReadFile(kQReport).find("Rho (pval)=1.000000 (0.000000).\n\n"
                                      "QJpsi (pval)=inf (0.000000).\n\n"),
              std::string::npos);
  }
  // Every mated male has one value. Away from the population mean J and t are
  // infinite (P 0, significant); at the population mean (d = 0) they are 0
  // times infinity, not numbers, and not significant. The correlation does not
  // exist: Rho = (0, 1) and QJpsi keeps -99, which is significant.
  const std::vector<double> popF{7.5, 8.0, 8.5, 9.0, 9.5, 10.0, 10.5, 11.0, 11.5, 12.0};
  const std::vector<double> popM{7.5, 8.0, 8.5, 9.0, 9.5, 10.5, 11.0, 11.5, 12.0, 12.5};  // mean 10
  const std::vector<double> matedF{7.5, 12.0, 8.5, 11.0, 9.5, 10.0, 10.5, 9.0, 11.5, 8.0};
  const struct {
    double male;
    bool infinite, malecompet;
  } cases[] = {{11.5, true, true}, {10.0, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.male);
    Cwd cwd;
    DalvexRun r = Record(4, Zip(matedF, std::vector<double>(10, c.male)), popF, popM);
    const Outcome o = RunPhase(r);
    EXPECT_EQ(o.error, "");
    EXPECT_TRUE(o.go);
    EXPECT_EQ(r.Rho, Pair(0.0, 1.0));
    EXPECT_EQ(r.QJpsi, kNotComputed);
    EXPECT_EQ(r.QJps1, Pair(0.0, 1.0));
    if (c.infinite) {
      EXPECT_EQ(r.QJps2, Pair(kInf, 0.0));
      EXPECT_EQ(r.tQJps2, Pair(kInf, 0.0));
    } else {
      EXPECT_TRUE(std::isnan(r.QJps2.first) && std::isnan(r.QJps2.second));
      EXPECT_TRUE(std::isnan(r.tQJps2.first) && std::isnan(r.tQJps2.second));
    }
    EXPECT_EQ(SwitchesOf(r), ChosenFor(c.malecompet ? kAssortativeAndMale : kAssortative));
    EXPECT_NE(ReadFile(kQReport).find("t-testQJps2 (pval)="), std::string::npos);
    EXPECT_EQ(r.format, 0);
  }
}

TEST(ContinuousBranch, DiscreteFormatsPassThrough) {
  Cwd cwd;
  DalvexRun r = Record(0, {{3, 4}, {5, 6}}, {7, 8}, {9, 10});
  const Outcome o = RunPhase(r);
  EXPECT_TRUE(o.go);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(SwitchesOf(r), SwitchesOf(DalvexRun{}));  // the defaults
  EXPECT_FALSE(FileExists(kQReport));
}

TEST(ContinuousBranch, LostReportsAreNamedAndTheBranchGoesOn) {
  struct Case {
    const char* label;
    Rows matings;
    const char* lost;
    bool go;
  };
  const Case cases[] = {
      // The early end (no significant test) with its one report lost.
      {"early end", Uncorrelated(), kQReport, false},
      {"tests report of a converted run", Correlated(), kQReport, true},
      {"class intervals", Correlated(), kClassReport, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Cwd cwd;
    std::filesystem::create_symlink("/dev/full", c.lost);
    DalvexRun r = Record(5, c.matings);
    const Outcome o = RunPhase(r);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.go, c.go);
    EXPECT_NE(o.out.find("\nKvx error: the result file " + std::string(c.lost) +
                         " could not be written: No space left on device\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(EndStatus(r), 1);
    // The other report of a converted run is complete.
    if (c.go) {
      const char* other = c.lost == kQReport ? kClassReport : kQReport;
      EXPECT_TRUE(EndsWith(ReadFile(other), c.lost == kQReport ? "\n0\t5\t\n" : ").\n\n"));
    }
  }
}

namespace {

std::string MaleValueWarning(int pairs, bool format4) {
  return "Missing values in file pairs.txt: " + std::to_string(pairs) +
         " mated pair(s) have the male value -99. The correlation of mated pairs leaves out only "
         "the pairs whose female value is -99, so these pairs enter it with -99 as the male value, "
         "which distorts Rho and QJpsi" +
         (format4 ? "; they enter the mated males' mean and variance too, which distorts QJps2 "
                    "and t-testQJps2"
                  : "") +
         "\n";
}

std::string FemaleValueWarning(int pairs) {
  return "Missing values in file pairs.txt: " + std::to_string(pairs) +
         " mated pair(s) have the female value -99. The sexual-selection tests count these pairs "
         "in the sample size n but leave them out of the mated females' and males' means and "
         "variances; n enters the chi-square of n*J and the t-tests with n - 1 degrees of "
         "freedom, which distorts the P values of QJps1, t-testQJps1, QJps2 and t-testQJps2\n";
}

std::string ClassRangeWarning(int values, const std::string& max) {
  return "Missing values in file pairs.txt: " + std::to_string(values) +
         " trait value(s) are -99. The conversion into classes counts them as measured values: "
         "the class range runs from -99 to " +
         max +
         " and the values -99 are counted in the class that holds -99, which distorts the "
         "classes and the mating table\n";
}

Rows With(Rows rows, const Rows& more) {
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

std::vector<double> WithMissing(std::vector<double> values, int count) {
  values.insert(values.end(), static_cast<std::size_t>(count), kMissing);
  return values;
}

}  // namespace

TEST(ContinuousBranch, MissingValuesThatCountAsNumbersAreWarnedAbout) {
  Rows format4 = Zip(kMatedF, {11.2, 11.7, 12.2, 12.7, 11.2, 11.7, 12.2, 12.7, 11.7, kMissing});
  struct Case {
    const char* label;
    int format;
    double SL;  // 0.9 where the run must convert: every test is significant then
    Rows matings;
    std::vector<double> popF, popM;
    std::vector<std::string> warnings;
    std::string error;
  };
  const Case cases[] = {
      // A female -99 drops its pair from the correlation: no warning; a male
      // -99 enters it. Both enter the class range.
      {"format 5, one pair of each kind",
       5,
       0.9,
       With(Correlated(), {{kMissing, 10.5}, {9.5, kMissing}}),
       {},
       {},
       {MaleValueWarning(1, false), ClassRangeWarning(2, "12.7")},
       ""},
      {"female value missing, no conversion",
       5,
       0.05,
       With(Uncorrelated(), {{kMissing, 11.0}}),
       {},
       {},
       {},
       ""},
      // The class of -99 holds no female value: the warning comes before the
      // conversion fails.
      {"male value missing, no class fits",
       5,
       0.9,
       With(Correlated(), {{9.5, kMissing}}),
       {},
       {},
       {MaleValueWarning(1, false), ClassRangeWarning(1, "12.7")},
       "\nEven 2 classes leave a class without a female or a male mating value in MakeClasses: "
       "the values cannot be put into classes\n"},
      // Population values count in the class range too (five of each sex
      // fill the class of -99).
      {"format 4, mated male and populations",
       4,
       0.9,
       format4,
       WithMissing(kPopF, 5),
       WithMissing(kPopM, 5),
       {MaleValueWarning(1, true), ClassRangeWarning(11, "12.7")},
       ""},
      // A pair with both values -99 is left out of the correlation: the male
      // warning does not count it.
      {"format 5, both values missing",
       5,
       0.05,
       With(Uncorrelated(), {{kMissing, kMissing}, {11.0, kMissing}, {kMissing, kMissing}}),
       {},
       {},
       {MaleValueWarning(1, false)},
       ""},
      // Format 4 counts the pairs of a female -99 in the n of the
      // sexual-selection tests, whatever their male value.
      {"format 4, mated females missing",
       4,
       0.05,
       With(MalesDiffer(), {{kMissing, 11.7}, {kMissing, kMissing}}),
       WithMissing(kPopF, 5),
       WithMissing(kPopM, 5),
       {FemaleValueWarning(2), ClassRangeWarning(13, "12.7")},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Cwd cwd;
    DalvexRun r = Record(c.format, c.matings, c.popF, c.popM);
    r.SL = c.SL;
    const Outcome o = RunPhase(r);
    EXPECT_EQ(o.error, c.error);
    std::string log;
    std::size_t at = 0;
    for (const std::string& w : c.warnings) {
      const std::size_t found = o.out.find(w + "\n", at);  // each followed by an empty line
      EXPECT_NE(found, std::string::npos) << w << "\nin\n" << o.out;
      if (found != std::string::npos) at = found + w.size();
      log += w + "\n";
    }
    EXPECT_EQ(o.out.find("Missing values", at), std::string::npos) << o.out;
    EXPECT_EQ(FileExists("Dalvex_Data_WARNING.log") ? ReadFile("Dalvex_Data_WARNING.log") : "",
              log);
  }
}
