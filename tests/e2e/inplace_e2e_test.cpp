// How the real engine copies a complete report into an existing file (a
// report with a second hard link, a file in a folder that takes no new file):
// the runs of one batch queued on the same files, a holder of the lock that
// keeps changing the file, another run's report renamed over the name while
// a copy waits, where the copy is staged and with what bound, and a run
// killed during a copy. The slow file system, the folders that take no new
// file, the pauses and the missing system calls come from the preloaded
// kvx_fake_fs library. What a full disk does: full_disk_e2e_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "file_locks.h"
#include "memory_limits.h"
#include "result_files_util.h"
#include "resultfile.h"
#include "small_disk.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Args;
using kvx_test::ArgsFrom;
using kvx_test::DifferingReports;
using kvx_test::EnginePath;
using kvx_test::FakeFs;
using kvx_test::kDistribution;
using kvx_test::kExplained;
using kvx_test::kReportOfT;
using kvx_test::LargeRunOfT;
using kvx_test::LostMessage;
using kvx_test::NameOf;
using kvx_test::Pause;
using kvx_test::PausedIn;
using kvx_test::ReadFile;
using kvx_test::Reports;
using kvx_test::ReportsAlone;
using kvx_test::ResumeAtEnd;
using kvx_test::RunEngine;
using kvx_test::SmallTableAsT;
using kvx_test::StartedProgram;
using kvx_test::StatOf;
using kvx_test::TempCwd;
using kvx_test::TemporaryFiles;
using kvx_test::WithEnvironment;
using kvx_test::WithoutTimeStamps;
using kvx_test::WriteFile;

namespace {

// Long enough for the slowest of these runs under a sanitizer on a loaded
// machine; a run that takes longer hangs.
constexpr std::chrono::seconds kHang{240};

// What the open descriptors of the process `pid` that hold `text` (time
// stamps left out) lead to: a path, "... (deleted)" for a file without a
// name, "/memfd:..." for a file in memory.
std::vector<std::string> FilesHolding(pid_t pid, const std::string& text) {
  std::vector<std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || !fs::is_regular_file(entry.path(), ec)) continue;
    if (WithoutTimeStamps(ReadFile(entry.path())) == text) targets.push_back(target.string());
  }
  return targets;
}

bool StartsWith(const std::string& s, const std::string& head) {
  return s.compare(0, head.size(), head) == 0;
}

}  // namespace

TEST(InPlaceCopyEngine, ABatchQueuedOnHardLinkedReportsLosesNone) {
  // Sixteen runs of one batch end together and copy into the same four
  // reports, each of which has a second hard link, one after another; each
  // copy takes a second, as a large report takes on a slow file system. The
  // last runs wait far longer than ten seconds, but every holder keeps
  // changing the file, so no run gives up.
  const std::vector<std::string> args = Args("f0_3x3.txt");
  const std::map<std::string, std::string> expected = ReportsAlone(args);
  TempCwd cwd;
  ASSERT_EQ(RunEngine(args).status, 0);
  fs::create_directory("kept");
  for (const auto& [name, text] : expected)
    fs::create_hard_link("Dlv_Results/" + name, "kept/" + name);
  std::vector<std::unique_ptr<StartedProgram>> runs;
  for (int run = 0; run < 16; ++run)
    runs.push_back(std::make_unique<StartedProgram>(
        EnginePath(), args,
        WithEnvironment(FakeFs("slow-in-place", {"KVX_FAKE_FS_SLOW_MS=1000"}))));
  for (std::size_t run = 0; run < runs.size(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto res = runs[run]->WaitWithin(kHang);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.out.find("Kvx error"), std::string::npos) << res.out;
  }
  EXPECT_EQ(DifferingReports(Reports(), expected), std::vector<std::string>{});
  for (const auto& [name, text] : expected) {
    EXPECT_TRUE(fs::equivalent("Dlv_Results/" + name, "kept/" + name)) << name;
    EXPECT_EQ(WithoutTimeStamps(ReadFile("kept/" + name)), text) << name;
  }
  EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
}

