// How the real engine replaces a report, and appends to the accumulation
// table, where the file system or other users make it hard: links that
// another user planted, reports the writer may not write, owners, groups and
// hard links that a rewrite keeps, file systems without chmod or flock
// (through the preloaded kvx_fake_fs library), a bind-mounted report, and
// appends that were killed or that run where no lock can be taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "result_files_util.h"
#include "run_test_util.h"
#include "temporary_files.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Args;
using kvx_test::ChildSetup;
using kvx_test::DifferingReports;
using kvx_test::EngineForEveryone;
using kvx_test::FakeFs;
using kvx_test::FileExists;
using kvx_test::kBest;
using kvx_test::kExplained;
using kvx_test::kGroup;
using kvx_test::kMulti;
using kvx_test::kOther;
using kvx_test::kTable;
using kvx_test::kTests;
using kvx_test::kVictim;
using kvx_test::LockedElsewhere;
using kvx_test::LostMessage;
using kvx_test::ModeOf;
using kvx_test::Pause;
using kvx_test::ReadFile;
using kvx_test::Reports;
using kvx_test::ReportsAlone;
using kvx_test::RunEngine;
using kvx_test::StatOf;
using kvx_test::TempCwd;
using kvx_test::TemporaryFiles;
using kvx_test::WithEnvironment;
using kvx_test::WithoutTimeStamps;
using kvx_test::WriteFile;

namespace {

// The paths of every report of a run of Args("f0_3x3.txt").
std::vector<std::string> RunReports() {
  std::vector<std::string> paths;
  for (const std::string& name : kvx_test::ModelRunReports("f0_3x3.txt"))
    paths.push_back("Dlv_Results/" + name);
  return paths;
}

// The names in `folder` that start as the engine's temporary files do.
std::vector<std::string> EngineFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".kvx-", 0) == 0)
      names.push_back(entry.path().string());
  return names;
}

}  // namespace

TEST(ReportReplacementEngine, LinksPlantedInASharedFolderAreFollowedOnlyAsTheKernelAllows) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as two other users needs root";
  if (ReadFile("/proc/sys/fs/protected_symlinks") != "1\n")
    GTEST_SKIP() << "fs.protected_symlinks is off on this machine: the kernel follows every link "
                    "(HACKING.md says how to run this test)";
  TempCwd cwd;
  const std::string engine = EngineForEveryone();
  // The victim's own files, which the victim may write.
  fs::create_directory("home");
  chown("home", kVictim, kVictim);
  WriteFile("home/thesis.txt", "my thesis\n");
  chown("home/thesis.txt", kVictim, kVictim);
  chmod("home/thesis.txt", 0644);
  // A lab folder whose results folder every user may write, sticky as /tmp.
  fs::create_directories("lab/Dlv_Results");
  chmod("lab", 01777);
  chmod("lab/Dlv_Results", 01777);
  fs::copy_file(kvx_test::DataDir() + "f0_3x3.txt", "lab/f0_3x3.txt");
  chmod("lab/f0_3x3.txt", 0644);
  // Another user plants two reports: one on the thesis, one where a new
  // script would appear.
  const std::string thesis = fs::absolute("home/thesis.txt").string();
  const std::string script = fs::absolute("home/new.sh").string();
  fs::create_symlink(thesis, "lab/" + kTests);
  fs::create_symlink(script, "lab/" + kExplained);
  lchown(("lab/" + kTests).c_str(), kOther, kOther);
  lchown(("lab/" + kExplained).c_str(), kOther, kOther);
  for (const long long runner : {static_cast<long long>(kVictim), 0LL}) {
    SCOPED_TRACE(runner == 0 ? "run by root" : "run by the victim");
    ChildSetup setup;
    setup.folder = "lab";
    setup.uid = setup.gid = runner;
    const auto res = kvx_test::RunProgram(engine, {"-input", "f0_3x3.txt"}, setup);
    EXPECT_EQ(res.status, 1) << res.out << res.err;
    EXPECT_NE(res.out.find(LostMessage(kTests, "Permission denied")), std::string::npos) << res.out;
    EXPECT_NE(res.out.find(LostMessage(kExplained, "Permission denied")), std::string::npos);
    EXPECT_EQ(ReadFile(thesis), "my thesis\n");
    EXPECT_FALSE(FileExists(script));
    EXPECT_EQ(fs::read_symlink("lab/" + kTests), thesis);
    EXPECT_EQ(fs::read_symlink("lab/" + kExplained), script);
    // The reports that nobody planted are written.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("lab/" + kMulti)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("lab/" + kBest)));
  }
}

