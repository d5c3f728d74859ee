// How the real engine takes the locks of the files it writes in place and of
// the accumulation table: one file at a time, so that runs at once whose
// reports are hard links of each other's never wait for each other in a
// circle, and for a bounded time when another program holds a lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "result_files_util.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Args;
using kvx_test::ArgsFrom;
using kvx_test::ChildSetup;
using kvx_test::DifferingReports;
using kvx_test::FakeFs;
using kvx_test::kBest;
using kvx_test::kExplained;
using kvx_test::kMulti;
using kvx_test::kTable;
using kvx_test::kTests;
using kvx_test::LostMessage;
using kvx_test::ReadFile;
using kvx_test::Reports;
using kvx_test::ReportsAlone;
using kvx_test::RunEngine;
using kvx_test::StartedProgram;
using kvx_test::TempCwd;
using kvx_test::TemporaryFiles;
using kvx_test::WithoutTimeStamps;

namespace {

// Long enough for any run of these small tables, also under a sanitizer on a
// loaded machine; a run that takes longer hangs.
constexpr std::chrono::seconds kHang{120};

}  // namespace

TEST(ReportLocksEngine, CrossedHardLinksOfTwoRunsAtOnceNeverDeadlock) {
  // Two data names whose reports are hard links of each other's, crossed:
  // X's discrete tests are Y's multi-model report and the other way round.
  // Both runs write both files in place at once; each takes one lock at a
  // time, so neither waits for a lock that the other holds while it waits.
  TempCwd cwd;
  fs::create_directory("data");
  for (const char* name : {"X.txt", "Y.txt"})
    fs::copy_file(kvx_test::DataDir() + "f0_3x3.txt", std::string("data/") + name);
  const std::string data = fs::absolute("data").string() + "/";
  const std::map<std::string, std::string> x = ReportsAlone(ArgsFrom(data, "X.txt"));
  const std::map<std::string, std::string> y = ReportsAlone(ArgsFrom(data, "Y.txt"));
  const std::string x_tests = "Discrete_Tests_Kov_X.txt.out";
  const std::string x_multi = "AICc_MultiModel_Kov_X.txt.out";
  const std::string y_tests = "Discrete_Tests_Kov_Y.txt.out";
  const std::string y_multi = "AICc_MultiModel_Kov_Y.txt.out";
  ASSERT_EQ(RunEngine(ArgsFrom(data, "X.txt")).status, 0);
  ASSERT_EQ(RunEngine(ArgsFrom(data, "Y.txt")).status, 0);
  fs::remove("Dlv_Results/" + y_tests);
  fs::remove("Dlv_Results/" + y_multi);
  fs::create_hard_link("Dlv_Results/" + x_multi, "Dlv_Results/" + y_tests);
  fs::create_hard_link("Dlv_Results/" + x_tests, "Dlv_Results/" + y_multi);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartedProgram run_x(kvx_test::EnginePath(), ArgsFrom(data, "X.txt"));
    StartedProgram run_y(kvx_test::EnginePath(), ArgsFrom(data, "Y.txt"));
    const auto res_x = run_x.WaitWithin(kHang);
    const auto res_y = run_y.WaitWithin(kHang);
    ASSERT_FALSE(res_x.timed_out || res_y.timed_out) << "the runs waited for each other";
    EXPECT_EQ(res_x.status, 0) << res_x.out;
    EXPECT_EQ(res_y.status, 0) << res_y.out;
    // Each shared file holds one whole report, of whichever run wrote it last.
    const std::map<std::string, std::string> now = Reports();
    const std::string first = now.at(x_tests);
    EXPECT_TRUE(first == x.at(x_tests) || first == y.at(y_multi)) << first;
    const std::string second = now.at(x_multi);
    EXPECT_TRUE(second == x.at(x_multi) || second == y.at(y_tests)) << second;
    EXPECT_TRUE(fs::equivalent("Dlv_Results/" + x_tests, "Dlv_Results/" + y_multi));
    EXPECT_TRUE(fs::equivalent("Dlv_Results/" + x_multi, "Dlv_Results/" + y_tests));
  }
}

TEST(ReportLocksEngine, HardLinksAmongOneRunsReportsAreWrittenOneAfterTheOther) {
  // The multi-model and best-fit reports of one run are one file: the run
  // writes it twice in place, the best-fit report last, and never waits for
  // a lock of its own.
  const std::map<std::string, std::string> expected = ReportsAlone(Args("f0_3x3.txt"));
  TempCwd cwd;
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
  fs::remove(kBest);
  fs::create_hard_link(kMulti, kBest);
  const auto res = StartedProgram(kvx_test::EnginePath(), Args("f0_3x3.txt")).WaitWithin(kHang);
  ASSERT_FALSE(res.timed_out) << "the run waited for its own lock";
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(res.out.find("\nKvx: waiting for the lock on "), std::string::npos) << res.out;
  const std::string best = fs::path(kBest).filename().string();
  EXPECT_EQ(WithoutTimeStamps(ReadFile(kMulti)), expected.at(best));
  EXPECT_EQ(WithoutTimeStamps(ReadFile(kTests)), expected.at(fs::path(kTests).filename().string()));
  EXPECT_TRUE(fs::equivalent(kMulti, kBest));
}