TEST(InPlaceCopyEngine, HolderThatKeepsChangingTheFileIsWaitedFor) {
  // Another process holds the lock of a hard-linked report for fifteen
  // seconds and changes the file every two: the run says that it waits,
  // waits for as long, and then writes the report whole. While it waits it
  // says so again at every interval (four seconds here, through the seam),
  // with how long it has waited, so that a long wait never looks like a hang.
  const std::vector<std::string> args = Args("f0_3x3.txt");
  const std::map<std::string, std::string> expected = ReportsAlone(args);
  TempCwd cwd;
  ASSERT_EQ(RunEngine(args).status, 0);
  fs::create_hard_link(kExplained, "explained.out");
  const int held = open(kExplained.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  StartedProgram run(EnginePath(), args,
                     WithEnvironment({std::string(kLockRepeatVariable) + "=4"}));
  const auto start = std::chrono::steady_clock::now();
  auto changed = start;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15) && !run.HasEnded()) {
    if (std::chrono::steady_clock::now() - changed >= std::chrono::seconds(2)) {
      ASSERT_EQ(write(held, "+", 1), 1);
      changed = std::chrono::steady_clock::now();
    }
    Pause();
  }
  EXPECT_FALSE(run.HasEnded()) << "the run did not wait for the lock";
  close(held);
  const auto res = run.WaitWithin(kHang);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(kvx_test::Occurrences(res.out, kvx_test::LockNotice(kExplained)), 1u) << res.out;
  // The seconds waited, as each repeated notice tells them.
  const std::regex still("\nKvx: still waiting for the lock on " + kExplained +
                         " after ([0-9]+) seconds; the process that holds it keeps changing the "
                         "file\n");
  std::vector<int> waited;
  for (auto at = std::sregex_iterator(res.out.begin(), res.out.end(), still);
       at != std::sregex_iterator(); ++at)
    waited.push_back(std::stoi((*at)[1]));
  EXPECT_GE(waited.size(), 2u) << res.out;
  for (std::size_t i = 1; i < waited.size(); ++i)
    EXPECT_GE(waited[i] - waited[i - 1], 4) << res.out;
  EXPECT_EQ(DifferingReports(Reports(), expected), std::vector<std::string>{});
  EXPECT_TRUE(fs::equivalent(kExplained, "explained.out"));
}

