// Result files that cannot be written, through the real engine: a results
// folder that cannot hold reports stops the run before the analysis; a report,
// the accumulation table or the distribution file that cannot be written gets
// a message naming it and the reason, the run writes everything else exactly
// as a run that loses nothing and ends with status 1; an earlier complete
// report survives a failed rewrite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "result_files_util.h"
#include "run_test_util.h"
#include "temporary_files.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Args;
using kvx_test::DifferingReports;
using kvx_test::EndsWith;
using kvx_test::FileExists;
using kvx_test::kEnd;
using kvx_test::LostMessage;
using kvx_test::ModeOf;
using kvx_test::Outputs;
using kvx_test::ReadFile;
using kvx_test::Reports;
using kvx_test::RunEngine;
using kvx_test::TempCwd;
using kvx_test::TemporaryFiles;
using kvx_test::WithoutTimeStamps;

namespace {

// A k x k table of format 0 with premating counts, its diagonal cells the
// fullest, written to `path`.
void WriteSquareTable(const std::string& path, int k) {
  std::string text = "# format\n0\n# classes\n" + std::to_string(k) + "\n# premating males\n";
  for (int j = 0; j < k; ++j) text += std::to_string(20 + (j * 5) % 13) + " ";
  text += "\n# premating females\n";
  for (int i = 0; i < k; ++i) text += std::to_string(20 + (i * 3) % 11) + " ";
  text += "\n# matings\n";
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j)
      text += std::to_string(3 + (i * 7 + j * 3) % 11 + (i == j ? 20 : 0)) + " ";
    text += "\n";
  }
  kvx_test::WriteFile(path, text);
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
  KVX_SKIP_AS_ROOT();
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
  // be written: the disk fills up (a file-size limit of 4 KiB) before the
  // models-explained report, some 12 KiB with every family, is complete; the
  // other reports are smaller.
  const auto res = RunEngine(Args("f0_3x3.txt", {"-models_all", "1", "-normalize", "1"}),
                             kvx_test::ChildSetup{4096});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find(LostMessage(report, "File too large")), std::string::npos) << res.out;
  EXPECT_EQ(ReadFile(report), earlier);
  EXPECT_EQ(earlier.find("\nD-1P: "), std::string::npos);  // a model of the new run only
  // The other reports were replaced by the new run's.
  EXPECT_NE(ReadFile("Dlv_Results/AICc_MultiModel_Kov_f0_3x3.txt.out")
                .find("*: Multimodel inferences are normalized\n"),
            std::string::npos);
  EXPECT_EQ(WithoutTimeStamps(ReadFile("Dlv_Results/Discrete_Tests_Kov_f0_3x3.txt.out")),
            WithoutTimeStamps(earlierTests));
  EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
}

TEST(ResultFilesEngine, RunsAtOnceInOneFolderEachWriteWholeReports) {
  // Two runs of one table at once, one per criterion, as a user starts them
  // to get both sooner: they share the discrete-tests and models-explained
  // reports. Each report must be one that a run alone writes.
  const std::vector<std::string> criteria[2] = {Args("f0_3x3.txt", {"-ic", "AICc"}),
                                                Args("f0_3x3.txt", {"-ic", "BIC"})};
  std::map<std::string, std::string> alone;
  for (const std::vector<std::string>& args : criteria) {
    TempCwd cwd;
    ASSERT_EQ(RunEngine(args).status, 0);
    const std::map<std::string, std::string> reports = Reports();
    alone.insert(reports.begin(), reports.end());
  }
  // The runs share the reports whose names do not begin with the criterion.
  std::set<std::string> names;
  for (const char* ic : {"AICc", "BIC"})
    for (const std::string& name : kvx_test::ModelRunReports("f0_3x3.txt", ic)) names.insert(name);
  ASSERT_EQ(alone.size(), names.size());
  // Four folders at a time, each with its pair of runs, over several rounds.
  constexpr int kRounds = 20;
  constexpr int kFolders = 4;
  TempCwd cwd;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<kvx_test::StartedProgram>> runs;
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = "r" + std::to_string(round) + "_" + std::to_string(f);
      fs::create_directory(folder);
      for (const std::vector<std::string>& args : criteria)
        runs.push_back(std::make_unique<kvx_test::StartedProgram>(
            kvx_test::EnginePath(), args, kvx_test::ChildSetup{-1, folder}));
    }
    for (std::size_t run = 0; run < runs.size(); ++run) {
      const auto res = runs[run]->Wait();
      EXPECT_EQ(res.status, 0) << "round " << round << ", run " << run << "\n" << res.out;
    }
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = "r" + std::to_string(round) + "_" + std::to_string(f);
      SCOPED_TRACE(folder);
      EXPECT_EQ(DifferingReports(Reports(folder), alone), std::vector<std::string>{})
          << "round " << round;
    }
    if (HasFailure()) break;
  }
}

