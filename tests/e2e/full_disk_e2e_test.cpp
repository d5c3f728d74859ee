// How the real engine keeps earlier reports when the disk cannot hold the
// new one: the space of a copy into an existing file is reserved before a
// byte of it changes, on tmpfs, ext4, XFS and btrfs alike, and a reservation
// that is refused gives back what it took; a file system that reserves
// nothing must show the space free; a disk with no room for a temporary file
// keeps every earlier report. The small disks are mounted by root (tmpfs, or
// an image through a loop device); refusals of fallocate come from the
// preloaded kvx_fake_fs library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "result_files_util.h"
#include "small_disk.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Args;
using kvx_test::ArgsFrom;
using kvx_test::EnginePath;
using kvx_test::FakeFs;
using kvx_test::kDiskKinds;
using kvx_test::kDistribution;
using kvx_test::kReportOfT;
using kvx_test::LargeRunOfT;
using kvx_test::LostMessage;
using kvx_test::NameOf;
using kvx_test::PausedIn;
using kvx_test::ReadFile;
using kvx_test::Reports;
using kvx_test::ReportsAlone;
using kvx_test::ResumeAtEnd;
using kvx_test::RunEngine;
using kvx_test::SmallDisk;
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

// `n` bytes of lines of an earlier file.
std::string EarlierLines(std::size_t n) {
  std::string text;
  for (int line = 0; text.size() < n; ++line) text += "earlier line " + std::to_string(line) + "\n";
  text.resize(n);
  return text;
}

}  // namespace