TEST(InPlaceCopyEngine, ReportRenamedOverWhileItsCopyWaitsGoesToTheName) {
  // A run waits for the lock of a hard-linked report that another process
  // holds; meanwhile another run's report is renamed over the name. Once the
  // lock is let go, the run's report must stand at the name (the run that
  // finishes last wins), and the file that lost the name stays as it was.
  const std::vector<std::string> args = Args("f0_3x3.txt");
  const std::map<std::string, std::string> expected = ReportsAlone(args);
  TempCwd cwd;
  ASSERT_EQ(RunEngine(args).status, 0);
  fs::create_hard_link(kExplained, "explained.out");
  const std::string earlier = ReadFile(kExplained);
  const int held = open(kExplained.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  StartedProgram run(EnginePath(), args);
  kvx_test::Printed(run, kvx_test::LockNotice(kExplained));
  ASSERT_FALSE(run.HasEnded()) << run.Wait().out;
  WriteFile("Dlv_Results/other.out", "another run's report\n");
  fs::rename("Dlv_Results/other.out", kExplained);
  close(held);
  const auto res = run.WaitWithin(kHang);
  EXPECT_FALSE(res.timed_out);
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(WithoutTimeStamps(ReadFile(kExplained)), expected.at(NameOf(kExplained)));
  EXPECT_EQ(ReadFile("explained.out"), earlier);
}

TEST(InPlaceCopyEngine, NameThatKeepsChangingLosesTheReportWithTheReason) {
  // Each time the run has taken the lock of a hard-linked report, the name
  // leads to another file (one renamed over it just before, again and
  // again): the run follows the name a few times, then gives the report up
  // with the reason, and touches neither the file that lost the name nor the
  // others.
  TempCwd cwd;
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
  fs::create_hard_link(kExplained, "explained.out");
  const std::string earlier = ReadFile(kExplained);
  const auto res =
      StartedProgram(EnginePath(), Args("f0_3x3.txt"),
                     WithEnvironment(FakeFs("", {"KVX_FAKE_FS_RENAME_OVER=" + NameOf(kExplained)})))
          .WaitWithin(kHang);
  EXPECT_EQ(res.status, 1) << res.out;
  EXPECT_NE(res.out.find(LostMessage(
                kExplained, "its name was given to another file 4 times while it was written")),
            std::string::npos)
      << res.out;
  EXPECT_EQ(ReadFile("explained.out"), earlier);
  EXPECT_EQ(ReadFile(kExplained), "planted 4\n");
}

TEST(InPlaceCopyEngine, CopyIsStagedBesideElseInTheTemporaryFolderElseInMemory) {
  // The run is stopped at its first write into the file it copies into; its
  // open files then show where the copy was staged. A report with a second
  // hard link is staged beside it. RandDistrib.txt in a working directory
  // that takes no new file is staged in $TMPDIR (an empty one means /tmp),
  // as an unnamed file (O_TMPFILE) or, where the kernel or the file system
  // has none, as a named one removed at once; where $TMPDIR takes no new
  // file either, in memory; where there is no memory file (no memfd_create),
  // it is lost with the reason, and the earlier file stays as it was.
  struct Case {
    const char* label;
    std::string copied;  // the file written in place
    bool linked;         // whether it gets a second hard link
    bool folders_refused;
    bool temporary_folder_refused;
    const char* words;
    std::string tmpdir;         // TMPDIR, in the test's folder; empty: set empty
    std::string tmpfile_error;  // how O_TMPFILE fails; empty: it works
    std::string staging;        // how the staging file's descriptor begins; empty: lost
  };
  const Case cases[] = {
      {"hard link", kExplained, true, false, false, "", "tmp", "", "Dlv_Results/.kvx-tmp-"},
      {"no new file", kDistribution, false, true, false, "", "tmp", "", "tmp/"},
      {"no new file, empty TMPDIR", kDistribution, false, true, false, "", "", "", "/tmp/"},
      {"no new file, no O_TMPFILE in the kernel", kDistribution, false, true, false, "", "tmp",
       "EISDIR", "tmp/.kvx-tmp-"},
      {"no new file, no O_TMPFILE in the file system", kDistribution, false, true, false, "", "tmp",
       "EOPNOTSUPP", "tmp/.kvx-tmp-"},
      {"no new file, no memfd", kDistribution, false, true, false, "no-memfd", "tmp", "", "tmp/"},
      {"no new file, no temporary folder", kDistribution, false, true, true, "", "tmp", "",
       "/memfd:"},
      {"no file anywhere", kDistribution, false, true, true, "no-memfd", "tmp", "", ""},
      // The folder's refusal is told, not that of a $TMPDIR that is missing.
      {"no file anywhere, no $TMPDIR", kDistribution, false, true, false, "no-memfd", "missing", "",
       ""},
  };
  // Every family this time, and more resamples before: both files change.
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-rdistrib", "1", "-models_all", "1"});
  std::map<std::string, std::string> complete;
  {
    TempCwd alone;
    ASSERT_EQ(RunEngine(args).status, 0);
    for (const std::string& path : {kDistribution, kExplained})
      complete[path] = WithoutTimeStamps(ReadFile(path));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempCwd cwd;
    ASSERT_EQ(RunEngine(Args("f0_3x3.txt", {"-rdistrib", "1", "-numiter", "60"})).status, 0);
    const std::string earlier = ReadFile(c.copied);
    if (c.linked) fs::create_hard_link(c.copied, "linked.out");
    fs::create_directory("tmp");
    fs::create_directory("pause");
    const std::string here = fs::current_path().string();
    std::string refused = c.folders_refused ? here : "";
    if (c.temporary_folder_refused) refused += ":" + here + "/tmp";
    StartedProgram run(EnginePath(), args,
                       WithEnvironment(FakeFs(
                           c.words, {"TMPDIR=" + (c.tmpdir.empty() ? "" : here + "/" + c.tmpdir),
                                     "KVX_FAKE_FS_NO_NEW_FILE=" + refused,
                                     "KVX_FAKE_FS_TMPFILE_ERROR=" + c.tmpfile_error,
                                     "KVX_FAKE_FS_PAUSE=" + here + "/pause",
                                     "KVX_FAKE_FS_PAUSE_WRITE=" + NameOf(c.copied)})));
    if (c.staging.empty()) {
      const auto res = run.WaitWithin(kHang);
      EXPECT_EQ(res.status, 1) << res.out;
      EXPECT_NE(res.out.find(LostMessage(c.copied, "Permission denied")), std::string::npos)
          << res.out;
      EXPECT_EQ(ReadFile(c.copied), earlier);
      continue;
    }
    const ResumeAtEnd resume{here + "/pause"};
    ASSERT_TRUE(PausedIn(run, here + "/pause")) << run.Wait().out;
    // The one file that holds the whole new content is the staging file.
    const std::vector<std::string> staged = FilesHolding(run.pid(), complete.at(c.copied));
    ASSERT_EQ(staged.size(), 1u) << "staged in " << testing::PrintToString(staged);
    const std::string staging = StartsWith(c.staging, "/") ? c.staging : here + "/" + c.staging;
    EXPECT_TRUE(StartsWith(staged[0], staging)) << staged[0];
    // In $TMPDIR, a file on the disk without a name, which nothing outlives.
    if (StartsWith(c.staging, "tmp/") || c.staging == "/tmp/") {
      EXPECT_TRUE(kvx_test::EndsWith(staged[0], " (deleted)")) << staged[0];
    }
    // Its first byte goes into a file that holds no earlier byte, only zeros
    // or nothing: a kill from here on leaves a beginning of the new content,
    // never the earlier bytes behind it.
    EXPECT_TRUE(kvx_test::BeginningThenZeros(ReadFile(c.copied), ""))
        << "an earlier byte is left in the file";
    WriteFile(here + "/pause/resume", "");
    const auto res = run.WaitWithin(kHang);
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(WithoutTimeStamps(ReadFile(c.copied)), complete.at(c.copied));
    if (c.linked) {
      EXPECT_TRUE(fs::equivalent(c.copied, "linked.out"));
    }
    EXPECT_TRUE(fs::is_empty("tmp"));
    EXPECT_EQ(TemporaryFiles("."), std::vector<std::string>{});
    EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
  }
}

TEST(InPlaceCopyEngine, CopyInMemoryBeyondItsShareOfMemoryIsLostWithItsReason) {
  // Staged in memory, a copy may take a quarter of the memory the run may
  // use: here a memory of 60,000 bytes (the seam) leaves 15,000, less than
  // the distribution of 1,000 resamples (50 KB). It is lost with the reason,
  // never grown until the kernel ends the run, and the earlier file stays.
  // The bound holds for the file, not for each block written: a memory of
  // 400,000 bytes leaves 100,000, more than a block of 64 KiB and less than
  // the distribution of 3,000 resamples (150 KB). A $TMPDIR on a tmpfs or a
  // ramfs is memory too, which the job's memory limit counts: a file staged
  // there has the same bound.
  std::string shm;
  {
    struct statfs st {};
    if (statfs("/dev/shm", &st) == 0 && st.f_type == 0x01021994 && access("/dev/shm", W_OK) == 0)
      shm = "/dev/shm";
  }
  struct Case {
    const char* label;
    std::string temporary_folder;  // relative to the test's folder, or absolute
    const char* memory;            // the memory the run may use, in bytes
    const char* resamples;
  };
  const Case cases[] = {{"in memory", "missing", "60000", "1000"},
                        {"in memory, in several blocks", "missing", "400000", "3000"},
                        {"in a $TMPDIR on a tmpfs", shm, "60000", "1000"},
                        {"in a $TMPDIR on a ramfs", "ramfs", "60000", "1000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.temporary_folder.empty()) {
      std::cout << "Not " << c.label << ": /dev/shm is no tmpfs this user may write\n";
      continue;
    }
    TempCwd cwd;
    // A ramfs has no size of its own: only root can mount one.
    std::unique_ptr<kvx_test::SmallDisk> ramfs;
    if (c.temporary_folder == "ramfs") {
      ramfs = std::make_unique<kvx_test::SmallDisk>("ramfs", 0, 0, "ramfs");
      if (!ramfs->why().empty()) {
        std::cout << "Not " << c.label << ": " << ramfs->why() << "\n";
        continue;
      }
    }
    const std::string here = fs::current_path().string();
    std::string tmpdir = here + "/" + c.temporary_folder;
    if (c.temporary_folder == shm) {
      std::string made = shm + "/kvx-test-XXXXXX";
      ASSERT_NE(mkdtemp(made.data()), nullptr) << std::strerror(errno);
      tmpdir = made;
    }
    const std::vector<std::string> args =
        Args("f0_3x3.txt", {"-rdistrib", "1", "-numiter", c.resamples});
    ASSERT_EQ(RunEngine(Args("f0_3x3.txt", {"-rdistrib", "1"})).status, 0);
    const std::string earlier = ReadFile(kDistribution);
    const auto res =
        StartedProgram(
            EnginePath(), args,
            WithEnvironment(FakeFs("", {"TMPDIR=" + tmpdir, "KVX_FAKE_FS_NO_NEW_FILE=" + here,
                                        std::string(kMemorySizeVariable) + "=" + c.memory})))
            .WaitWithin(kHang);
    if (c.temporary_folder == shm || ramfs) {
      EXPECT_TRUE(fs::is_empty(tmpdir));
    }
    if (c.temporary_folder == shm) fs::remove_all(tmpdir);
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find(LostMessage(kDistribution, "Cannot allocate memory")), std::string::npos)
        << res.out;
    EXPECT_EQ(ReadFile(kDistribution), earlier);
  }
}

