// How the real engine writes its reports where others share the place: a
// quota that only the flush reports, a file and a FIFO that another user
// planted in a sticky folder, runs of two machines in one folder over NFS
// mounted nolock, the leftovers of a run killed on this machine, a link that
// another user re-points between the engine's open and its look at the name,
// a report written in place while another program looks for its lock, and
// the distribution file in a working directory that takes no new file. The
// file systems this machine does not have come from the preloaded kvx_fake_fs
// library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "result_files_util.h"
#include "run_test_util.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Args;
using kvx_test::ChildSetup;
using kvx_test::DifferingReports;
using kvx_test::EngineForEveryone;
using kvx_test::EnginePath;
using kvx_test::FakeFs;
using kvx_test::FileExists;
using kvx_test::kBest;
using kvx_test::kDistribution;
using kvx_test::kExplained;
using kvx_test::kMulti;
using kvx_test::kOther;
using kvx_test::kTests;
using kvx_test::kVictim;
using kvx_test::LockedElsewhere;
using kvx_test::LostMessage;
using kvx_test::ModeOf;
using kvx_test::NameOf;
using kvx_test::PausedIn;
using kvx_test::ReadFile;
using kvx_test::ReadOnlyFolder;
using kvx_test::Reports;
using kvx_test::ReportsAlone;
using kvx_test::RunEngine;
using kvx_test::StartedProgram;
using kvx_test::StatOf;
using kvx_test::TempCwd;
using kvx_test::TemporaryFiles;
using kvx_test::WithEnvironment;
using kvx_test::WithoutTimeStamps;
using kvx_test::WriteFile;

namespace {

// Long enough for any run of these tests; a run still going then has hung.
constexpr std::chrono::seconds kHangGuard{60};

// The four reports and the distribution file that `args` (with -rdistrib 1)
// gives in a folder of its own, by path, time stamps left out.
std::map<std::string, std::string> FilesAlone(const std::vector<std::string>& args) {
  TempCwd alone;
  const auto res = RunEngine(args);
  EXPECT_EQ(res.status, 0) << res.out;
  std::map<std::string, std::string> files;
  for (const std::string& path : {kDistribution, kTests, kMulti, kExplained, kBest})
    files[path] = WithoutTimeStamps(ReadFile(path));
  return files;
}

// Whether the kernel setting /proc/sys/fs/<name> is on (1 or 2).
bool ProtectionOn(const std::string& name) {
  return std::atoi(ReadFile("/proc/sys/fs/" + name).c_str()) >= 1;
}

}  // namespace

TEST(ReportSharingEngine, WriteErrorsToldOnlyAtTheFlushKeepTheEarlierFiles) {
  // A quota that only fdatasync and close report, as NFS and disk quotas do:
  // every write seems to succeed. The engine writes the distribution during
  // the resampling, then the four reports' headers, then the reports' sections
  // in the order of `order`. Each quota ends three quarters into one of these
  // files, counting the files before it whole (the folder's probe, the
  // warning log and the later reports' headers, also written before, are
  // small against a quarter of it). The files before it must be the new
  // ones; it and every later one are lost, with the reason, and must be the
  // earlier run's, time stamps included: never cut, never half new.
  const std::vector<std::string> order{kDistribution, kTests, kExplained, kMulti, kBest};
  const std::vector<std::string> earlier_args =
      Args("f0_3x3.txt", {"-rdistrib", "1", "-numiter", "60"});
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-models_all", "1", "-rdistrib", "1"});
  const std::map<std::string, std::string> complete = FilesAlone(args);
  ASSERT_EQ(DifferingReports(FilesAlone(earlier_args), complete).size(), order.size())
      << "the earlier run must differ from the new one in every file";
  for (const std::size_t running_out : {0u, 2u, 3u}) {
    SCOPED_TRACE("the quota runs out within " + order[running_out]);
    std::size_t quota = complete.at(order[running_out]).size() * 3 / 4;
    for (std::size_t before = 0; before < running_out; ++before)
      quota += complete.at(order[before]).size();
    TempCwd cwd;
    ASSERT_EQ(RunEngine(earlier_args).status, 0);
    std::map<std::string, std::string> earlier;
    for (const std::string& path : order) earlier[path] = ReadFile(path);
    const auto res =
        StartedProgram(EnginePath(), args,
                       WithEnvironment(FakeFs("deferred-quota",
                                              {"KVX_FAKE_FS_QUOTA=" + std::to_string(quota)})))
            .WaitWithin(kHangGuard);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.status, 1) << res.out;
    for (std::size_t at = 0; at < order.size(); ++at) {
      const std::string& path = order[at];
      SCOPED_TRACE(path);
      const bool lost = at >= running_out;
      const std::string message = LostMessage(path, "Disk quota exceeded");
      const std::string now = ReadFile(path);
      if (lost) {
        EXPECT_NE(res.out.find(message), std::string::npos) << res.out;
        EXPECT_TRUE(now == earlier.at(path))
            << "not the earlier file: " << now.size() << " bytes, not " << earlier.at(path).size();
      } else {
        EXPECT_EQ(res.out.find(message), std::string::npos) << res.out;
        EXPECT_TRUE(WithoutTimeStamps(now) == complete.at(path))
            << "not the new file: " << now.size() << " bytes";
      }
    }
    EXPECT_EQ(TemporaryFiles("."), std::vector<std::string>{});
    EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
  }
}

