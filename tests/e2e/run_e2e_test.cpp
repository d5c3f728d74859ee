// Whole analyses through the real engine: the four model-based reports of a
// table with premating counts, the discrete-tests report alone of a table
// without them, accumulate mode, the no-significant-test banner and a bad
// criterion.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "run_test_util.h"
#include "test_util.h"

using kvx_test::FileExists;
using kvx_test::ReadFile;
using kvx_test::RunEngine;
using kvx_test::TempCwd;

namespace {

// Ends with a slash so a file name can be appended directly, as the copy_file in the accumulate
// test does; the same string is passed as -path.
const std::string kExamplesDir = std::string(KVX_EXAMPLES_DIR) + "/";
const std::string kRunDir = std::string(KVX_FIXTURES_DIR) + "/run/";
// Passed as extratext to Header, which adds its own newline after it, so in the expected header
// the banner is followed by an empty line before "File name:".
const std::string kBanner =
    "************************\nNO SIGNIFICANT test\n************************\n";
// The last text on standard output after a finished run; the bad-criterion test checks that it is
// absent.
const std::string kEnd = "\nEnd of Dalvex analysis\n";

// The size check comes first because s.size() - tail.size() is unsigned and would wrap around for
// a short s.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The report text after its time-stamp line.
std::string Body(const std::string& path) {
  const std::string text = ReadFile(path);
  // If the text has no newline, find gives npos and npos + 1 wraps to 0, so the whole text is
  // returned.
  return text.substr(text.find('\n') + 1);
}

// The names of the files in Dlv_Results/.
std::set<std::string> ResultFiles() {
  std::set<std::string> names;
  // directory_iterator throws filesystem_error if Dlv_Results does not exist, so a run that made
  // no folder fails the test here.
  for (const auto& entry : std::filesystem::directory_iterator("Dlv_Results"))
    names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> Names(const std::vector<std::string>& list) {
  return {list.begin(), list.end()};
}

// The expected start of every report, which the tests match with rfind(header, 0) == 0, a prefix
// check. An empty extratext adds no line at all.
std::string Header(const std::string& extratext, const std::string& name, const std::string& n) {
  const std::string d69(69, '-');
  return "\n" + std::string(48, '-') + "\nKovrin version 1.0\n" + d69 + "\n" +
         "Kovrin project: analysis of sexual selection and assortative mating\n"
         "Documentation: README.md of the Kovrin project\n" +
         d69 + "\n" + (extratext.empty() ? "" : extratext + "\n") + "File name: " + name +
         "\nObserved matings: " + n + "\n";
}

// The example table of examples/example_format0_small.txt, row-major, and its
// premating counts.
const double kCounts[9] = {20, 5, 3, 6, 18, 7, 2, 6, 15};
// The male and female counts each sum to 100, so dividing by 100 gives the proportions; the nine
// cell counts sum to 82, the "Observed matings" of the header.
const double kMales[3] = {40, 35, 25};
const double kFemales[3] = {30, 40, 30};

// Log-likelihood of propensities m on the example table, from the model's
// definition: q = p1 p2 m / sum(p1 p2 m), logL = sum n ln q.
double ExampleLogL(const double m[9]) {
  double w[9], W = 0;
  for (int k = 0; k < 9; ++k) {
    // Row k / 3 picks the female and column k % 3 picks the male. For example, k = 5 gives 0.40 *
    // 0.25 * m[5].
    w[k] = kFemales[k / 3] / 100 * kMales[k % 3] / 100 * m[k];
    W += w[k];
  }
  double logL = 0;
  for (int k = 0; k < 9; ++k) logL += kCounts[k] * std::log(w[k] / W);
  return logL;
}

// Two decimals, the precision the models report prints for log-L and the MLEs.
std::string Fixed2(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

}  // namespace

TEST(RunEngine, TableWithPrematingCountsWritesTheFourReports) {
  TempCwd cwd;
  const auto res = RunEngine({"-path", kExamplesDir, "-input", "example_format0_small.txt",
                              "-fixseed", "1", "-numiter", "200"});
  ASSERT_EQ(res.status, 0) << res.out;
  EXPECT_TRUE(EndsWith(res.out, kEnd));
  const std::string dir = "Dlv_Results/";
  const std::string header = Header("", "example_format0_small.txt", "82");

  const std::string discrete = Body(dir + "Discrete_Tests_Kov_example_format0_small.txt.out");
  EXPECT_EQ(discrete.rfind(header, 0), 0u) << discrete;
  EXPECT_NE(discrete.find("DEVIATION FROM RANDOM MATING\n"), std::string::npos);
  EXPECT_NE(discrete.find("Jpti    \tP (8)  \n"), std::string::npos);
  EXPECT_NE(discrete.find("JptiPval\tJpsiPval\tJpssPval\tJps1Pval\tJps2Pval\n\n"),
            std::string::npos);

  const std::string models = Body(dir + "Models_Explained_Kov_example_format0_small.txt.out");
  EXPECT_EQ(models.rfind(header, 0), 0u);
  // Every default family, in fitting order, each followed by its block.
  const char* names[] = {"M0",        "C-1P",      "C-3P",       "C-2P",       "B-2P",
                         "B-5P",      "Sfem-1P",   "Sfem-2P",    "SfemC-2P",   "SfemC-HP",
                         "SfemCA-HP", "SfemC-2Pc", "SfemC-HPc ", "Smale-1P",   "Smale-2P",
                         "SmaleC-2P", "SmaleC-HP", "SmaleCA-HP", "SmaleC-2Pc", "SmaleC-HPc",
                         "S2-2P",     "S2-4P",     "Msat-8P"};
  // Each search starts just after the previous match, so the names must appear in this order and
  // not just somewhere in the report.
  std::size_t at = 0;
  for (const char* name : names) {
    const std::size_t found = models.find("\n" + std::string(name) + ": ", at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found + 1;
  }
  // Log-likelihoods recomputed from the models' definitions: M0 (every
  // propensity 1) and C-1P (c = P_R S / (N_R Q) on the homotype cells).
  const double ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  // With every propensity 1, q is just p1 p2, and the printed MLE is 1.00.
  EXPECT_NE(models.find("M0: Random mating model: mij = 1 for every i and j\n1\t1\t1\t\n1\t1\t1\t\n"
                        "1\t1\t1\t\n\nlog-L \tMLEs\n" +
                        Fixed2(ExampleLogL(ones)) + "\t1.00\t\n"),
            std::string::npos);
  // S and Q are the counts and expected proportions on the diagonal, NR and PR those off it. Here
  // S = 53, NR = 29, Q = 0.12 + 0.14 + 0.075 = 0.335 and PR = 0.665.
  double S = 0, Q = 0, NR = 0, PR = 0;
  for (int k = 0; k < 9; ++k) {
    const double w = kFemales[k / 3] / 100 * kMales[k % 3] / 100;
    if (k / 3 == k % 3)
      S += kCounts[k], Q += w;
    else
      NR += kCounts[k], PR += w;
  }
  // With the numbers above, c = 0.665 * 53 / (29 * 0.335), which is about 3.63; that is the value
  // the C-1P line must show.
  const double c = PR * S / (NR * Q);
  const double choice[9] = {c, 1, 1, 1, c, 1, 1, 1, c};
  EXPECT_NE(models.find("log-L \tMLEs\n" + Fixed2(ExampleLogL(choice)) + "\t" + Fixed2(c) + "\t\n"),
            std::string::npos);
  EXPECT_NE(models.find("\nOVERDISPERSION\n"), std::string::npos);

  const std::string multi = Body(dir + "AICc_MultiModel_Kov_example_format0_small.txt.out");
  EXPECT_EQ(multi.rfind(header, 0), 0u);
  EXPECT_NE(multi.find("MULTI-MODEL INFERENCE AND BEST FIT MODELS"), std::string::npos);
  EXPECT_NE(multi.find("\nAICc:\n____\n\nMULTIMODEL INFERENCE*\n"), std::string::npos);
  EXPECT_EQ(multi.find("nan"), std::string::npos);

  const std::string best = Body(dir + "AICc_BestFitModel_Kov_example_format0_small.txt.out");
  EXPECT_EQ(best.rfind(header, 0), 0u);
  EXPECT_NE(best.find("                  BEST AICc MODEL\n"), std::string::npos);
  // The weights of the listed models and the best model agree across reports.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(best, m, std::regex("Model\tDelta\tWeight\n([^\t]+)\t0\\.00\t")));
  EXPECT_NE(multi.find("Model\tDelta\tWeight\n" + m[1].str() + "\t0.0000\t"), std::string::npos);
}

TEST(RunEngine, TableWithoutPrematingCountsWritesTheDiscreteTestsAlone) {
  TempCwd cwd;
  const auto res =
      RunEngine({"-path", kExamplesDir, "-input", "example_format1.txt", "-numiter", "100"});
  ASSERT_EQ(res.status, 0) << res.out;
  EXPECT_TRUE(EndsWith(res.out, kEnd));
  // Only the discrete-tests report is written, because the table has no premating counts.
  EXPECT_EQ(ResultFiles(), Names(kvx_test::DiscreteTestsReports("example_format1.txt")));
  const std::string discrete = Body("Dlv_Results/Discrete_Tests_Kov_example_format1.txt.out");
  EXPECT_EQ(discrete.rfind(Header("", "example_format1.txt", "50"), 0), 0u) << discrete;
  // The report must end with the JpsiPval heading, an empty line, one p-value of the form 0.xxxxxx
  // or 1.xxxxxx, and an empty line.
  EXPECT_TRUE(std::regex_search(discrete, std::regex("\nJpsiPval\n\n[01]\\.[0-9]{6}\n\n$")))
      << discrete;
  EXPECT_EQ(discrete.find("DEVIATION FROM RANDOM MATING"), std::string::npos);
}

TEST(RunEngine, NoSignificantTestPutsTheBannerInEveryModelReport) {
  TempCwd cwd;
  const auto res =
      RunEngine({"-path", kRunDir, "-input", "random_mating_2x2.txt", "-numiter", "100"});
  ASSERT_EQ(res.status, 0) << res.out;
  // Every model report must start with the header carrying the banner.
  const std::string header = Header(kBanner, "random_mating_2x2.txt", "100");
  for (const std::string& report : kvx_test::ModelRunReports("random_mating_2x2.txt")) {
    const std::string body = Body("Dlv_Results/" + report);
    EXPECT_EQ(body.rfind(header, 0), 0u) << report << "\n" << body;
  }
}

TEST(RunEngine, AccumulateModeAppendsOneLinePerRun) {
  TempCwd cwd;
  // The copy goes into the working directory, and the runs give no -path, so the engine reads it
  // from there.
  std::filesystem::copy_file(kExamplesDir + "example_format0_small.txt", "pop_12.txt");
  for (int run = 0; run < 2; ++run) {
    const auto res = RunEngine({"-input", "pop_12.txt", "-accum", "1"});
    ASSERT_EQ(res.status, 0) << res.out;
  }
  EXPECT_EQ(ResultFiles(), Names(kvx_test::AccumulationReports("pop_12.txt", "MP_pop_pti.xls")));
  const std::string table = ReadFile("Dlv_Results/MP_pop_pti.xls");
  const std::string values9 = "(-?[0-9]+\\.[0-9]{4}\t){9}";
  const std::regex line("Dlv_Results/MP_pop_pti\\.xls\t12\t" + values9 + "\t" + values9 + "\t" +
                        values9 + "\n");
  std::smatch m;
  // regex_match must cover the whole first half, so that half must be exactly one line. Since the
  // halves are then compared, the file holds exactly two identical lines.
  ASSERT_TRUE(std::regex_match(table.substr(0, table.size() / 2), line)) << table;
  // Accumulate mode draws no resamples, so the two runs give the same line.
  EXPECT_EQ(table.substr(0, table.size() / 2), table.substr(table.size() / 2));
}

TEST(RunEngine, LowerCaseCriterionEndsWithTheBestFitWritersMessage) {
  TempCwd cwd;
  // "kic" is not an accepted criterion, so the run stops with status 1 inside the best-fit writer.
  const auto res = RunEngine({"-path", kExamplesDir, "-input", "example_format0_small.txt", "-ic",
                              "kic", "-numiter", "100"});
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(
      EndsWith(res.out, "\nKvx error: Bad Information Criterion in writeBestFit function\n"));
  EXPECT_EQ(res.out.find(kEnd), std::string::npos);
  // The report names start with the criterion as given. The multi-model report holds only its
  // title and a row of 62 asterisks, and the best-fit report holds only its header.
  const std::string multi = Body("Dlv_Results/kic_MultiModel_Kov_example_format0_small.txt.out");
  EXPECT_TRUE(EndsWith(
      multi, "MULTI-MODEL INFERENCE AND BEST FIT MODELS\n" + std::string(62, '*') + "\n\n"));
  const std::string best = Body("Dlv_Results/kic_BestFitModel_Kov_example_format0_small.txt.out");
  EXPECT_EQ(best, Header("", "example_format0_small.txt", "82"));
  // The models report is written before the failure and stays in place.
  EXPECT_TRUE(FileExists("Dlv_Results/Models_Explained_Kov_example_format0_small.txt.out"));
}