TEST(InPlaceCopyEngine, RunKilledDuringACopyLeavesABeginningOfTheNewReport) {
  // A run is stopped in the middle of its copy into a hard-linked report
  // larger than the new one, after its first 64 KiB went in, and killed. The
  // file must then be the new report's beginning, followed by zeros or
  // nothing: visibly short, never new bytes followed by the rest of the
  // earlier report. In this test's folder, and on every kind of small disk
  // (which needs root), as each clears the earlier bytes its own way.
  std::vector<std::string> kinds{""};
  kinds.insert(kinds.end(), std::begin(kvx_test::kDiskKinds), std::end(kvx_test::kDiskKinds));
  kvx_test::DisksMissed missed;
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind.empty() ? "this folder" : kind);
    TempCwd cwd;
    std::unique_ptr<kvx_test::SmallDisk> disk;
    if (!kind.empty()) {
      disk = std::make_unique<kvx_test::SmallDisk>("Dlv_Results", 8 << 20, 1000, kind);
      if (missed.Missed(kind, *disk)) continue;
    }
    const std::vector<std::string> args = LargeRunOfT(SmallTableAsT());
    const std::string wanted = ReportsAlone(args).at(NameOf(kReportOfT));
    ASSERT_EQ(RunEngine(args).status, 0);
    std::string earlier;
    while (earlier.size() < 2 * wanted.size()) earlier += "a line of the earlier report\n";
    WriteFile(kReportOfT, earlier);
    fs::create_hard_link(kReportOfT, "Dlv_Results/linked.out");
    fs::create_directory("pause");
    const std::string pause = fs::absolute("pause").string();
    StartedProgram run(EnginePath(), args,
                       WithEnvironment(FakeFs("", {"KVX_FAKE_FS_PAUSE=" + pause,
                                                   "KVX_FAKE_FS_PAUSE_WRITE=" + NameOf(kReportOfT),
                                                   "KVX_FAKE_FS_PAUSE_WRITE_SKIP=1"})));
    const ResumeAtEnd resume{pause};
    ASSERT_TRUE(PausedIn(run, pause)) << run.Wait().out;
    EXPECT_EQ(run.WaitWithin(std::chrono::seconds(0)).signal, SIGKILL);
    std::size_t copied = 0;
    EXPECT_TRUE(
        kvx_test::BeginningThenZeros(WithoutTimeStamps(ReadFile(kReportOfT)), wanted, &copied))
        << "not a beginning of the new report followed by zeros";
    EXPECT_GT(copied, 0u);
    EXPECT_LT(copied, wanted.size());
  }
  missed.Say(true);
}