TEST(ReportSharingEngine, FileAndFifoPlantedInASharedFolderAreRefused) {
  // In a sticky folder that every user may write, another user plants a file
  // that anyone may write and a FIFO at two reports' names. With
  // fs.protected_regular and fs.protected_fifos on, the kernel refuses a
  // plain program's open of either (even root's): the run must too, without
  // writing into the file or blocking on the FIFO, which no one reads.
  if (geteuid() != 0) GTEST_SKIP() << "acting as two other users needs root";
  if (!ProtectionOn("protected_regular") || !ProtectionOn("protected_fifos"))
    GTEST_SKIP() << "fs.protected_regular or fs.protected_fifos is off on this machine: the "
                    "kernel lets anyone open what another user planted (HACKING.md says how to run "
                    "this test)";
  TempCwd cwd;
  const std::string engine = EngineForEveryone();
  const std::string planted = "another user's text\n";
  for (const long long runner : {static_cast<long long>(kVictim), 0LL}) {
    SCOPED_TRACE(runner == 0 ? "run by root" : "run by the victim");
    const std::string lab = runner == 0 ? "lab-root" : "lab-victim";
    fs::create_directories(lab + "/Dlv_Results");
    chmod(lab.c_str(), 01777);
    chmod((lab + "/Dlv_Results").c_str(), 01777);
    fs::copy_file(kvx_test::DataDir() + "f0_3x3.txt", lab + "/f0_3x3.txt");
    chmod((lab + "/f0_3x3.txt").c_str(), 0644);
    const std::string file = lab + "/" + kTests;
    const std::string fifo = lab + "/" + kExplained;
    WriteFile(file, planted);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    for (const std::string& path : {file, fifo}) {
      ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
    ChildSetup setup;
    setup.folder = lab;
    setup.uid = setup.gid = runner;
    const auto res = StartedProgram(engine, {"-input", "f0_3x3.txt"}, setup).WaitWithin(kHangGuard);
    EXPECT_FALSE(res.timed_out) << "the run blocked on the FIFO";
    EXPECT_EQ(res.status, 1) << res.out << res.err;
    EXPECT_NE(res.out.find(LostMessage(kTests, "Permission denied")), std::string::npos) << res.out;
    EXPECT_NE(res.out.find(LostMessage(kExplained, "Permission denied")), std::string::npos);
    EXPECT_EQ(ReadFile(file), planted);
    EXPECT_EQ(StatOf(file).st_uid, kOther);
    EXPECT_TRUE(S_ISFIFO(StatOf(fifo).st_mode));
    // The reports that nobody planted are written.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lab + "/" + kMulti)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lab + "/" + kBest)));
    EXPECT_EQ(TemporaryFiles(lab + "/Dlv_Results"), std::vector<std::string>{});
  }
}

TEST(ReportSharingEngine, RunsOfAnotherMachineLeaveALiveRunsTemporaryFilesAlone) {
  // Two machines share the folder over NFS mounted nolock, where a lock
  // excludes nothing across machines. The long run of machine A stops at its
  // first rename, each of its reports in a temporary file (all but the first
  // with its header only). Meanwhile runs of machine B in the same folder sweep
  // it for leftovers: A's files are fresh and not theirs to judge, so they
  // must stay, and A's reports come out whole. The machines differ in their
  // host names, or share one (a default such as "localhost") and differ in
  // their machine ids.
  std::map<std::string, std::string> expected = ReportsAlone(Args("f0_3x3.txt"));
  const std::map<std::string, std::string> small = ReportsAlone(Args("f2_2x3.txt"));
  expected.insert(small.begin(), small.end());
  const std::size_t long_reports = kvx_test::ModelRunReports("f0_3x3.txt").size();
  ASSERT_EQ(expected.size(), long_reports + small.size())
      << "the two data files share a report name";
  struct Machines {
    const char* name;
    std::vector<std::string> a, b;
  };
  const Machines cases[] = {
      {"two host names", {"KVX_FAKE_FS_HOST=machine-a"}, {"KVX_FAKE_FS_HOST=machine-b"}},
      {"one host name, two machine ids",
       {"KVX_FAKE_FS_HOST=node", "KVX_FAKE_FS_MACHINE_ID=5d0c1e2a8f3b4c6d9e7f1a2b3c4d5e6f"},
       {"KVX_FAKE_FS_HOST=node", "KVX_FAKE_FS_MACHINE_ID=0a9b8c7d6e5f40312a3b4c5d6e7f8091"}},
  };
  for (const Machines& machines : cases) {
    SCOPED_TRACE(machines.name);
    TempCwd cwd;
    fs::create_directory("pause");
    const std::string pause = fs::absolute("pause").string();
    std::vector<std::string> a = machines.a;
    a.push_back("KVX_FAKE_FS_PAUSE=" + pause);
    StartedProgram long_run(EnginePath(), Args("f0_3x3.txt"),
                            WithEnvironment(FakeFs("flock-excludes-nothing", a)));
    ASSERT_TRUE(PausedIn(long_run, pause)) << long_run.Wait().out;
    const std::vector<std::string> live = TemporaryFiles("Dlv_Results");
    EXPECT_EQ(live.size(), long_reports);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE("run " + std::to_string(run + 1) + " of machine B");
      const auto res = StartedProgram(EnginePath(), Args("f2_2x3.txt"),
                                      WithEnvironment(FakeFs("flock-excludes-nothing", machines.b)))
                           .WaitWithin(kHangGuard);
      EXPECT_FALSE(res.timed_out);
      EXPECT_EQ(res.status, 0) << res.out;
    }
    EXPECT_EQ(TemporaryFiles("Dlv_Results"), live);
    WriteFile(pause + "/resume", "");
    const auto res = long_run.WaitWithin(kHangGuard);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(DifferingReports(Reports(), expected), std::vector<std::string>{});
    EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
  }
}

