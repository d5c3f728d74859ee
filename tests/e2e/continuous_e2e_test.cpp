// The real engine on trait values of mated pairs (formats 4 and 5): the
// reports of the continuous branch, its console lines and exit statuses.
//
// The expected reports in tests/fixtures/continuous/*.qtests and *.classes
// (each report without its first line, the time stamp) were written by
// make_expected.py in that folder, which computes every statistic and P value
// with mpmath at 40 digits from the definitions, independently of the engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_test_util.h"
#include "test_util.h"

using kvx_test::FileExists;
using kvx_test::ReadFile;
using kvx_test::RunEngine;
using kvx_test::TempCwd;

namespace {

const std::string kDir = std::string(KVX_FIXTURES_DIR) + "/continuous/";
const std::string kEnd = "\nEnd of Dalvex analysis\n";

// A report without its first line (the time stamp).
std::string WithoutTimeStamp(const std::string& text) {
  const std::size_t eol = text.find('\n');
  return eol == std::string::npos ? std::string() : text.substr(eol + 1);
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::size_t Count(const std::string& s, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

std::size_t FilesIn(const std::string& dir) {
  return std::distance(std::filesystem::directory_iterator(dir),
                       std::filesystem::directory_iterator());
}

}  // namespace

TEST(ContinuousEngine, ReportsConsoleAndStatusOfEachKindOfData) {
  struct Case {
    std::string stem;
    std::vector<std::string> extra;
    std::string ext;
    bool converted;  // the class-intervals report exists and the run goes on
  };
  const Case cases[] = {
      {"format5_uncorrelated", {}, ".out", false},
      {"format5_uncorrelated", {"-accum", "1"}, ".xls", false},
      {"format5_correlated", {}, ".out", true},
      {"format5_perfect_line", {}, ".out", true},  // r = 1: Rho P 0, QJpsi infinite
      {"format4_males_differ", {}, ".out", true},
      {"format4_mated_males_equal", {}, ".out", true},  // male J and t infinite
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem + c.ext);
    TempCwd cwd;
    std::vector<std::string> args{"-path", kDir, "-input", c.stem + ".txt"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto res = RunEngine(args);
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(Count(res.out, "BEGIN CONTINUOUS ANALYSIS\n"), 1u);

    const std::string q = "Dlv_Results/Quantitative_tests_KovFile_" + c.stem + ".txt" + c.ext;
    const std::string k = "Dlv_Results/Class_Intervals_KovFile_" + c.stem + ".txt" + c.ext;
    ASSERT_TRUE(FileExists(q));
    EXPECT_EQ(WithoutTimeStamp(ReadFile(q)), ReadFile(kDir + c.stem + ".qtests"));
    if (c.converted) {
      ASSERT_TRUE(FileExists(k));
      EXPECT_EQ(WithoutTimeStamp(ReadFile(k)), ReadFile(kDir + c.stem + ".classes"));
      EXPECT_NE(res.out.find("\nContinuous data was converted to a discrete mating table with 2 "
                             "classes:\n"),
                std::string::npos);
      EXPECT_NE(res.out.find("Going to discrete analysis\n"), std::string::npos);
      // Then the reports of the discrete run it goes on as: format 4 becomes
      // format 0, format 5 becomes format 1.
      const std::string data = c.stem + ".txt";
      const std::vector<std::string> discrete = c.stem.rfind("format4", 0) == 0
                                                    ? kvx_test::ModelRunReports(data)
                                                    : kvx_test::DiscreteTestsReports(data, c.ext);
      EXPECT_EQ(FilesIn("Dlv_Results"), kvx_test::ContinuousReports(data, discrete, c.ext).size());
    } else {
      EXPECT_TRUE(EndsWith(res.out, "BEGIN CONTINUOUS ANALYSIS\n" + kEnd)) << res.out;
      EXPECT_EQ(Count(res.out, kEnd), 1u);
      // No class-intervals report, and no report of a discrete run.
      EXPECT_EQ(FilesIn("Dlv_Results"),
                kvx_test::ContinuousEndReports(c.stem + ".txt", c.ext).size());
    }
  }
}

TEST(ContinuousEngine, FailuresOfTheBranchEndWithStatusOne) {
  struct Case {
    std::string path, file, message;
    bool qreport;  // written before the failure
  };
  const Case cases[] = {
      {kDir, "format5_too_few_females.txt", "Too low sample size in regcorrelxy: 3", false},
      // Populations of 12 and 10 cannot fill two classes with 5 values each.
      {kDir, "format4_populations_too_small.txt",
       "\nEven 2 classes leave a class with fewer than 5 female or 5 male population values in "
       "MakeClasses: the values cannot be put into classes\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempCwd cwd;
    const auto res = RunEngine({"-path", c.path, "-input", c.file});
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(EndsWith(res.out, "BEGIN CONTINUOUS ANALYSIS\n" + c.message)) << res.out;
    EXPECT_EQ(FileExists("Dlv_Results/Quantitative_tests_KovFile_" + c.file + ".out"), c.qreport);
    EXPECT_EQ(FilesIn("Dlv_Results"), c.qreport ? 1u : 0u);
  }
}

TEST(ContinuousEngine, MatedFemalesMissingAreWarnedAboutAndTheirTestsStayAsTheyWere) {
  // Two pairs of a female -99, left out of the mated means and variances and
  // counted in n: the report holds the tests of n = 12 (make_expected.py), the
  // console and the data log one warning, and the run ends after the tests.
  TempCwd cwd;
  const std::string stem = "format4_mated_females_missing";
  const auto res = RunEngine({"-path", kDir, "-input", stem + ".txt"});
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(
      WithoutTimeStamp(ReadFile("Dlv_Results/Quantitative_tests_KovFile_" + stem + ".txt.out")),
      ReadFile(kDir + stem + ".qtests"));
  EXPECT_EQ(FilesIn("Dlv_Results"), kvx_test::ContinuousEndReports(stem + ".txt").size());
  EXPECT_TRUE(EndsWith(res.out, kEnd)) << res.out;
  const std::string warning =
      "Missing values in file format4_mated_females_missing.txt: 2 mated pair(s) have the female "
      "value -99. The sexual-selection tests count these pairs in the sample size n but leave "
      "them out of the mated females' and males' means and variances; n enters the chi-square "
      "of n*J and the t-tests with n - 1 degrees of freedom, which distorts the P values of "
      "QJps1, t-testQJps1, QJps2 and t-testQJps2\n";
  EXPECT_EQ(Count(res.out, "Missing values"), 1u) << res.out;
  EXPECT_NE(res.out.find(warning + "\n"), std::string::npos) << res.out;
  EXPECT_EQ(ReadFile("Dalvex_Data_WARNING.log"), warning + "\n");
}