TEST(InPlaceCopyEngine, StepThatFailsSaysWhetherTheEarlierFileChanged) {
  // A step of the copy into a hard-linked report fails, on a disk that
  // reserves nothing (the fake file system). When it fails before a byte of
  // the earlier file changed (its cut to the new, shorter size, EIO), the
  // report is lost with the reason alone and the earlier file stays byte for
  // byte; when the earlier file had content and the copy fails after its
  // first change (the file takes no byte past 4,096 B, as under a file size
  // limit), the reason says that it is now incomplete and the file holds no
  // earlier byte; when it was empty, it is empty again and nothing is said
  // of it.
  const std::vector<std::string> args = Args("f0_3x3.txt");
  const std::string name = NameOf(kExplained);
  const std::string wanted = ReportsAlone(args).at(name);
  struct Case {
    const char* label;
    bool empty_before;
    std::string failure;  // the variable of the fake file system
    std::string reason;
    bool untouched;
  };
  const Case cases[] = {
      {"the cut fails", false, "KVX_FAKE_FS_FTRUNCATE_EIO=" + name, "Input/output error", true},
      {"the file takes no byte past 4,096 B", false, "KVX_FAKE_FS_WRITE_LIMIT=" + name + ":4096",
       "File too large; the earlier file is now incomplete", false},
      {"an empty report, the copy fails after 4,096 B", true,
       "KVX_FAKE_FS_WRITE_LIMIT=" + name + ":4096", "File too large", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempCwd cwd;
    ASSERT_EQ(RunEngine(args).status, 0);
    std::string earlier;
    if (!c.empty_before)
      while (earlier.size() < 2 * ReadFile(kExplained).size()) earlier += "an earlier line\n";
    WriteFile(kExplained, earlier);
    fs::create_hard_link(kExplained, "explained.out");
    const auto res =
        StartedProgram(EnginePath(), args, WithEnvironment(FakeFs("no-fallocate", {c.failure})))
            .WaitWithin(kHang);
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find(LostMessage(kExplained, c.reason)), std::string::npos) << res.out;
    EXPECT_EQ(kvx_test::Occurrences(res.out, "Kvx error"), 1u) << res.out;
    const std::string now = ReadFile(kExplained);
    if (c.untouched) {
      EXPECT_TRUE(now == earlier) << now.size() << " bytes, not the earlier " << earlier.size();
    } else {
      EXPECT_TRUE(kvx_test::BeginningThenZeros(WithoutTimeStamps(now), wanted))
          << now.size() << " bytes that are not a beginning of the new report";
    }
    if (c.empty_before) {
      EXPECT_EQ(now, "");
    }
    EXPECT_TRUE(fs::equivalent(kExplained, "explained.out"));
  }
}