TEST(ReportSharingEngine, TemporaryFilesOfARunKilledHereGoAtTheNextRunHere) {
  // A run is killed while its reports are in temporary files (stopped at its
  // first rename). Its names carry this machine's mark, so the next run here
  // sweeps them at once, where a leftover without the mark would wait a day
  // as another machine's.
  const std::map<std::string, std::string> expected = ReportsAlone(Args("f0_3x3.txt"));
  TempCwd cwd;
  fs::create_directory("pause");
  const std::string pause = fs::absolute("pause").string();
  StartedProgram killed(EnginePath(), Args("f0_3x3.txt"),
                        WithEnvironment(FakeFs("", {"KVX_FAKE_FS_PAUSE=" + pause})));
  ASSERT_TRUE(PausedIn(killed, pause)) << killed.Wait().out;
  const auto stopped = killed.WaitWithin(std::chrono::seconds(0));
  EXPECT_EQ(stopped.signal, SIGKILL);
  ASSERT_FALSE(TemporaryFiles("Dlv_Results").empty()) << "the killed run left nothing to sweep";
  const auto res = RunEngine(Args("f0_3x3.txt"));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
  EXPECT_EQ(DifferingReports(Reports(), expected), std::vector<std::string>{});
}

TEST(ReportSharingEngine, LinkRepointedAfterItsOpenNeverLeadsTheRenameElsewhere) {
  // The models-explained report is a link to a file the user keeps. Just
  // after the engine's open through the link, another user re-points the
  // link at a read-only file: a rename by the name read from the link would
  // replace that file, which the kernel never let this run write. The report
  // must go into the file the kernel opened.
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-models_all", "1"});
  const std::map<std::string, std::string> expected = ReportsAlone(args);
  TempCwd cwd;
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
  fs::create_directory("kept");
  fs::rename(kExplained, "kept/explained.out");
  fs::create_symlink("../kept/explained.out", kExplained);
  const std::string protected_text = "a file no one may write\n";
  WriteFile("protected.txt", protected_text);
  chmod("protected.txt", 0444);
  const struct stat before = StatOf("protected.txt");
  const std::string protected_path = fs::absolute("protected.txt").string();
  const auto res =
      StartedProgram(
          EnginePath(), args,
          WithEnvironment(FakeFs("", {"KVX_FAKE_FS_REPOINT=" + fs::absolute(kExplained).string() +
                                      ":" + protected_path})))
          .WaitWithin(kHangGuard);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.status, 0) << res.out;
  ASSERT_EQ(fs::read_symlink(kExplained), protected_path) << "the link was not re-pointed";
  EXPECT_EQ(WithoutTimeStamps(ReadFile("kept/explained.out")), expected.at(NameOf(kExplained)));
  const struct stat after = StatOf("protected.txt");
  EXPECT_EQ(ReadFile("protected.txt"), protected_text);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0444u);
  for (const std::string& report : {kTests, kMulti, kBest})
    EXPECT_EQ(WithoutTimeStamps(ReadFile(report)), expected.at(NameOf(report))) << report;
  for (const std::string folder : {".", "kept", "Dlv_Results"})
    EXPECT_EQ(TemporaryFiles(folder), std::vector<std::string>{}) << folder;
}