TEST(ReportReplacementEngine, ReportOrLinkTargetThatIsReadOnlyIsRefused) {
  // A report its owner made read-only, and a link (the user's own) to a file
  // that is read-only: the kernel would not let the user write either.
  KVX_SKIP_AS_ROOT();
  TempCwd cwd;
  WriteFile(kTests, "the owner's final version\n");
  chmod(kTests.c_str(), 0444);
  WriteFile("shared/explained.txt", "a colleague's file\n");
  chmod("shared/explained.txt", 0444);
  fs::create_symlink("../shared/explained.txt", kExplained);
  const auto res = RunEngine(Args("f0_3x3.txt"));
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.out.find(LostMessage(kTests, "Permission denied")), std::string::npos) << res.out;
  EXPECT_NE(res.out.find(LostMessage(kExplained, "Permission denied")), std::string::npos);
  EXPECT_EQ(ReadFile(kTests), "the owner's final version\n");
  EXPECT_EQ(ModeOf(kTests), 0444u);
  EXPECT_EQ(ReadFile("shared/explained.txt"), "a colleague's file\n");
  EXPECT_TRUE(fs::is_symlink(kExplained));
  EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
  EXPECT_EQ(TemporaryFiles("shared"), std::vector<std::string>{});
}

TEST(ReportReplacementEngine, FileSystemWithoutModesOrOwnersKeepsEveryReport) {
  // As on exFAT for a user who is not the mount's owner: fchmod and fchown
  // fail with EPERM. New reports are written; earlier ones whose mode the new
  // file cannot take are written in place, keeping it.
  const std::map<std::string, std::string> expected = ReportsAlone(Args("f0_3x3.txt"));
  TempCwd cwd;
  const ChildSetup fat = WithEnvironment(FakeFs("no-attributes"));
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over earlier reports of mode 0640" : "new reports");
    if (earlier)
      for (const std::string& report : RunReports()) chmod(report.c_str(), 0640);
    const auto res = RunEngine(Args("f0_3x3.txt"), fat);
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(DifferingReports(Reports(), expected), std::vector<std::string>{});
    if (earlier) {
      EXPECT_EQ(ModeOf(kExplained), 0640u);
    }
    EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
  }
}

TEST(ReportReplacementEngine, AppendKilledHalfwayLeavesItsPieceOnALineOfItsOwn) {
  TempCwd cwd;
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-accum", "1"});
  ASSERT_EQ(RunEngine(args).status, 0);
  const std::string line = ReadFile(kTable);
  // A file-size limit with SIGXFSZ at its default kills the run halfway
  // through its line, as a batch scheduler's limit does.
  ChildSetup limited;
  limited.file_size = static_cast<long long>(line.size() * 3 / 2);
  limited.killed_at_file_size = true;
  const auto killed = RunEngine(args, limited);
  EXPECT_EQ(killed.signal, SIGXFSZ);
  const std::string piece = ReadFile(kTable).substr(line.size());
  ASSERT_FALSE(piece.empty());
  ASSERT_EQ(piece.find('\n'), std::string::npos);
  // The next run's line is whole, on a line of its own.
  EXPECT_EQ(RunEngine(args).status, 0);
  EXPECT_EQ(ReadFile(kTable), line + piece + "\n" + line);
}

