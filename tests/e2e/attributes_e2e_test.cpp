// What the real engine keeps of a report when it writes it again: the earlier
// reports on an exFAT stick that root mounted and another user writes, when a
// run is killed or its writes fail; an ACL and an extended attribute; the mode
// that a folder's default ACL gives a new file; the owner and ACL of a report
// that the runner may write only through an ACL entry; and a group of the
// runner's own that a report was given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "result_files_util.h"
#include "run_test_util.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kvx_test::Args;
using kvx_test::ChildSetup;
using kvx_test::DifferingReports;
using kvx_test::EngineForEveryone;
using kvx_test::kExplained;
using kvx_test::kGroup;
using kvx_test::kOther;
using kvx_test::kVictim;
using kvx_test::LostMessage;
using kvx_test::ModeOf;
using kvx_test::ReadFile;
using kvx_test::Reports;
using kvx_test::ReportsAlone;
using kvx_test::RunEngine;
using kvx_test::RunProgram;
using kvx_test::StatOf;
using kvx_test::TempCwd;
using kvx_test::TemporaryFiles;
using kvx_test::WithoutTimeStamps;
using kvx_test::WriteFile;

namespace {

// The full path of the program `name` in the system's folders of programs, or
// empty when it is in none of them.
std::string Tool(const std::string& name) {
  for (const char* folder :
       {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// What getfacl prints of the file at `path`: its owner, group and every ACL
// entry, the mask among them.
std::string AclOf(const std::string& path) {
  const auto res = RunProgram(Tool("getfacl"), {path});
  EXPECT_EQ(res.status, 0) << res.err;
  return res.out;
}

kvx_test::EngineResult SetAcl(const std::vector<std::string>& args) {
  return RunProgram(Tool("setfacl"), args);
}

// Why ACLs cannot be set in the current folder, tried on a scratch file:
// setfacl or getfacl is missing, or the file system refuses them. Empty when
// they can.
std::string WhyNoAcls() {
  if (Tool("setfacl").empty() || Tool("getfacl").empty())
    return "setfacl or getfacl is missing (package acl)";
  WriteFile("scratch", "");
  const auto res = SetAcl({"-m", "u:2001:rw", "scratch"});
  fs::remove("scratch");
  return res.status == 0 ? "" : "this file system refuses ACLs: " + res.err;
}

// The value of the extended attribute `name` of the file at `path`, or the
// system's reason why it cannot be read.
std::string AttributeOf(const std::string& path, const char* name) {
  std::vector<char> value(256);
  const ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
  return got < 0 ? std::strerror(errno) : std::string(value.data(), static_cast<std::size_t>(got));
}

// The bytes of every report in Dlv_Results/ of `folder`, by name, time stamps
// left out unless `stamped`; the engine's temporary files are not reports.
std::map<std::string, std::string> ReportsIn(const std::string& folder, bool stamped) {
  std::map<std::string, std::string> reports;
  for (const auto& entry : fs::directory_iterator(folder + "/Dlv_Results")) {
    const std::string name = entry.path().filename().string();
    if (kvx_test::IsTemporaryName(name)) continue;
    const std::string bytes = ReadFile(entry.path());
    reports[name] = stamped ? bytes : WithoutTimeStamps(bytes);
  }
  return reports;
}

// The sizes of `reports`, smallest first.
std::vector<std::size_t> SizesOf(const std::map<std::string, std::string>& reports) {
  std::vector<std::size_t> sizes;
  for (const auto& entry : reports) sizes.push_back(entry.second.size());
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// Args(input, extra) reading a copy of the corpus table in `folder`, which
// every user may read: the checkout may lie where other users cannot go.
std::vector<std::string> ArgsOnCopy(const std::string& folder, const std::string& input,
                                    std::vector<std::string> extra = {}) {
  fs::create_directories(folder);
  chmod(folder.c_str(), 0755);
  const std::string copy = folder + "/" + input;
  if (!fs::exists(copy)) fs::copy_file(kvx_test::DataDir() + input, copy);
  chmod(copy.c_str(), 0644);
  return kvx_test::ArgsFrom(fs::absolute(folder).string() + "/", input, std::move(extra));
}

// Runs the engine as the user kVictim, whose only group is kVictim's own plus
// `groups`, in `folder`.
ChildSetup AsVictim(const std::string& folder, std::vector<long long> groups = {}) {
  ChildSetup setup;
  setup.uid = setup.gid = kVictim;
  setup.groups = std::move(groups);
  setup.folder = folder;
  return setup;
}

// Sets the umask for its lifetime and puts the earlier one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(umask(mask)) {}
  ~Umask() { umask(saved_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t saved_;
};

// An exFAT file system of 64 MiB in the image file `image`, on a loop device,
// mounted at `folder` by exfat-fuse with umask=000, as root mounts a stick:
// every file there belongs to root with mode 0777, so that other users may
// make and write files but not change their modes (fchmod fails with EPERM).
// Unmounted, and its loop device detached, on destruction.
class ExfatStick {
 public:
  ExfatStick(const std::string& image, const std::string& folder)
      : folder_(fs::absolute(folder).string()), losetup_(Tool("losetup")), umount_(Tool("umount")) {
    const std::string mkfs = Tool("mkfs.exfat");
    const std::string mount = Tool("mount.exfat-fuse");
    if (mkfs.empty()) {
      why_ = "mkfs.exfat is missing (package exfatprogs)";
    } else if (mount.empty()) {
      why_ = "mount.exfat-fuse is missing (package exfat-fuse)";
    } else if (losetup_.empty() || umount_.empty()) {
      why_ = "losetup or umount is missing";
    } else if (access("/dev/fuse", F_OK) != 0) {
      why_ = "/dev/fuse is absent";
    }
    if (!why_.empty()) return;
    fs::create_directories(folder_);
    WriteFile(image, "");
    if (truncate(image.c_str(), 64 << 20) != 0) {
      why_ = std::string("the image cannot be made: ") + std::strerror(errno);
      return;
    }
    const auto made = RunProgram(mkfs, {image});
    if (made.status != 0) {
      why_ = "mkfs.exfat failed: " + made.out + made.err;
      return;
    }
    const auto attached = RunProgram(losetup_, {"-f", "--show", image});
    if (attached.status != 0) {
      why_ = "no loop device: " + attached.err;
      return;
    }
    device_ = attached.out.substr(0, attached.out.find('\n'));
    // exfat-fuse run by root needs the block device, not the image.
    mount_tried_ = true;
    const auto mounted = RunProgram(mount, {"-o", "umask=000", device_, folder_});
    struct stat stick {};
    struct stat above {};
    if (mounted.status != 0 || stat(folder_.c_str(), &stick) != 0 ||
        stat((folder_ + "/..").c_str(), &above) != 0 || stick.st_dev == above.st_dev)
      why_ = "the stick cannot be mounted: " + mounted.out + mounted.err;
  }
  ~ExfatStick() {
    if (mount_tried_ && RunProgram(umount_, {folder_}).status != 0)
      RunProgram(umount_, {"-l", folder_});
    if (!device_.empty()) RunProgram(losetup_, {"-d", device_});
  }
  ExfatStick(const ExfatStick&) = delete;
  ExfatStick& operator=(const ExfatStick&) = delete;

  // Why the stick is not there; empty when it is mounted.
  const std::string& why() const { return why_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string losetup_;
  std::string umount_;
  std::string device_;
  bool mount_tried_ = false;
  std::string why_;
};

}  // namespace

TEST(ReportAttributesEngine, OnAnExfatStickOfRootAKilledOrFailedRunLeavesEarlierReportsWhole) {
  // The runner may write the stick's files but not chmod them: the reports are
  // still staged and renamed, never rewritten in place.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a stick and acting as another user need root";
  const std::map<std::string, std::string> expected = ReportsAlone(Args("f0_3x3.txt"));
  TempCwd cwd;
  const std::string engine = EngineForEveryone();
  const ExfatStick stick("stick.img", "stick");
  if (!stick.why().empty()) GTEST_SKIP() << stick.why();
  const std::string lab = stick.folder();
  const std::vector<std::string> args = ArgsOnCopy(lab + "/data", "f0_3x3.txt");
  const ChildSetup victim = AsVictim(lab);
  const auto first = RunProgram(engine, args, victim);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(StatOf(lab + "/" + kExplained).st_uid, 0u) << "the stick's files are not root's";
  const std::map<std::string, std::string> earlier = ReportsIn(lab, true);
  const std::vector<std::size_t> sizes = SizesOf(earlier);
  ASSERT_EQ(sizes.size(), kvx_test::ModelRunReports("f0_3x3.txt").size());
  const std::size_t smallest = sizes.front();
  // Killed at a write beyond the limit, inside one report or another. A
  // report smaller than the limit may be replaced before the kill, by a whole
  // one of the same content and another time stamp; none is ever cut.
  const std::map<std::string, std::string> unstamped = ReportsIn(lab, false);
  for (const std::size_t limit : {smallest + 100, smallest + 400, sizes.back() - 1000}) {
    SCOPED_TRACE("killed beyond " + std::to_string(limit) + " bytes");
    ChildSetup killed = victim;
    killed.file_size = static_cast<long long>(limit);
    killed.killed_at_file_size = true;
    EXPECT_EQ(RunProgram(engine, args, killed).signal, SIGXFSZ);
    EXPECT_EQ(DifferingReports(ReportsIn(lab, false), unstamped), std::vector<std::string>{});
  }
  // Writes beyond the limit fail: the reports that do not fit are lost and
  // stay as they were, the others are written whole.
  const std::size_t limit = smallest + 400;
  ChildSetup failing = victim;
  failing.file_size = static_cast<long long>(limit);
  const std::map<std::string, std::string> before = ReportsIn(lab, true);
  const auto failed = RunProgram(engine, args, failing);
  EXPECT_EQ(failed.status, 1) << failed.out;
  std::map<std::string, std::string> now = ReportsIn(lab, true);
  for (const auto& [name, bytes] : before) {
    SCOPED_TRACE(name);
    const std::string lost = LostMessage("Dlv_Results/" + name, "File too large");
    if (bytes.size() > limit) {
      EXPECT_NE(failed.out.find(lost), std::string::npos) << failed.out;
      EXPECT_EQ(now[name], bytes);
    } else {
      EXPECT_EQ(failed.out.find(lost), std::string::npos) << failed.out;
      EXPECT_EQ(WithoutTimeStamps(now[name]), expected.at(name));
    }
  }
  // The killed runs' temporary files may remain: they are root's on the
  // stick, not the runner's to sweep. A clean run adds none.
  const std::vector<std::string> left = TemporaryFiles(lab + "/Dlv_Results");
  std::map<std::string, ino_t> inodes;
  for (const auto& entry : earlier)
    inodes[entry.first] = StatOf(lab + "/Dlv_Results/" + entry.first).st_ino;
  const auto clean = RunProgram(engine, args, victim);
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(DifferingReports(ReportsIn(lab, false), expected), std::vector<std::string>{});
  // Each report was replaced by a new file: no mode was asked for that the
  // stick would refuse, so none was written in place.
  for (const auto& [name, inode] : inodes)
    EXPECT_NE(StatOf(lab + "/Dlv_Results/" + name).st_ino, inode)
        << name << " was written in place";
  for (const std::string& name : TemporaryFiles(lab + "/Dlv_Results"))
    EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name << " is new";
}

TEST(ReportAttributesEngine, RewriteKeepsTheAclAndExtendedAttributesOfTheFileItReplaces) {
  const std::vector<std::string> more = Args("f0_3x3.txt", {"-models_all", "1"});
  const std::map<std::string, std::string> expected_more = ReportsAlone(more);
  TempCwd cwd;
  if (const std::string why = WhyNoAcls(); !why.empty()) GTEST_SKIP() << why;
  WriteFile("scratch", "");
  if (setxattr("scratch", "user.project", "lab", 3, 0) != 0)
    GTEST_SKIP() << "this file system refuses extended attributes: " << std::strerror(errno);
  ASSERT_EQ(RunEngine(Args("f0_3x3.txt")).status, 0);
  chmod(kExplained.c_str(), 0640);
  ASSERT_EQ(SetAcl({"-m", "u:2001:rw", kExplained}).status, 0);
  ASSERT_EQ(setxattr(kExplained.c_str(), "user.project", "lab", 3, 0), 0) << std::strerror(errno);
  const std::string acl = AclOf(kExplained);
  ASSERT_NE(acl.find("user:2001:rw-"), std::string::npos) << acl;
  const mode_t mode = ModeOf(kExplained);
  const ino_t inode = StatOf(kExplained).st_ino;
  const auto res = RunEngine(more);
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(DifferingReports(Reports(), expected_more), std::vector<std::string>{});
  EXPECT_EQ(AclOf(kExplained), acl);
  EXPECT_EQ(ModeOf(kExplained), mode);
  EXPECT_EQ(AttributeOf(kExplained, "user.project"), "lab");
  EXPECT_NE(StatOf(kExplained).st_ino, inode) << "written in place, not replaced";
}

TEST(ReportAttributesEngine, NewReportsGetTheModeTheFoldersDefaultAclGivesANewFile) {
  // The default ACL wins over the umask: a plain program's new file there is
  // rw-rw----, and so is every new report and the distribution file.
  TempCwd cwd;
  if (Tool("setfacl").empty()) GTEST_SKIP() << "setfacl is missing (package acl)";
  const auto set = SetAcl({"-d", "-m", "u::rwx,g::rwx,o::---", "."});
  if (set.status != 0) GTEST_SKIP() << "this file system refuses default ACLs: " << set.err;
  kvx_test::EngineResult res;
  mode_t reference = 0;
  {
    const Umask mask(022);
    res = RunEngine(Args("f0_3x3.txt", {"-rdistrib", "1"}));
    const int fd = open("Dlv_Results/reference", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) close(fd);
    reference = ModeOf("Dlv_Results/reference");
    fs::remove("Dlv_Results/reference");
  }
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(reference, 0660u);
  std::vector<std::string> written{"RandDistrib.txt"};
  for (const auto& entry : Reports()) written.push_back("Dlv_Results/" + entry.first);
  EXPECT_EQ(written.size(), kvx_test::ModelRunReports("f0_3x3.txt").size() + 1);
  for (const std::string& path : written) EXPECT_EQ(ModeOf(path), reference) << path;
}

TEST(ReportAttributesEngine, ReportWritableOnlyThroughAnAclEntryIsWrittenInPlaceForItsOwner) {
  // The runner cannot give a new file another user's ownership, so the report
  // is written in place and keeps its owner and ACL.
  if (geteuid() != 0)
    GTEST_SKIP() << "acting as another user and giving a report to a third need root";
  TempCwd cwd;
  if (const std::string why = WhyNoAcls(); !why.empty()) GTEST_SKIP() << why;
  const std::string engine = EngineForEveryone();
  const std::vector<std::string> args = ArgsOnCopy("data", "f0_3x3.txt");
  const std::vector<std::string> more = ArgsOnCopy("data", "f0_3x3.txt", {"-models_all", "1"});
  const std::map<std::string, std::string> expected_more = ReportsAlone(more);
  fs::create_directories("lab/Dlv_Results");
  chown("lab", kVictim, kVictim);
  chmod("lab/Dlv_Results", 0777);
  const ChildSetup victim = AsVictim("lab");
  ASSERT_EQ(RunProgram(engine, args, victim).status, 0);
  const std::string report = "lab/" + kExplained;
  chown(report.c_str(), kOther, kOther);
  chmod(report.c_str(), 0640);
  ASSERT_EQ(SetAcl({"-m", "u:" + std::to_string(kVictim) + ":rw", report}).status, 0);
  const std::string acl = AclOf(report);
  const ino_t inode = StatOf(report).st_ino;
  const auto res = RunProgram(engine, more, victim);
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(DifferingReports(Reports("lab"), expected_more), std::vector<std::string>{});
  const struct stat st = StatOf(report);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_gid, kOther);
  EXPECT_EQ(AclOf(report), acl);
  EXPECT_EQ(st.st_ino, inode) << "replaced, not written in place";
  // The whole report is staged before the copy starts: a rewrite whose
  // writes fail leaves it as it was.
  const std::string kept = ReadFile(report);
  ChildSetup failing = victim;
  failing.file_size = static_cast<long long>(kept.size() / 2);
  const auto failed = RunProgram(engine, more, failing);
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.out.find(LostMessage(kExplained, "File too large")), std::string::npos)
      << failed.out;
  EXPECT_EQ(ReadFile(report), kept);
}

TEST(ReportAttributesEngine, ReportOfAGroupOfTheRunnersIsReplacedByRenameAndKeepsIt) {
  // The runner belongs to kGroup as well, so a new file can take that group:
  // the report is replaced by a rename, and a failed rewrite leaves it whole.
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempCwd cwd;
  const std::string engine = EngineForEveryone();
  const std::vector<std::string> args = ArgsOnCopy("data", "f0_3x3.txt");
  const std::vector<std::string> more = ArgsOnCopy("data", "f0_3x3.txt", {"-models_all", "1"});
  const std::map<std::string, std::string> expected_more = ReportsAlone(more);
  fs::create_directory("lab");
  chown("lab", kVictim, kVictim);
  const ChildSetup member = AsVictim("lab", {kGroup});
  ASSERT_EQ(RunProgram(engine, args, member).status, 0);
  ASSERT_EQ(StatOf("lab/Dlv_Results").st_uid, kVictim);
  std::map<std::string, ino_t> inodes;
  for (const auto& entry : Reports("lab")) {
    const std::string report = "lab/Dlv_Results/" + entry.first;
    chown(report.c_str(), kVictim, kGroup);
    chmod(report.c_str(), 0640);
    inodes[entry.first] = StatOf(report).st_ino;
  }
  const auto res = RunProgram(engine, more, member);
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(DifferingReports(Reports("lab"), expected_more), std::vector<std::string>{});
  for (const auto& [name, inode] : inodes) {
    SCOPED_TRACE(name);
    const struct stat st = StatOf("lab/Dlv_Results/" + name);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(st.st_ino, inode) << "written in place, not replaced";
  }
  // A limit below every report's size: each write fails, each report stays.
  const std::map<std::string, std::string> earlier = ReportsIn("lab", true);
  ChildSetup failing = member;
  failing.file_size = static_cast<long long>(SizesOf(earlier).front()) - 100;
  const auto failed = RunProgram(engine, more, failing);
  EXPECT_EQ(failed.status, 1) << failed.out;
  for (const auto& entry : earlier)
    EXPECT_NE(failed.out.find(LostMessage("Dlv_Results/" + entry.first, "File too large")),
              std::string::npos)
        << failed.out;
  EXPECT_EQ(DifferingReports(ReportsIn("lab", true), earlier), std::vector<std::string>{});
}