TEST(ReportSharingEngine, ReportCopiedInPlaceIsLockedWhileItsBytesGoIn) {
  // Reports with a second hard link are copied into their files at the end,
  // each under its lock, one file at a time. The run stops at its first write
  // into the models-explained report: that report must then be locked against
  // other programs, also where flock is emulated by fcntl locks (which closing
  // any descriptor of the file would release); the discrete-tests report,
  // copied before it, must be complete and its lock released, so that no
  // lock is waited for while another is held.
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-models_all", "1"});
  const std::map<std::string, std::string> expected = ReportsAlone(args);
  for (const std::string words : {"", "fcntl-flock"}) {
    SCOPED_TRACE(words.empty() ? "flock" : words);
    TempCwd cwd;
    ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
    fs::create_directory("kept");
    fs::create_hard_link(kExplained, "kept/explained.out");
    fs::create_hard_link(kTests, "kept/tests.out");
    fs::create_directory("pause");
    const std::string pause = fs::absolute("pause").string();
    StartedProgram run(
        EnginePath(), args,
        WithEnvironment(FakeFs(words, {"KVX_FAKE_FS_PAUSE=" + pause,
                                       "KVX_FAKE_FS_PAUSE_WRITE=" + NameOf(kExplained)})));
    ASSERT_TRUE(PausedIn(run, pause)) << run.Wait().out;
    EXPECT_TRUE(fs::equivalent(ReadFile(pause + "/paused"), "kept/explained.out"));
    EXPECT_TRUE(LockedElsewhere(kExplained, words)) << "the report is not locked";
    EXPECT_FALSE(LockedElsewhere(kTests, words)) << "a report written earlier is still locked";
    EXPECT_EQ(WithoutTimeStamps(ReadFile("kept/tests.out")), expected.at(NameOf(kTests)));
    WriteFile(pause + "/resume", "");
    const auto res = run.WaitWithin(kHangGuard);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_TRUE(fs::equivalent(kExplained, "kept/explained.out"));
    EXPECT_TRUE(fs::equivalent(kTests, "kept/tests.out"));
    EXPECT_EQ(DifferingReports(Reports(), expected), std::vector<std::string>{});
  }
}

TEST(ReportSharingEngine, DistributionInAReadOnlyFolderIsWrittenOnlyOverAWritableFile) {
  // The working directory takes no new file, while Dlv_Results and an earlier
  // RandDistrib.txt may be written, as a plain program could write them: the
  // distribution is written in place. A new one cannot be made there.
  KVX_SKIP_AS_ROOT();
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-rdistrib", "1"});
  const std::string complete = FilesAlone(args).at(kDistribution);
  const std::map<std::string, std::string> reports = ReportsAlone(args);
  for (const bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "over an earlier distribution" : "a new distribution");
    TempCwd cwd;
    ASSERT_EQ(RunEngine(Args("f0_3x3.txt", {"-rdistrib", "1", "-numiter", "60"})).status, 0);
    ASSERT_NE(ReadFile(kDistribution), complete);
    if (!earlier) fs::remove(kDistribution);
    const ReadOnlyFolder read_only(".");
    const auto res = RunEngine(args);
    const std::string lost = LostMessage(kDistribution, "Permission denied");
    if (earlier) {
      EXPECT_EQ(res.status, 0) << res.out;
      EXPECT_EQ(res.out.find(lost), std::string::npos) << res.out;
      EXPECT_EQ(ReadFile(kDistribution), complete);
    } else {
      EXPECT_EQ(res.status, 1) << res.out;
      EXPECT_NE(res.out.find(lost), std::string::npos) << res.out;
      EXPECT_FALSE(FileExists(kDistribution));
    }
    EXPECT_EQ(DifferingReports(Reports(), reports), std::vector<std::string>{});
  }
}
