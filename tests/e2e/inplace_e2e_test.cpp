// How the real engine copies a complete report into an existing file (a
// report with a second hard link, a file in a folder that takes no new file):
// the runs of one batch queued on the same files, a holder of the lock that
// keeps changing the file, where the copy is staged, and a disk too full for
// it. The slow file system, the folders that take no new file and the
// missing system calls come from the preloaded kvx_fake_fs library; the small
// disks are tmpfs mounts of a fixed size, which only root can make.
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

#include "memory_limits.h"
#include "result_files_util.h"
#include "resultfile.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Args;
using kvx_test::ArgsFrom;
using kvx_test::DifferingReports;
using kvx_test::EnginePath;
using kvx_test::FakeFs;
using kvx_test::kDistribution;
using kvx_test::kExplained;
using kvx_test::LostMessage;
using kvx_test::NameOf;
using kvx_test::Pause;
using kvx_test::PausedIn;
using kvx_test::ReadFile;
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

// Lets a run paused by KVX_FAKE_FS_PAUSE in `pause` go on when it goes out of
// scope, also when an assertion ends the test first.
struct ResumeAtEnd {
  std::string pause;
  ~ResumeAtEnd() { WriteFile(pause + "/resume", ""); }
};

// A small disk of `bytes` bytes mounted at `folder` (made when missing),
// unmounted on destruction: a tmpfs with at most `inodes` files, or a file
// system of `kind` ("ext4", "xfs", "btrfs") made in an image beside the
// folder and mounted through a loop device (with the smallest size that
// kind's tools make, where `bytes` is less). Only root can mount one, and
// the other kinds need their tools: why() says why there is none.
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, long long bytes, long long inodes,
            const std::string& kind = "tmpfs")
      : folder_(fs::absolute(folder).string()) {
    fs::create_directories(folder_);
    if (kind == "tmpfs") {
      const std::string options =
          "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(inodes) + ",mode=0755";
      if (mount("kvx-small-disk", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = std::string("no tmpfs can be mounted here: ") + std::strerror(errno);
        return;
      }
      mounted_ = true;
      return;
    }
    if (geteuid() != 0) {
      why_ = "only root can mount a " + kind + " image";
      return;
    }
    // The smallest sizes that mkfs.xfs and mkfs.btrfs accept.
    if (kind == "xfs") bytes = std::max(bytes, 320LL << 20);
    if (kind == "btrfs") bytes = std::max(bytes, 256LL << 20);
    image_ = folder_ + ".img";
    const std::string make = kind == "ext4"    ? "mkfs.ext4 -q -F -m 0"
                             : kind == "xfs"   ? "mkfs.xfs -q -f"
                             : kind == "btrfs" ? "mkfs.btrfs -q -f"
                                               : "";
    EXPECT_FALSE(make.empty()) << kind;
    WriteFile(image_, "");
    if (truncate(image_.c_str(), bytes) != 0 ||
        std::system((make + " " + image_ + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = "no " + kind + " file system can be made here (" + make + ")";
      return;
    }
    if (std::system(("mount -o loop " + image_ + " " + folder_ + " >/dev/null 2>&1").c_str()) !=
        0) {
      why_ = "no " + kind + " image can be mounted here through a loop device";
      return;
    }
    mounted_ = true;
    chmod(folder_.c_str(), 0755);
  }
  ~SmallDisk() {
    if (mounted_ && umount(folder_.c_str()) != 0) umount2(folder_.c_str(), MNT_DETACH);
    if (!image_.empty()) unlink(image_.c_str());
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& why() const { return why_; }

  // Fills the disk until only `left` bytes are free, with a file `filler` in
  // it, and uses up its inodes too when `inodes` is set.
  void FillLeaving(long long left, bool inodes = false) {
    const std::string filler = folder_ + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Taken in ever smaller pieces until not one block more is to be had.
    off_t size = 0;
    for (off_t piece = 1 << 20; piece >= 512;) {
      if (fallocate(fd, 0, size, piece) == 0) {
        size += piece;
      } else {
        piece /= 2;
      }
    }
    ASSERT_GE(size, left) << "the disk is smaller than what is to be left free";
    ASSERT_EQ(ftruncate(fd, size - left), 0);
    ASSERT_EQ(fsync(fd), 0);
    syncfs(fd);
    close(fd);
    for (int i = 0; inodes; ++i) {
      const int made = open((folder_ + "/inode" + std::to_string(i)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (made < 0) break;
      close(made);
    }
  }

  long long Free() const {
    struct statvfs st {};
    return statvfs(folder_.c_str(), &st) == 0
               ? static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize)
               : -1;
  }

 private:
  std::string folder_;
  std::string image_;
  bool mounted_ = false;
  std::string why_;
};

// Says which kinds of small disk could not be had and why (`skipped`), and
// skips the test where it ran on none.
void SayWhatWasSkipped(const std::string& skipped, int ran) {
  if (ran == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::cout << "Not on every kind of disk: " << skipped << std::endl;
}

// The kinds of small disk that the tests of a full disk run on.
const char* const kDiskKinds[] = {"tmpfs", "ext4", "xfs", "btrfs"};

// Skips the test where no small disk can be mounted.
#define KVX_NEEDS_SMALL_DISK(disk)                           \
  do {                                                       \
    if (!(disk).why().empty()) GTEST_SKIP() << (disk).why(); \
  } while (false)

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
  while (run.OutputSoFar().find(kvx_test::LockNotice(kExplained)) == std::string::npos &&
         !run.HasEnded())
    Pause();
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

TEST(InPlaceCopyEngine, CopyIsStagedBesideElseInTheTemporaryFolderElseInMemory) {
  // The run is stopped at its first write into the file it copies into; its
  // open files then show where the copy was staged. A report with a second
  // hard link is staged beside it. RandDistrib.txt in a working directory
  // that takes no new file is staged in $TMPDIR; where that takes none
  // either, in memory; where there is no memory file (no memfd_create), it
  // is lost with the reason, and the earlier file stays as it was.
  struct Case {
    const char* label;
    std::string copied;  // the file written in place
    bool linked;         // whether it gets a second hard link
    bool folders_refused;
    bool temporary_folder_refused;
    const char* words;
    std::string staging;  // how the staging file's descriptor begins; empty: lost
  };
  const Case cases[] = {
      {"hard link", kExplained, true, false, false, "", "Dlv_Results/.kvx-tmp-"},
      {"no new file", kDistribution, false, true, false, "", "tmp/"},
      {"no new file, no memfd", kDistribution, false, true, false, "no-memfd", "tmp/"},
      {"no new file, no temporary folder", kDistribution, false, true, true, "", "/memfd:"},
      {"no file anywhere", kDistribution, false, true, true, "no-memfd", ""},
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
    StartedProgram run(
        EnginePath(), args,
        WithEnvironment(
            FakeFs(c.words, {"TMPDIR=" + here + "/tmp", "KVX_FAKE_FS_NO_NEW_FILE=" + refused,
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
    if (c.staging == "tmp/") {
      EXPECT_TRUE(kvx_test::EndsWith(staged[0], " (deleted)")) << staged[0];
    }
    // Its first byte goes into the emptied file: a kill from here on leaves
    // a beginning of the new content, never the earlier bytes behind it.
    EXPECT_EQ(ReadFile(c.copied), "");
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
  // the distribution of 1,000 resamples. It is lost with the reason, never
  // grown until the kernel ends the run, and the earlier file stays. A
  // $TMPDIR on a tmpfs is memory too, which the job's memory limit counts:
  // a file staged there has the same bound.
  std::string shm;
  {
    struct statfs st {};
    if (statfs("/dev/shm", &st) == 0 && st.f_type == 0x01021994 && access("/dev/shm", W_OK) == 0)
      shm = "/dev/shm";
  }
  struct Case {
    const char* label;
    std::string temporary_folder;  // relative to the test's folder, or absolute
  };
  const Case cases[] = {{"in memory", "missing"}, {"in a $TMPDIR on a tmpfs", shm}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.temporary_folder.empty()) {
      std::cout << "Not " << c.label << ": /dev/shm is no tmpfs this user may write\n";
      continue;
    }
    TempCwd cwd;
    const std::string here = fs::current_path().string();
    std::string tmpdir = here + "/" + c.temporary_folder;
    if (c.temporary_folder == shm) {
      std::string made = shm + "/kvx-test-XXXXXX";
      ASSERT_NE(mkdtemp(made.data()), nullptr) << std::strerror(errno);
      tmpdir = made;
    }
    const std::vector<std::string> args =
        Args("f0_3x3.txt", {"-rdistrib", "1", "-numiter", "1000"});
    ASSERT_EQ(RunEngine(Args("f0_3x3.txt", {"-rdistrib", "1"})).status, 0);
    const std::string earlier = ReadFile(kDistribution);
    const auto res =
        StartedProgram(
            EnginePath(), args,
            WithEnvironment(FakeFs("", {"TMPDIR=" + tmpdir, "KVX_FAKE_FS_NO_NEW_FILE=" + here,
                                        std::string(kMemorySizeVariable) + "=60000"})))
            .WaitWithin(kHang);
    if (c.temporary_folder == shm) {
      EXPECT_TRUE(fs::is_empty(tmpdir));
      fs::remove_all(tmpdir);
    }
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find(LostMessage(kDistribution, "Cannot allocate memory")), std::string::npos)
        << res.out;
    EXPECT_EQ(ReadFile(kDistribution), earlier);
  }
}

// A folder data/ with the corpus table f0_3x3.txt as t.txt, for a rerun of
// the same data name with the 10 x 10 table of double-effect models later.
std::string SmallTableAsT() {
  fs::create_directory("data");
  fs::copy_file(kvx_test::DataDir() + "f0_3x3.txt", "data/t.txt");
  return fs::absolute("data").string() + "/";
}

// The models-explained report of the data name t.txt, and the 185 KB report
// that the 10 x 10 table gives it.
const std::string kReportOfT = "Dlv_Results/Models_Explained_Kov_t.txt.out";
std::vector<std::string> LargeRunOfT(const std::string& data) {
  fs::remove("data/t.txt");
  fs::copy_file(kvx_test::FixturePath("run/double_10x10.txt"), "data/t.txt");
  return ArgsFrom(data, "t.txt", {"-double", "1"});
}

TEST(InPlaceCopyEngine, DiskTooFullForTheCopyKeepsTheEarlierReportAndItsSpace) {
  // A rerun makes a small models report (a 3 x 3 table) 185 KB large (a 10 x
  // 10 table with the double-effect family). The report has a second hard
  // link, so it is staged beside itself and copied in; the disk has room for
  // the staging but not for the copy beside it. The space is reserved before
  // a byte of the report changes, so the earlier report stays exactly as it
  // was, on every kind of disk, and the reservation that failed gives back
  // what it took (ext4 keeps the blocks it found). Where the file system
  // reserves no space, its free space must hold the whole new report: the
  // fake file system stands for one (NFS, FUSE) on tmpfs and ext4, whose
  // free space fstatvfs tells exactly (btrfs only estimates it).
  std::vector<std::pair<std::string, std::string>> cases;
  for (const char* kind : kDiskKinds) cases.emplace_back(kind, "");
  for (const char* kind : {"tmpfs", "ext4"}) cases.emplace_back(kind, "no-fallocate");
  std::string skipped;
  int ran = 0;
  for (const auto& [kind, words] : cases) {
    SCOPED_TRACE(kind + (words.empty() ? ", space reserved" : ", no reservation"));
    TempCwd cwd;
    SmallDisk disk("Dlv_Results", 8 << 20, 1000, kind);
    if (!disk.why().empty()) {
      skipped += kind + ": " + disk.why() + "; ";
      continue;
    }
    ++ran;
    const std::string data = SmallTableAsT();
    ASSERT_EQ(RunEngine(ArgsFrom(data, "t.txt")).status, 0);
    fs::create_hard_link(kReportOfT, "Dlv_Results/linked.out");
    const std::string earlier = ReadFile(kReportOfT);
    const std::vector<std::string> args = LargeRunOfT(data);
    const std::map<std::string, std::string> complete = ReportsAlone(args);
    const std::string& wanted = complete.at(NameOf(kReportOfT));
    ASSERT_GT(wanted.size(), 150000u);
    // Room for the staging file and the other reports, not for the copy too.
    disk.FillLeaving(static_cast<long long>(wanted.size()) + (64 << 10));
    const blkcnt_t blocks = StatOf(kReportOfT).st_blocks;
    const auto res =
        StartedProgram(EnginePath(), args, WithEnvironment(FakeFs(words))).WaitWithin(kHang);
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find(LostMessage(kReportOfT, "No space left on device")), std::string::npos)
        << res.out;
    const std::string now = ReadFile(kReportOfT);
    EXPECT_TRUE(now == earlier) << now.size() << " bytes, not the earlier " << earlier.size();
    EXPECT_EQ(StatOf(kReportOfT).st_blocks, blocks) << "the refused reservation kept space";
    EXPECT_TRUE(fs::equivalent(kReportOfT, "Dlv_Results/linked.out"));
    EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
    for (const auto& [name, text] : complete) {
      if (name != NameOf(kReportOfT)) {
        EXPECT_EQ(WithoutTimeStamps(ReadFile("Dlv_Results/" + name)), text) << name;
      }
    }
  }
  SayWhatWasSkipped(skipped, ran);
}

TEST(InPlaceCopyEngine, RerunOfTheSameSizeOnANearlyFullDiskIsWritten) {
  // A hard-linked 185 KB report is rerun on a disk that has room for its
  // staging file and little more. The copy needs no more space than the
  // earlier report holds, and gets it on every kind of disk: a copy-on-write
  // file system (btrfs) writes an overwrite into fresh blocks, so the file
  // is emptied before its space is reserved, never overwritten in place.
  std::string skipped;
  int ran = 0;
  for (const char* kind : kDiskKinds) {
    SCOPED_TRACE(kind);
    TempCwd cwd;
    SmallDisk disk("Dlv_Results", 8 << 20, 1000, kind);
    if (!disk.why().empty()) {
      skipped += std::string(kind) + ": " + disk.why() + "; ";
      continue;
    }
    ++ran;
    const std::vector<std::string> args = LargeRunOfT(SmallTableAsT());
    const std::map<std::string, std::string> complete = ReportsAlone(args);
    ASSERT_EQ(RunEngine(args).status, 0);
    fs::create_hard_link(kReportOfT, "Dlv_Results/linked.out");
    const std::string& wanted = complete.at(NameOf(kReportOfT));
    disk.FillLeaving(static_cast<long long>(wanted.size()) + (64 << 10));
    const auto res = StartedProgram(EnginePath(), args).WaitWithin(kHang);
    EXPECT_EQ(res.status, 0) << res.out;
    for (const auto& [name, text] : complete)
      EXPECT_EQ(WithoutTimeStamps(ReadFile("Dlv_Results/" + name)), text) << name;
    EXPECT_TRUE(fs::equivalent(kReportOfT, "Dlv_Results/linked.out"));
  }
  SayWhatWasSkipped(skipped, ran);
}

TEST(InPlaceCopyEngine, RunKilledDuringACopyLeavesABeginningOfTheNewReport) {
  // A run is stopped in the middle of its copy into a hard-linked report
  // larger than the new one, after its first 64 KiB went in, and killed. The
  // file must then be the new report's beginning, visibly short, not new
  // bytes followed by the rest of the earlier report at full size.
  TempCwd cwd;
  const std::vector<std::string> args = LargeRunOfT(SmallTableAsT());
  const std::string wanted = ReportsAlone(args).at(NameOf(kReportOfT));
  ASSERT_EQ(RunEngine(args).status, 0);
  std::string earlier;
  while (earlier.size() < 2 * wanted.size()) earlier += "a line of the earlier report\n";
  WriteFile(kReportOfT, earlier);
  fs::create_hard_link(kReportOfT, "linked.out");
  fs::create_directory("pause");
  const std::string pause = fs::absolute("pause").string();
  StartedProgram run(EnginePath(), args,
                     WithEnvironment(FakeFs("", {"KVX_FAKE_FS_PAUSE=" + pause,
                                                 "KVX_FAKE_FS_PAUSE_WRITE=" + NameOf(kReportOfT),
                                                 "KVX_FAKE_FS_PAUSE_WRITE_SKIP=1"})));
  const ResumeAtEnd resume{pause};
  ASSERT_TRUE(PausedIn(run, pause)) << run.Wait().out;
  EXPECT_EQ(run.WaitWithin(std::chrono::seconds(0)).signal, SIGKILL);
  const std::string left = WithoutTimeStamps(ReadFile(kReportOfT));
  EXPECT_GT(left.size(), 0u);
  EXPECT_LT(left.size(), wanted.size());
  EXPECT_EQ(wanted.compare(0, left.size(), left), 0) << "not a beginning of the new report";
}

TEST(InPlaceCopyEngine, DiskWithNoRoomForATemporaryFileKeepsEveryEarlierReport) {
  // The results folder is a small disk whose blocks and inodes are used up
  // after the run checked it (the run is stopped at its copy of a
  // hard-linked RandDistrib.txt in the working directory, before any
  // report). No temporary file can be made beside the reports, which a rerun
  // makes larger: each is lost with the reason and stays exactly as it was.
  // A full disk is not a folder that takes no new file: a copy in place
  // there could cut the report, also where no space can be reserved.
  for (const std::string words : {"", "no-fallocate"}) {
    SCOPED_TRACE(words.empty() ? "space reserved" : words);
    TempCwd cwd;
    SmallDisk disk("Dlv_Results", 1 << 20, 64);
    KVX_NEEDS_SMALL_DISK(disk);
    ASSERT_EQ(RunEngine(Args("f0_3x3.txt", {"-rdistrib", "1"})).status, 0);
    fs::create_hard_link(kDistribution, "linked.txt");
    const std::map<std::string, std::string> reports = Reports();
    std::map<std::string, std::string> earlier;
    for (const auto& [name, text] : reports) earlier[name] = ReadFile("Dlv_Results/" + name);
    fs::create_directory("pause");
    const std::string pause = fs::absolute("pause").string();
    StartedProgram run(
        EnginePath(), Args("f0_3x3.txt", {"-rdistrib", "1", "-models_all", "1"}),
        WithEnvironment(FakeFs(
            words, {"KVX_FAKE_FS_PAUSE=" + pause, "KVX_FAKE_FS_PAUSE_WRITE=" + kDistribution})));
    const ResumeAtEnd resume{pause};
    ASSERT_TRUE(PausedIn(run, pause)) << run.Wait().out;
    disk.FillLeaving(0, true);
    WriteFile(pause + "/resume", "");
    const auto res = run.WaitWithin(kHang);
    EXPECT_EQ(res.status, 1) << res.out;
    for (const auto& [name, bytes] : earlier) {
      SCOPED_TRACE(name);
      EXPECT_NE(res.out.find(LostMessage("Dlv_Results/" + name, "No space left on device")),
                std::string::npos)
          << res.out;
      EXPECT_TRUE(ReadFile("Dlv_Results/" + name) == bytes) << "the earlier report changed";
    }
  }
}