TEST(ResultFilesEngine, AccumulationRunsAtOnceAppendWholeLines) {
  // A 30 x 30 table gives lines of some 19 KB, more than a stream's buffer.
  TempCwd cwd;
  WriteSquareTable("t30.txt", 30);
  const std::vector<std::string> args{"-input", "t30.txt", "-accum", "1"};
  const std::string table = "Dlv_Results/MP_t30.txt_pti.xls";
  ASSERT_EQ(RunEngine(args).status, 0);
  const std::string line = ReadFile(table);
  ASSERT_GT(line.size(), 16384u);
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  // Twelve runs at once append to a fresh table, over several rounds.
  constexpr int kRounds = 8;
  constexpr int kRuns = 12;
  std::string whole;
  for (int run = 0; run < kRuns; ++run) whole += line;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    fs::remove(table);
    std::vector<std::unique_ptr<kvx_test::StartedProgram>> runs;
    for (int run = 0; run < kRuns; ++run)
      runs.push_back(std::make_unique<kvx_test::StartedProgram>(kvx_test::EnginePath(), args));
    for (auto& run : runs) EXPECT_EQ(run->Wait().status, 0);
    EXPECT_TRUE(ReadFile(table) == whole)
        << "round " << round << ": the table does not hold " << kRuns << " whole lines";
  }
}

TEST(ResultFilesEngine, FailedAppendLeavesOnlyWholeLines) {
  TempCwd cwd;
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-accum", "1"});
  const std::string table = "Dlv_Results/MP_f0_pti.xls";
  ASSERT_EQ(RunEngine(args).status, 0);
  const std::string line = ReadFile(table);
  // The disk fills up halfway through the next line.
  const auto failed =
      RunEngine(args, kvx_test::ChildSetup{static_cast<long long>(line.size() * 3 / 2)});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find(LostMessage(table, "File too large")), std::string::npos) << failed.out;
  EXPECT_TRUE(EndsWith(failed.out, kEnd));
  EXPECT_EQ(ReadFile(table), line);
  // A later run appends its line after the whole ones.
  EXPECT_EQ(RunEngine(args).status, 0);
  EXPECT_EQ(ReadFile(table), line + line);
}

TEST(ResultFilesEngine, NamesPlantedInTheResultsFolderAreLeftAlone) {
  // Whatever stands at the name that the folder's check once used, or at a
  // name of the engine's temporary files that is not a regular file: nothing
  // it points to is touched, it stays, and the run writes its reports.
  enum class Kind { kLink, kDanglingLink, kFile, kFolder };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {".write_probe.tmp", Kind::kLink},        {".write_probe.tmp", Kind::kDanglingLink},
      {".write_probe.tmp", Kind::kFile},        {".write_probe.tmp", Kind::kFolder},
      {".kvx-tmp-Plant1Plant1", Kind::kLink},   {".kvx-tmp-Plant2Plant2", Kind::kDanglingLink},
      {".kvx-tmp-Plant3Plant3", Kind::kFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(static_cast<int>(c.kind)));
    TempCwd cwd;
    kvx_test::WriteFile("victim.txt", "keep\n");
    const std::string planted = std::string("Dlv_Results/") + c.name;
    fs::create_directory("Dlv_Results");
    switch (c.kind) {
      case Kind::kLink:
        fs::create_symlink("../victim.txt", planted);
        break;
      case Kind::kDanglingLink:
        fs::create_symlink("../nowhere.txt", planted);
        break;
      case Kind::kFile:
        kvx_test::WriteFile(planted, "planted\n");
        break;
      case Kind::kFolder:
        fs::create_directory(planted);
        break;
    }
    const auto res = RunEngine(Args("f0_3x3.txt"));
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(ReadFile("victim.txt"), "keep\n");
    EXPECT_FALSE(FileExists("nowhere.txt"));
    std::error_code ec;  // a link that is gone reads as an empty path
    switch (c.kind) {
      case Kind::kLink:
        EXPECT_EQ(fs::read_symlink(planted, ec), "../victim.txt");
        break;
      case Kind::kDanglingLink:
        EXPECT_EQ(fs::read_symlink(planted, ec), "../nowhere.txt");
        break;
      case Kind::kFile:
        EXPECT_EQ(ReadFile(planted), "planted\n");
        break;
      case Kind::kFolder:
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(planted)));
        break;
    }
    // The reports and what was planted.
    EXPECT_EQ(Reports().size(), kvx_test::ModelRunReports("f0_3x3.txt").size() + 1);
  }
}

TEST(ResultFilesEngine, FullDiskAtTheCheckStopsBeforeTheAnalysis) {
  TempCwd cwd;
  const auto res = RunEngine(Args("f0_3x3.txt"), kvx_test::ChildSetup{0});
  EXPECT_EQ(res.status, 1);
  EXPECT_TRUE(EndsWith(res.out,
                       "\nKvx error: the results folder Dlv_Results cannot be created or written "
                       "to: File too large\n"))
      << res.out;
  EXPECT_EQ(res.out.find(kEnd), std::string::npos);
  EXPECT_TRUE(fs::is_empty("Dlv_Results"));
}