TEST(ReportReplacementEngine, FailedAppendNeverCutsAnotherWritersLine) {
  // Just before the failing run writes, a writer that takes no lock appends
  // a line of its own. Where flock works, the table then no longer ends where
  // the failed write ended; where flock does not lock (NFS with nolock),
  // nothing is cut at all. Either way the other line stays.
  const std::string other = "a line of another run\n";
  struct Case {
    const char* label;
    const char* words;
  };
  for (const Case& c : {Case{"flock", ""}, Case{"no flock", "no-flock"}}) {
    SCOPED_TRACE(c.label);
    TempCwd cwd;
    const std::vector<std::string> args = Args("f0_3x3.txt", {"-accum", "1"});
    ASSERT_EQ(RunEngine(args).status, 0);
    const std::string line = ReadFile(kTable);
    ChildSetup failing = WithEnvironment(FakeFs(
        c.words, {"KVX_FAKE_FS_OTHER_APPEND=MP_f0_pti.xls", "KVX_FAKE_FS_OTHER_TEXT=" + other}));
    failing.file_size = static_cast<long long>(line.size() * 3 / 2 + other.size());
    const auto failed = RunEngine(args, failing);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find(LostMessage(kTable, "File too large")), std::string::npos)
        << failed.out;
    const std::string table = ReadFile(kTable);
    ASSERT_EQ(table.compare(0, line.size() + other.size(), line + other), 0) << table;
    const std::string piece = table.substr(line.size() + other.size());
    EXPECT_EQ(piece.find('\n'), std::string::npos);
    EXPECT_EQ(RunEngine(args).status, 0);
    EXPECT_EQ(ReadFile(kTable), table + (piece.empty() ? "" : "\n") + line);
  }
}

TEST(ReportReplacementEngine, FailedAppendIsCutBackOnlyUnderTheTablesLock) {
  // With no other writer at all: where flock works, the piece of the failed
  // line is cut off again; where the file system takes no locks, nothing is
  // cut, and the next run's line starts on a line of its own after it.
  struct Case {
    const char* label;
    const char* words;
    bool cut;
  };
  for (const Case& c : {Case{"flock", "", true}, Case{"no flock", "no-flock", false}}) {
    SCOPED_TRACE(c.label);
    TempCwd cwd;
    const std::vector<std::string> args = Args("f0_3x3.txt", {"-accum", "1"});
    ASSERT_EQ(RunEngine(args).status, 0);
    const std::string line = ReadFile(kTable);
    ChildSetup failing = WithEnvironment(FakeFs(c.words));
    failing.file_size = static_cast<long long>(line.size() * 3 / 2);
    const auto failed = RunEngine(args, failing);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find(LostMessage(kTable, "File too large")), std::string::npos)
        << failed.out;
    const std::string piece = ReadFile(kTable).substr(line.size());
    if (c.cut) {
      EXPECT_EQ(piece, "");
    } else {
      EXPECT_EQ(piece, line.substr(0, line.size() / 2));
    }
    EXPECT_EQ(RunEngine(args).status, 0);
    EXPECT_EQ(ReadFile(kTable), line + piece + (piece.empty() ? "" : "\n") + line);
  }
}