TEST(ReportLocksEngine, LockHeldByAnotherProgramIsWaitedForThenTheFileIsGivenUp) {
  // Another program holds the lock of a report that is written in place (it
  // has a second hard link), and, where flock is emulated by fcntl locks as
  // on NFS, a POSIX lock on the accumulation table as a spreadsheet program
  // holds one on an open .xls file. Each run says which file it waits for,
  // gives that file up untouched after the time limit, writes the others and
  // ends with status 1. Both run at once, so the suite waits for one limit.
  TempCwd cwd;
  const std::map<std::string, std::string> expected = ReportsAlone(Args("f0_3x3.txt"));
  fs::create_directories("report");
  fs::create_directories("table");
  ChildSetup in_report;
  in_report.folder = "report";
  ASSERT_EQ(kvx_test::RunEngine(Args("f0_3x3.txt", {"-models_all", "1"}), in_report).status, 0);
  fs::create_hard_link("report/" + kExplained, "report/explained.out");
  const std::string held_report = ReadFile("report/" + kExplained);
  const std::vector<std::string> accumulate = Args("f0_3x3.txt", {"-accum", "1"});
  ChildSetup in_table = kvx_test::WithEnvironment(FakeFs("fcntl-flock"));
  in_table.folder = "table";
  ASSERT_EQ(kvx_test::RunEngine(accumulate, in_table).status, 0);
  const std::string held_table = ReadFile("table/" + kTable);

  const int report_fd = open(("report/" + kExplained).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(report_fd, 0);
  ASSERT_EQ(flock(report_fd, LOCK_EX), 0);
  const int table_fd = open(("table/" + kTable).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(table_fd, 0);
  struct flock posix {};
  posix.l_type = F_WRLCK;
  posix.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(table_fd, F_SETLK, &posix), 0);

  StartedProgram report_run(kvx_test::EnginePath(), Args("f0_3x3.txt"), in_report);
  StartedProgram table_run(kvx_test::EnginePath(), accumulate, in_table);
  const auto report_res = report_run.WaitWithin(kHang);
  const auto table_res = table_run.WaitWithin(kHang);
  close(report_fd);
  close(table_fd);

  struct Case {
    const char* label;
    const kvx_test::EngineResult& res;
    std::string path;
  };
  for (const Case& c : {Case{"report", report_res, kExplained}, Case{"table", table_res, kTable}}) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(c.res.timed_out) << "the run waited without end";
    EXPECT_EQ(c.res.status, 1) << c.res.out;
    // Said once, however often the run looked at the lock.
    EXPECT_EQ(kvx_test::Occurrences(c.res.out, kvx_test::LockNotice(c.path)), 1u) << c.res.out;
    EXPECT_NE(c.res.out.find(LostMessage(c.path, kvx_test::kLockGivenUp)), std::string::npos)
        << c.res.out;
    EXPECT_NE(c.res.out.find(kvx_test::kEnd), std::string::npos);
  }
  // The held files are as they were; the report's other files are written.
  EXPECT_EQ(ReadFile("report/" + kExplained), held_report);
  EXPECT_TRUE(fs::equivalent("report/" + kExplained, "report/explained.out"));
  EXPECT_EQ(DifferingReports(Reports("report"), expected),
            std::vector<std::string>{fs::path(kExplained).filename().string()});
  EXPECT_EQ(TemporaryFiles("report/Dlv_Results"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile("table/" + kTable), held_table);
}

TEST(ReportLocksEngine, HolderThatChangesTheFileOnceIsGivenUpTenSecondsAfterTheChange) {
  // Another program holds the lock of a hard-linked report, changes the file
  // once, about two seconds into the run's wait, and lets go sixteen seconds
  // after the change. The change restarts the ten seconds: the run gives the
  // file up no sooner than ten seconds after it, and, as it looks at the file
  // about once a second, long before the holder lets go (a run that looked
  // only every ten seconds would wait eighteen, take the lock and write the
  // file). The file is left as the holder made it, with the documented
  // message.
  TempCwd cwd;
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
  fs::create_hard_link(kExplained, "explained.out");
  const int held = open(kExplained.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  StartedProgram run(kvx_test::EnginePath(), Args("f0_3x3.txt"));
  ASSERT_TRUE(kvx_test::Printed(run, kvx_test::LockNotice(kExplained))) << run.OutputSoFar();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Taken before the write: every look of the run that can see the change
  // comes after it, on the same monotonic clock.
  const auto change = std::chrono::steady_clock::now();
  ASSERT_EQ(write(held, "+", 1), 1);
  const std::string changed = ReadFile(kExplained);
  const std::string lost = LostMessage(kExplained, kvx_test::kLockGivenUp);
  while (run.OutputSoFar().find(lost) == std::string::npos && !run.HasEnded() &&
         std::chrono::steady_clock::now() - change < std::chrono::seconds(16))
    kvx_test::Pause();
  const auto seen = std::chrono::steady_clock::now();
  const bool gave_up = run.OutputSoFar().find(lost) != std::string::npos;
  close(held);
  const auto res = run.WaitWithin(kHang);
  EXPECT_TRUE(gave_up) << "the run still waited sixteen seconds after the change";
  if (gave_up) {
    EXPECT_GE(seen - change, std::chrono::seconds(10)) << "given up before ten seconds";
  }
  EXPECT_EQ(res.status, 1) << res.out;
  EXPECT_NE(res.out.find(lost), std::string::npos) << res.out;
  EXPECT_TRUE(ReadFile(kExplained) == changed) << "the file is not as the holder left it";
  EXPECT_TRUE(fs::equivalent(kExplained, "explained.out"));
}