TEST(ResultFilesEngine, LongDataNamesKeepEveryReport) {
  // The longest data names whose report names still fit in a file name of
  // 255 bytes: "AICc_BestFitModel_Kov_" and ".out" around 229 bytes, and
  // "Quantitative_tests_KovFile_" and ".out" around 224.
  struct Case {
    const char* data;
    std::size_t length;
    bool continuous;  // trait values, converted into classes
  };
  for (const Case& c : {Case{"f0_3x3.txt", 229, false}, Case{"f4_60pairs.txt", 224, true}}) {
    SCOPED_TRACE(c.data);
    TempCwd cwd;
    const std::string name = std::string(c.length - 4, 'n') + ".txt";
    fs::copy_file(kvx_test::DataDir() + c.data, name);
    const auto res = RunEngine({"-input", name, "-fixseed", "1", "-numiter", "50"});
    EXPECT_EQ(res.status, 0) << res.out;
    const std::map<std::string, std::string> reports = Reports();
    const std::vector<std::string> model_run = kvx_test::ModelRunReports(name);
    EXPECT_EQ(reports.size(),
              (c.continuous ? kvx_test::ContinuousReports(name, model_run) : model_run).size());
    EXPECT_EQ(reports.count("AICc_BestFitModel_Kov_" + name + ".out"), 1u);
  }
}

TEST(ResultFilesEngine, ReportThatIsALinkIsReplacedAtItsTarget) {
  TempCwd cwd;
  const std::vector<std::string> more = Args("f0_3x3.txt", {"-models_all", "1", "-normalize", "1"});
  std::string rewritten;
  {
    TempCwd alone;
    ASSERT_EQ(RunEngine(more).status, 0);
    rewritten = Reports().at("Models_Explained_Kov_f0_3x3.txt.out");
  }
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
  const std::string report = "Dlv_Results/Models_Explained_Kov_f0_3x3.txt.out";
  fs::create_directory("kept");
  fs::rename(report, "kept/explained.out");
  fs::create_symlink("../kept/explained.out", report);
  const std::string earlier = ReadFile("kept/explained.out");
  // A rewrite that fails (the disk fills up, as in
  // EarlierCompleteReportSurvivesAFailedRewrite) leaves the target as it was
  // and names it.
  const auto failed = RunEngine(more, kvx_test::ChildSetup{4096});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find(LostMessage("Dlv_Results/../kept/explained.out", "File too large")),
            std::string::npos)
      << failed.out;
  EXPECT_EQ(ReadFile("kept/explained.out"), earlier);
  EXPECT_EQ(fs::read_symlink(report), "../kept/explained.out");
  EXPECT_EQ(TemporaryFiles("kept"), std::vector<std::string>{});
  // A rewrite that succeeds replaces the target's content.
  EXPECT_EQ(RunEngine(more).status, 0);
  EXPECT_EQ(WithoutTimeStamps(ReadFile("kept/explained.out")), rewritten);
  EXPECT_EQ(fs::read_symlink(report), "../kept/explained.out");
  EXPECT_EQ(TemporaryFiles("kept"), std::vector<std::string>{});
}

TEST(ResultFilesEngine, RewrittenReportKeepsItsPermissions) {
  TempCwd cwd;
  const mode_t old_mask = umask(027);
  const auto first = RunEngine(Args("f0_3x3.txt"));
  const std::string tests = "Dlv_Results/Discrete_Tests_Kov_f0_3x3.txt.out";
  const std::string explained = "Dlv_Results/Models_Explained_Kov_f0_3x3.txt.out";
  chmod(tests.c_str(), 0600);
  fs::remove(explained);
  const auto second = RunEngine(Args("f0_3x3.txt"));
  umask(old_mask);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(ModeOf(tests), 0600u);      // made private, stays private
  EXPECT_EQ(ModeOf(explained), 0640u);  // new: 0666 less the umask
}

TEST(ResultFilesEngine, LeftoversOfAKilledRunAreSweptOnesInUseAreNot) {
  TempCwd cwd;
  // A run of this machine that was killed leaves its temporary file
  // unlocked; a live run holds its own locked (here the test holds it).
  const std::string killed = "Dlv_Results/.kvx-tmp-" + TemporaryNameMark() + "Kill01Ki";
  const std::string live = ".kvx-tmp-" + TemporaryNameMark() + "Live01Li";
  kvx_test::WriteFile(killed, "half a report");
  kvx_test::WriteFile("Dlv_Results/" + live, "a report being written");
  const int held = open(("Dlv_Results/" + live).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const auto res = RunEngine(Args("f0_3x3.txt"));
  close(held);
  EXPECT_EQ(res.status, 0);
  EXPECT_FALSE(FileExists(killed));
  EXPECT_EQ(ReadFile("Dlv_Results/" + live), "a report being written");
  EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{live});
}