TEST(FullDiskEngine, DiskTooFullForTheCopyKeepsTheEarlierReportAndItsSpace) {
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
  kvx_test::DisksMissed missed;
  for (const auto& [kind, words] : cases) {
    SCOPED_TRACE(kind + (words.empty() ? ", space reserved" : ", no reservation"));
    TempCwd cwd;
    SmallDisk disk("Dlv_Results", 8 << 20, 1000, kind);
    if (missed.Missed(kind, disk)) continue;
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
  missed.Say();
}

TEST(FullDiskEngine, RerunOfTheSameSizeOnANearlyFullDiskIsWritten) {
  // A hard-linked 185 KB report is rerun on a disk that has room for its
  // staging file and little more. The copy needs no more space than the
  // earlier report holds, and gets it where the file system writes over the
  // earlier report's own blocks (tmpfs, ext4, XFS). A copy-on-write file
  // system (btrfs) writes every byte into fresh blocks: there the whole new
  // report must be free before a byte changes, since the blocks that
  // emptying the earlier one would give back could go to another writer
  // first, so the rerun is lost with the reason and the earlier report
  // stays as it was.
  kvx_test::DisksMissed missed;
  for (const char* kind : kDiskKinds) {
    SCOPED_TRACE(kind);
    TempCwd cwd;
    SmallDisk disk("Dlv_Results", 8 << 20, 1000, kind);
    if (missed.Missed(kind, disk)) continue;
    const std::vector<std::string> args = LargeRunOfT(SmallTableAsT());
    const std::map<std::string, std::string> complete = ReportsAlone(args);
    ASSERT_EQ(RunEngine(args).status, 0);
    fs::create_hard_link(kReportOfT, "Dlv_Results/linked.out");
    const std::string earlier = ReadFile(kReportOfT);
    const std::string& wanted = complete.at(NameOf(kReportOfT));
    disk.FillLeaving(static_cast<long long>(wanted.size()) + (64 << 10));
    const auto res = StartedProgram(EnginePath(), args).WaitWithin(kHang);
    const bool fresh_blocks = std::string(kind) == "btrfs";
    EXPECT_EQ(res.status, fresh_blocks ? 1 : 0) << res.out;
    if (fresh_blocks) {
      EXPECT_NE(res.out.find(LostMessage(kReportOfT, "No space left on device")), std::string::npos)
          << res.out;
      EXPECT_TRUE(ReadFile(kReportOfT) == earlier) << "the earlier report changed";
    }
    for (const auto& [name, text] : complete) {
      if (fresh_blocks && name == NameOf(kReportOfT)) continue;
      EXPECT_EQ(WithoutTimeStamps(ReadFile("Dlv_Results/" + name)), text) << name;
    }
    EXPECT_TRUE(fs::equivalent(kReportOfT, "Dlv_Results/linked.out"));
  }
  missed.Say();
}

TEST(FullDiskEngine, DiskWithNoRoomForATemporaryFileKeepsEveryEarlierReport) {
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

TEST(FullDiskEngine, ReservationRefusedByAQuotaOrAFileSizeLimitKeepsTheEarlierReport) {
  // A hard-linked report grows at a rerun; the reservation of its growth is
  // refused by a quota (EDQUOT) or a file size limit (EFBIG), on a disk that
  // has room. Either is a refusal, not a file system that reserves nothing:
  // the report is lost with the reason and the earlier one stays exactly as
  // it was, with no word of an incomplete file.
  for (const std::string error : {"EDQUOT", "EFBIG"}) {
    SCOPED_TRACE(error);
    TempCwd cwd;
    ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
    fs::create_hard_link(kvx_test::kExplained, "explained.out");
    const std::string earlier = ReadFile(kvx_test::kExplained);
    const auto res =
        StartedProgram(EnginePath(), Args("f0_3x3.txt", {"-models_all", "1"}),
                       WithEnvironment(FakeFs("", {"KVX_FAKE_FS_FALLOCATE_ERROR=" + error})))
            .WaitWithin(kHang);
    EXPECT_EQ(res.status, 1) << res.out;
    const std::string reason = error == "EDQUOT" ? "Disk quota exceeded" : "File too large";
    EXPECT_NE(res.out.find(LostMessage(kvx_test::kExplained, reason)), std::string::npos)
        << res.out;
    EXPECT_EQ(res.out.find("incomplete"), std::string::npos) << res.out;
    EXPECT_TRUE(ReadFile(kvx_test::kExplained) == earlier);
    EXPECT_TRUE(fs::equivalent(kvx_test::kExplained, "explained.out"));
  }
}

TEST(FullDiskEngine, QuotaToldOnlyAtTheCloseOfACopySaysTheEarlierFileIsIncomplete) {
  // Under a quota that only the flush reports (NFS, disk quotas), every
  // staging file fits and the copy into a hard-linked report does not: its
  // writes seem to succeed and its close fails. By then the earlier report
  // was changed, so the message must say that it is now incomplete, and
  // what the file holds is a beginning of the new report, followed by zeros
  // or nothing. The report is the best-fit one, the last a run writes, so
  // that the quota runs out on it.
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-models_all", "1"});
  std::size_t fresh = 0;  // what a run in a fresh folder writes, every file
  std::string wanted;
  {
    TempCwd alone;
    ASSERT_EQ(RunEngine(args).status, 0);
    for (const auto& [path, text] : kvx_test::Outputs()) fresh += ReadFile(path).size();
    wanted = WithoutTimeStamps(ReadFile(kvx_test::kBest));
  }
  TempCwd cwd;
  ASSERT_EQ(RunEngine(args).status, 0);
  fs::create_hard_link(kvx_test::kBest, "explained.out");
  const std::string quota = std::to_string(fresh + wanted.size() / 2);
  const auto res =
      StartedProgram(EnginePath(), args,
                     WithEnvironment(FakeFs("deferred-quota", {"KVX_FAKE_FS_QUOTA=" + quota})))
          .WaitWithin(kHang);
  EXPECT_EQ(res.status, 1) << res.out;
  EXPECT_NE(res.out.find(LostMessage(kvx_test::kBest,
                                     "Disk quota exceeded; the earlier file is now incomplete")),
            std::string::npos)
      << res.out;
  EXPECT_EQ(kvx_test::Occurrences(res.out, "Kvx error"), 1u) << res.out;
  std::size_t copied = 0;
  EXPECT_TRUE(
      kvx_test::BeginningThenZeros(WithoutTimeStamps(ReadFile(kvx_test::kBest)), wanted, &copied))
      << "not a beginning of the new report followed by zeros";
  EXPECT_LT(copied, wanted.size());
}

TEST(FullDiskEngine, ReportWhoseBlocksAReflinkedCopySharesIsKeptWhereTheRerunHasNoRoom) {
  // A hard-linked 185 KB report has a reflinked copy (cp --reflink, as cp
  // makes by default on XFS and btrfs): emptying the report gives back none
  // of its blocks, so its copy in place needs the whole new size free. With
  // room for the staging file and little more, the rerun is lost with the
  // plain reason before a byte changes, the earlier report byte for byte;
  // with room for the copy too, it is written. The reflinked copy stays the
  // earlier report either way. Needs root and the file systems' tools.
  struct Case {
    const char* label;
    long long room;  // free beyond the staging file, in bytes
    bool written;
  };
  const Case cases[] = {{"no room", 64 << 10, false}, {"room for the copy", 512 << 10, true}};
  kvx_test::DisksMissed missed;
  for (const char* kind : {"xfs", "btrfs"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ", " + c.label);
      TempCwd cwd;
      SmallDisk disk("Dlv_Results", 8 << 20, 1000, kind);
      if (missed.Missed(kind, disk)) break;
      const std::vector<std::string> args = LargeRunOfT(SmallTableAsT());
      const std::map<std::string, std::string> complete = ReportsAlone(args);
      const std::string& wanted = complete.at(NameOf(kReportOfT));
      ASSERT_EQ(RunEngine(args).status, 0);
      const std::string earlier = ReadFile(kReportOfT);
      WriteFile(kReportOfT, earlier + "an earlier line\n");  // so that the new one differs
      fs::create_hard_link(kReportOfT, "Dlv_Results/linked.out");
      {
        const int from = open(kReportOfT.c_str(), O_RDONLY | O_CLOEXEC);
        const int to = open("Dlv_Results/copy.out", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_EQ(ioctl(to, FICLONE, from), 0) << std::strerror(errno);
        close(from);
        close(to);
      }
      disk.FillLeaving(static_cast<long long>(wanted.size()) + c.room);
      const auto res = StartedProgram(EnginePath(), args).WaitWithin(kHang);
      const std::string now = ReadFile(kReportOfT);
      if (c.written) {
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(WithoutTimeStamps(now) == wanted) << now.size() << " bytes";
      } else {
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_NE(res.out.find(LostMessage(kReportOfT, "No space left on device")),
                  std::string::npos)
            << res.out;
        EXPECT_TRUE(now == earlier + "an earlier line\n")
            << now.size() << " bytes, not the earlier";
      }
      EXPECT_TRUE(fs::equivalent(kReportOfT, "Dlv_Results/linked.out"));
      EXPECT_TRUE(ReadFile("Dlv_Results/copy.out") == earlier + "an earlier line\n");
      EXPECT_EQ(TemporaryFiles("Dlv_Results"), std::vector<std::string>{});
    }
  }
  missed.Say();
}

TEST(FullDiskEngine, CopyNeedsNoRoomThatEmptyingTheEarlierFileWouldGiveBack) {
  // Every reservation of a file once this run emptied it is refused (the
  // fake file system), as where emptying gives back no blocks or another
  // writer takes them at once. A rerun of a hard-linked report of the same
  // size is written on every kind of disk, since the copy never empties a
  // file there: it writes into the earlier file's own blocks (ext4, XFS,
  // tmpfs) or into fresh ones it has before the old ones go (btrfs). On a
  // file system that tells neither its kind nor its space, the file is
  // emptied as a plain program's write empties it, and the loss says that
  // the earlier file is now incomplete. The small disks need root.
  struct Case {
    std::string kind;  // of SmallDisk; empty: this test's own folder
    std::string words;
  };
  std::vector<Case> cases{{"", ""}};
  for (const char* kind : kDiskKinds) cases.push_back({kind, ""});
  cases.push_back({"", "no-statfs"});
  kvx_test::DisksMissed missed;
  for (const Case& c : cases) {
    SCOPED_TRACE((c.kind.empty() ? "this folder" : c.kind) +
                 (c.words.empty() ? "" : ", " + c.words));
    TempCwd cwd;
    std::unique_ptr<SmallDisk> disk;
    if (!c.kind.empty()) {
      disk = std::make_unique<SmallDisk>("Dlv_Results", 8 << 20, 1000, c.kind);
      if (missed.Missed(c.kind, *disk)) continue;
    }
    const std::vector<std::string> args = Args("f0_3x3.txt");
    const std::map<std::string, std::string> complete = ReportsAlone(args);
    ASSERT_EQ(RunEngine(args).status, 0);
    const std::string earlier = ReadFile(kvx_test::kExplained) + "an earlier line\n";
    WriteFile(kvx_test::kExplained, earlier);
    fs::create_hard_link(kvx_test::kExplained, "Dlv_Results/linked.out");
    const auto res =
        StartedProgram(
            EnginePath(), args,
            WithEnvironment(FakeFs(c.words, {"KVX_FAKE_FS_FALLOCATE_AFTER_EMPTYING=ENOSPC"})))
            .WaitWithin(kHang);
    if (c.words.empty()) {
      EXPECT_EQ(res.status, 0) << res.out;
      EXPECT_EQ(WithoutTimeStamps(ReadFile(kvx_test::kExplained)),
                complete.at(NameOf(kvx_test::kExplained)));
    } else {
      EXPECT_EQ(res.status, 1) << res.out;
      EXPECT_NE(
          res.out.find(LostMessage(kvx_test::kExplained,
                                   "No space left on device; the earlier file is now incomplete")),
          std::string::npos)
          << res.out;
      EXPECT_EQ(ReadFile(kvx_test::kExplained), "");
    }
    EXPECT_TRUE(fs::equivalent(kvx_test::kExplained, "Dlv_Results/linked.out"));
  }
  missed.Say(true);
}

TEST(FullDiskEngine, WithoutAReservationTheFreeSpaceMustHoldTheWholeReport) {
  // Where fallocate reserves nothing, a copy in place needs the whole new
  // report free, not only its growth: an earlier RandDistrib.txt of about
  // 300,000 B, a new one of about 400,000 B, and about 196,600 B free (more
  // than the growth, less than the whole) lose the new one with the reason
  // and keep the earlier byte for byte (a tmpfs, whose free space is exact:
  // needs root). Where the file system does not tell its free space either
  // (fstatvfs fails), it is taken at its word and the report is written, at
  // both of its links. The working directory takes no new file, so the
  // distribution is staged in $TMPDIR, off the small disk.
  const std::vector<std::string> args = Args("f0_3x3.txt", {"-rdistrib", "1", "-numiter", "8000"});
  std::string wanted;
  {
    TempCwd alone;
    ASSERT_EQ(RunEngine(args).status, 0);
    wanted = WithoutTimeStamps(ReadFile(kDistribution));
  }
  struct Case {
    const char* label;
    bool small_disk;
    std::string words;
  };
  const Case cases[] = {{"whole size not free", true, "no-fallocate"},
                        {"free space untold", false, "no-fallocate,no-statfs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempCwd cwd;
    std::unique_ptr<SmallDisk> disk;
    if (c.small_disk) {
      disk = std::make_unique<SmallDisk>("work", 4 << 20, 1000);
      if (!disk->why().empty()) {
        std::cout << "Not with the whole size not free: " << disk->why() << std::endl;
        continue;
      }
    }
    fs::create_directories("work");
    fs::create_directory("tmp");
    const std::string work = fs::absolute("work").string();
    const std::string earlier = EarlierLines(wanted.size() * 3 / 4);
    WriteFile("work/" + kDistribution, earlier);
    fs::create_hard_link("work/" + kDistribution, "work/linked.txt");
    if (disk) disk->FillLeaving(static_cast<long long>(wanted.size()) * 983 / 2000);
    kvx_test::ChildSetup setup = WithEnvironment(FakeFs(
        c.words, {"TMPDIR=" + fs::absolute("tmp").string(), "KVX_FAKE_FS_NO_NEW_FILE=" + work}));
    setup.folder = work;
    const auto res = StartedProgram(EnginePath(), args, setup).WaitWithin(kHang);
    if (c.small_disk) {
      EXPECT_EQ(res.status, 1) << res.out;
      EXPECT_NE(res.out.find(LostMessage(kDistribution, "No space left on device")),
                std::string::npos)
          << res.out;
      EXPECT_TRUE(ReadFile("work/" + kDistribution) == earlier) << "the earlier file changed";
    } else {
      EXPECT_EQ(res.status, 0) << res.out;
      EXPECT_TRUE(WithoutTimeStamps(ReadFile("work/" + kDistribution)) == wanted);
    }
    EXPECT_TRUE(fs::equivalent("work/" + kDistribution, "work/linked.txt"));
  }
}

TEST(FullDiskEngine, ZeroRangeThatFailsLeavesTheFileAsItIsAndSaysSo) {
  // On ext4 the earlier bytes of a hard-linked report are turned into zeros
  // by one fallocate (ZERO_RANGE); one that fails with a disk error (the
  // fake file system) may have zeroed part of the file, or none of it. The
  // file is left as it is, not cut, and the loss says that the earlier file
  // is now incomplete. Needs root, for the ext4 disk.
  TempCwd cwd;
  SmallDisk disk("Dlv_Results", 8 << 20, 1000, "ext4");
  KVX_NEEDS_SMALL_DISK(disk);
  const std::vector<std::string> args = Args("f0_3x3.txt");
  ASSERT_EQ(RunEngine(args).status, 0);
  const std::string earlier = ReadFile(kvx_test::kExplained);
  fs::create_hard_link(kvx_test::kExplained, "Dlv_Results/linked.out");
  const auto res = StartedProgram(EnginePath(), args,
                                  WithEnvironment(FakeFs("", {"KVX_FAKE_FS_FALLOCATE_ERROR=EIO"})))
                       .WaitWithin(kHang);
  EXPECT_EQ(res.status, 1) << res.out;
  EXPECT_NE(res.out.find(LostMessage(kvx_test::kExplained,
                                     "Input/output error; the earlier file is now incomplete")),
            std::string::npos)
      << res.out;
  EXPECT_TRUE(ReadFile(kvx_test::kExplained) == earlier) << "the file was cut";
  EXPECT_TRUE(fs::equivalent(kvx_test::kExplained, "Dlv_Results/linked.out"));
}