TEST(InPlaceCopyEngine, NameGivenToWhatIsNotARegularFileDuringTheWaitLosesTheReport) {
  // While a run waits for the lock of a hard-linked report, the holder puts
  // something else at its name, then lets go. A link (to a missing file) is
  // not followed: nothing is made at its target. A FIFO is not written,
  // with or without a reader, and never waited for. Where the name is left
  // free, the file the run makes there is removed again when the copy into
  // it fails (a file size limit of 0 on it): no file stays at the name.
  enum class Put { kLink, kFifo, kFifoWithReader, kNothing };
  struct Case {
    const char* label;
    Put put;
    std::string reason;
  };
  const std::string not_regular = "its name was given to what is not a regular file";
  const Case cases[] = {{"a link to a missing file", Put::kLink, not_regular},
                        {"a FIFO with no reader", Put::kFifo, not_regular},
                        {"a FIFO with a reader", Put::kFifoWithReader, not_regular},
                        {"nothing, under a file size limit of 0", Put::kNothing, "File too large"}};
  const std::vector<std::string> args = Args("f0_3x3.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempCwd cwd;
    ASSERT_EQ(RunEngine(args).status, 0);
    fs::create_hard_link(kExplained, "explained.out");
    const std::string earlier = ReadFile(kExplained);
    const int held = open(kExplained.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    StartedProgram run(
        EnginePath(), args,
        WithEnvironment(FakeFs("", {"KVX_FAKE_FS_WRITE_LIMIT=" + NameOf(kExplained) + ":0"})));
    kvx_test::Printed(run, kvx_test::LockNotice(kExplained));
    ASSERT_FALSE(run.HasEnded()) << run.Wait().out;
    fs::remove(kExplained);
    int reader = -1;
    switch (c.put) {
      case Put::kLink:
        fs::create_symlink("missing.out", kExplained);
        break;
      case Put::kFifo:
      case Put::kFifoWithReader:
        ASSERT_EQ(mkfifo(kExplained.c_str(), 0644), 0) << std::strerror(errno);
        if (c.put == Put::kFifoWithReader) {
          reader = open(kExplained.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          ASSERT_GE(reader, 0) << std::strerror(errno);
        }
        break;
      case Put::kNothing:
        break;
    }
    close(held);
    const auto res = run.WaitWithin(kHang);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find(LostMessage(kExplained, c.reason)), std::string::npos) << res.out;
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(read(reader, &byte, 1), 0) << "the FIFO was written";
      close(reader);
    }
    EXPECT_FALSE(fs::exists("Dlv_Results/missing.out"));
    if (c.put == Put::kNothing) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(kExplained)));
    }
    EXPECT_EQ(ReadFile("explained.out"), earlier);
  }
}
