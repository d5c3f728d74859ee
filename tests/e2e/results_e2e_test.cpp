// Result files that cannot be written, through the real engine: a results
// folder that cannot hold reports stops the run before the analysis; a report,
// the accumulation table or the distribution file that cannot be written gets
// a message naming it and the reason, the run writes everything else exactly
// as a run that loses nothing and ends with status 1; an earlier complete
// report survives a failed rewrite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::FileExists;
using kvx_test::ReadFile;
using kvx_test::RunEngine;
using kvx_test::TempCwd;

namespace {

const std::string kData = std::string(KVX_CORPUS_DIR) + "/data/";
const std::string kEnd = "\nEnd of Dalvex analysis\n";

std::vector<std::string> Args(const std::string& input, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-path", kData, "-input", input, "-fixseed", "1", "-numiter", "50"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// `text` without its time-stamp lines (the report headers').
std::string WithoutTimeStamps(const std::string& text) {
  static const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n");
  return std::regex_replace(text, stamp, "");
}

// Every file that a run left in the working directory, by relative path.
std::map<std::string, std::string> Outputs() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator("."))
    if (fs::is_regular_file(fs::symlink_status(entry.path())))
      files[fs::relative(entry.path(), ".").generic_string()] =
          WithoutTimeStamps(ReadFile(entry.path()));
  return files;
}

std::string LostMessage(const std::string& path, const std::string& reason) {
  return "\nKvx error: the result file " + path + " could not be written: " + reason + "\n";
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(ResultFilesEngine, FolderThatCannotHoldReportsStopsBeforeTheAnalysis) {
  const std::string message =
      "\nKvx error: the results folder Dlv_Results cannot be created or written to: Not a "
      "directory\n";
  for (const char* input : {"f0_3x3.txt", "f4_60pairs.txt"}) {
    SCOPED_TRACE(input);
    TempCwd cwd;
    kvx_test::WriteFile("Dlv_Results", "a plain file\n");
    const auto res = RunEngine(Args(input));
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(EndsWith(res.out, message)) << res.out;
    EXPECT_EQ(res.out.find("BEGIN CONTINUOUS ANALYSIS"), std::string::npos);
    EXPECT_EQ(res.out.find(kEnd), std::string::npos);
    // No resampling ran: it would have left its warning log.
    EXPECT_EQ(Outputs(), (std::map<std::string, std::string>{{"Dlv_Results", "a plain file\n"}}));
  }
}

TEST(ResultFilesEngine, ReadOnlyWorkingDirectoryStopsBeforeTheAnalysis) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write into read-only folders";
  TempCwd cwd;
  chmod(".", 0555);
  const auto res = RunEngine(Args("f0_3x3.txt"));
  chmod(".", 0755);
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(EndsWith(res.out,
                       "\nKvx error: the results folder Dlv_Results cannot be created or written "
                       "to: Permission denied\n"))
      << res.out;
}

TEST(ResultFilesEngine, LostFileIsNamedAndEverythingElseIsWritten) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string lost;  // made a link to /dev/full, where writing fails
  };
  const Case cases[] = {
      {"discrete tests", Args("f0_3x3.txt"), "Dlv_Results/Discrete_Tests_Kov_f0_3x3.txt.out"},
      {"multi-model", Args("f0_3x3.txt"), "Dlv_Results/AICc_MultiModel_Kov_f0_3x3.txt.out"},
      {"models explained", Args("f0_3x3.txt"), "Dlv_Results/Models_Explained_Kov_f0_3x3.txt.out"},
      {"best fit", Args("f0_3x3.txt"), "Dlv_Results/AICc_BestFitModel_Kov_f0_3x3.txt.out"},
      {"discrete tests alone", Args("f1_3x3.txt"), "Dlv_Results/Discrete_Tests_Kov_f1_3x3.txt.out"},
      {"quantitative tests of an early end", Args("f5_random_12pairs.txt"),
       "Dlv_Results/Quantitative_tests_KovFile_f5_random_12pairs.txt.out"},
      {"class intervals", Args("f4_60pairs.txt"),
       "Dlv_Results/Class_Intervals_KovFile_f4_60pairs.txt.out"},
      {"accumulation table", Args("f0_3x3.txt", {"-accum", "1"}), "Dlv_Results/MP_f0_pti.xls"},
      {"distribution file", Args("f0_3x3.txt", {"-rdistrib", "1"}), "RandDistrib.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, std::string> expected;
    std::string expectedOut;
    {
      // The same run losing nothing ends with 0 and writes the file.
      TempCwd cwd;
      const auto res = RunEngine(c.args);
      ASSERT_EQ(res.status, 0) << res.out;
      expectedOut = res.out;
      expected = Outputs();
      ASSERT_EQ(expected.count(c.lost), 1u);
      expected.erase(c.lost);
    }
    TempCwd cwd;
    fs::create_directory("Dlv_Results");
    fs::create_symlink("/dev/full", c.lost);
    const auto res = RunEngine(c.args);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "");
    const std::string message = LostMessage(c.lost, "No space left on device");
    const std::size_t at = res.out.find(message);
    ASSERT_NE(at, std::string::npos) << res.out;
    // Apart from the message the console and every other file are those of
    // the run that lost nothing; the closing message still ends the run.
    EXPECT_EQ(std::string(res.out).erase(at, message.size()), expectedOut);
    EXPECT_TRUE(EndsWith(res.out, kEnd));
    EXPECT_EQ(Outputs(), expected);
    EXPECT_TRUE(fs::is_symlink(c.lost));
  }
}

TEST(ResultFilesEngine, EarlierCompleteReportSurvivesAFailedRewrite) {
  TempCwd cwd;
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
  const std::string report = "Dlv_Results/Models_Explained_Kov_f0_3x3.txt.out";
  const std::string earlier = ReadFile(report);
  const std::string earlierTests = ReadFile("Dlv_Results/Discrete_Tests_Kov_f0_3x3.txt.out");
  // The next run fits more models and normalises, but its new report cannot
  // be written: a folder stands where the new text goes before it replaces
  // the report.
  fs::create_directories(report + ".tmp/x");
  const auto res = RunEngine(Args("f0_3x3.txt", {"-models_all", "1", "-normalize", "1"}));
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find(LostMessage(report, "Is a directory")), std::string::npos) << res.out;
  EXPECT_EQ(ReadFile(report), earlier);
  EXPECT_EQ(earlier.find("\nD-1P: "), std::string::npos);  // a model of the new run only
  // The other reports were replaced by the new run's.
  EXPECT_NE(ReadFile("Dlv_Results/AICc_MultiModel_Kov_f0_3x3.txt.out")
                .find("*: Multimodel inferences are normalized\n"),
            std::string::npos);
  EXPECT_EQ(WithoutTimeStamps(ReadFile("Dlv_Results/Discrete_Tests_Kov_f0_3x3.txt.out")),
            WithoutTimeStamps(earlierTests));
}