TEST(ReportReplacementEngine, AppendWaitsForTheTablesLockAndSaysSo) {
  // Another program holds the table's lock; the run waits, says which file it
  // waits for, and appends its line once the lock is released.
  TempCwd cwd;
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-accum", "1"});
  ASSERT_EQ(RunEngine(args).status, 0);
  const std::string line = ReadFile(kTable);
  const int held = open(kTable.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  kvx_test::StartedProgram run(kvx_test::EnginePath(), args);
  const std::string notice = kvx_test::LockNotice(kTable);
  EXPECT_TRUE(kvx_test::Printed(run, notice)) << run.OutputSoFar();
  EXPECT_EQ(ReadFile(kTable), line);
  flock(held, LOCK_UN);
  close(held);
  const auto res = run.WaitWithin(std::chrono::seconds(60));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(kvx_test::Occurrences(res.out, notice), 1u) << res.out;
  EXPECT_EQ(ReadFile(kTable), line + line);
}

TEST(ReportReplacementEngine, TemporaryFilesStayLockedWhileTheyAreWritten) {
  // The run is stopped at its first rename, when every report is in its
  // temporary file. Each must be locked, also where flock is emulated
  // by fcntl locks, which closing any descriptor of the file releases.
  for (const std::string words : {"", "fcntl-flock"}) {
    SCOPED_TRACE(words.empty() ? "flock" : words);
    TempCwd cwd;
    fs::create_directory("pause");
    const std::string pause = fs::absolute("pause").string();
    kvx_test::StartedProgram run(kvx_test::EnginePath(), Args("f0_3x3.txt"),
                                 WithEnvironment(FakeFs(words, {"KVX_FAKE_FS_PAUSE=" + pause})));
    for (int polls = 0; polls < 12000 && !FileExists("pause/paused") && !run.HasEnded(); ++polls)
      Pause();
    ASSERT_TRUE(FileExists("pause/paused")) << run.Wait().out;
    const std::vector<std::string> temporary = EngineFiles("Dlv_Results");
    EXPECT_EQ(temporary.size(), RunReports().size());
    for (const std::string& path : temporary)
      EXPECT_TRUE(LockedElsewhere(path, words)) << path << " is not locked";
    WriteFile("pause/resume", "");
    EXPECT_EQ(run.Wait().status, 0);
    EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
  }
}

TEST(ReportReplacementEngine, TemporaryFileRemovedBeforeItsLockIsMadeAgain) {
  // Another run's sweep removes every other new temporary file between its
  // creation and its lock: each is made again, and the reports are whole.
  const std::map<std::string, std::string> expected = ReportsAlone(Args("f0_3x3.txt"));
  TempCwd cwd;
  const auto res = RunEngine(Args("f0_3x3.txt"), WithEnvironment(FakeFs("unlink-before-lock")));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(DifferingReports(Reports(), expected), std::vector<std::string>{});
  EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
}

TEST(ReportReplacementEngine, LeftoverIsSweptWhereFlockIsEmulatedByFcntl) {
  TempCwd cwd;
  const std::string killed = "Dlv_Results/.kvx-tmp-" + TemporaryNameMark() + "Kill01Ki";
  WriteFile(killed, "half a report");
  const auto res = RunEngine(Args("f0_3x3.txt"), WithEnvironment(FakeFs("fcntl-flock")));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_FALSE(FileExists(killed));
  EXPECT_EQ(Reports().size(), RunReports().size());
}

TEST(ReportReplacementEngine, SweepLeavesFilesItDidNotMakeAlone) {
  // A user's own files named like the engine's, in every folder that a run
  // sweeps: the results folder, a linked report's target folder and, under
  // -rdistrib, the working directory; and a leftover of another user.
  TempCwd cwd;
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
  fs::create_directory("kept");
  fs::rename(kExplained, "kept/explained.out");
  fs::create_symlink("../kept/explained.out", kExplained);
  std::vector<std::string> own;
  for (const std::string folder : {".", "kept", "Dlv_Results"})
    for (const std::string name : {".kvx-backup", ".kvx-config", ".kvx-tmp-notes"}) {
      own.push_back(folder + "/" + name);
      WriteFile(own.back(), "the user's own\n");
    }
  const std::string foreign = "Dlv_Results/.kvx-tmp-Other1Other1";
  WriteFile(foreign, "another user's run\n");
  if (geteuid() == 0) chown(foreign.c_str(), kOther, kOther);
  const auto res = RunEngine(Args("f0_3x3.txt", {"-rdistrib", "1"}));
  EXPECT_EQ(res.status, 0) << res.out;
  for (const std::string& path : own) EXPECT_EQ(ReadFile(path), "the user's own\n") << path;
  if (geteuid() == 0) {
    EXPECT_EQ(ReadFile(foreign), "another user's run\n");
  }
  EXPECT_TRUE(fs::is_symlink(kExplained));
}

TEST(ReportReplacementEngine, RewriteKeepsOwnerGroupModeAndLinks) {
  const std::vector<std::string> more = Args("f0_3x3.txt", {"-models_all", "1"});
  const std::map<std::string, std::string> expected_more = ReportsAlone(more);
  const std::map<std::string, std::string> expected = ReportsAlone(Args("f0_3x3.txt"));
  TempCwd cwd;
  const std::string engine = EngineForEveryone();
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
  // A hard link elsewhere to the models-explained report, and (as root) a
  // report of another user shared with a group.
  fs::create_directory("kept");
  fs::create_hard_link(kExplained, "kept/explained.out");
  const bool root = geteuid() == 0;
  if (root) {
    chown(kTests.c_str(), kOther, kGroup);
    chmod(kTests.c_str(), 0640);
  }
  const auto res = RunEngine(more);
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(DifferingReports(Reports(), expected_more), std::vector<std::string>{});
  EXPECT_TRUE(fs::equivalent(kExplained, "kept/explained.out"));
  EXPECT_EQ(StatOf(kExplained).st_nlink, 2u);
  if (!root) return;
  const struct stat shared = StatOf(kTests);
  EXPECT_EQ(shared.st_uid, kOther);
  EXPECT_EQ(shared.st_gid, kGroup);
  EXPECT_EQ(shared.st_mode & 07777, 0640u);
  // Reports of another user that this user may write through their common
  // group: a rename by this user could not give the new file their owner,
  // so they are written in place and keep it.
  for (const std::string& report : RunReports()) {
    chown(report.c_str(), kOther, kGroup);
    chmod(report.c_str(), 0664);
  }
  chmod("Dlv_Results", 0777);
  ChildSetup member;
  member.uid = kVictim;
  member.gid = kGroup;
  const auto by_member = kvx_test::RunProgram(engine, Args("f0_3x3.txt"), member);
  EXPECT_EQ(by_member.status, 0) << by_member.out;
  EXPECT_EQ(DifferingReports(Reports(), expected), std::vector<std::string>{});
  for (const std::string& report : RunReports()) {
    SCOPED_TRACE(report);
    const struct stat st = StatOf(report);
    EXPECT_EQ(st.st_uid, kOther);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
  }
}

TEST(ReportReplacementEngine, BindMountedReportIsWrittenInPlace) {
  // A report that is a file bind-mounted over its name, as a container's
  // volume of one file: it cannot be renamed over, so it is written in place.
  if (geteuid() != 0 || !FileExists("/usr/bin/unshare"))
    GTEST_SKIP() << "a mount of its own needs root and unshare";
  if (kvx_test::RunProgram("/usr/bin/unshare", {"-m", "true"}).status != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  const std::map<std::string, std::string> expected = ReportsAlone(Args("f0_3x3.txt"));
  TempCwd cwd;
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt", {"-models_all", "1"})).status, 0);
  const std::string earlier = ReadFile(kExplained);
  WriteFile("volume/explained.out", "the volume's file\n");
  std::vector<std::string> args{
      "-m", "sh", "-c",
      "mount --bind volume/explained.out " + kExplained + " || exit 125; exec \"$0\" \"$@\"",
      kvx_test::EnginePath()};
  for (const std::string& a : Args("f0_3x3.txt")) args.push_back(a);
  const auto res = kvx_test::RunProgram("/usr/bin/unshare", args);
  if (res.status == 125) GTEST_SKIP() << "a file cannot be bind-mounted here: " << res.err;
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_EQ(WithoutTimeStamps(ReadFile("volume/explained.out")),
            expected.at(fs::path(kExplained).filename().string()));
  // Outside the run's mount namespace the name still holds the earlier report.
  EXPECT_EQ(ReadFile(kExplained), earlier);
  EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
}

TEST(ReportReplacementEngine, EveryNewFileOfARunGetsTheUmask) {
  // The reports of a continuous run that goes on as format 0, the
  // distribution file and two logs, each new: each gets 0666 less the umask,
  // not only the first.
  TempCwd cwd;
  const mode_t old_mask = umask(027);
  const std::string data = "f4_missing_60pairs.txt";
  const auto res = RunEngine(Args(data, {"-rdistrib", "1"}));
  umask(old_mask);
  EXPECT_EQ(res.status, 0) << res.out;
  const std::map<std::string, std::string> files = kvx_test::Outputs();
  EXPECT_EQ(files.size(),
            kvx_test::ContinuousReports(data, kvx_test::ModelRunReports(data)).size() + 3);
  for (const auto& entry : files) EXPECT_EQ(ModeOf(entry.first), 0640u) << entry.first;
}
