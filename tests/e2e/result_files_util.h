// Helpers of the end-to-end tests of result files: the arguments of a small
// run and the paths of its reports, the reports and files a run left with
// their time stamps taken out, the message of a lost file, the engine's
// temporary files in a folder, the environment that preloads the fake file
// system, the users the tests act as, and a copy of the engine that they can
// run.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_util.h"

namespace kvx_test {

inline const std::string& DataDir() {
  static const std::string data = CorpusDir() + "/data/";
  return data;
}

inline const std::string kEnd = "\nEnd of Dalvex analysis\n";

// The reports and the accumulation table of a run of Args("f0_3x3.txt").
inline const std::string kTests = "Dlv_Results/Discrete_Tests_Kov_f0_3x3.txt.out";
inline const std::string kMulti = "Dlv_Results/AICc_MultiModel_Kov_f0_3x3.txt.out";
inline const std::string kExplained = "Dlv_Results/Models_Explained_Kov_f0_3x3.txt.out";
inline const std::string kBest = "Dlv_Results/AICc_BestFitModel_Kov_f0_3x3.txt.out";
inline const std::string kTable = "Dlv_Results/MP_f0_pti.xls";
// The resampling distribution, in the working directory.
inline const std::string kDistribution = "RandDistrib.txt";

// The name of a file without its folder, as Reports() keys a report.
inline std::string NameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Users and a group that exist for these tests only (no account has them).
constexpr uid_t kVictim = 61001;
constexpr uid_t kOther = 61002;
constexpr gid_t kGroup = 61010;

// A run of the table `input` in the folder `data` (a path ending in "/")
// with a fixed seed and 50 resamples, and `extra` options after those.
inline std::vector<std::string> ArgsFrom(const std::string& data, const std::string& input,
                                         std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-path", data, "-input", input, "-fixseed", "1", "-numiter", "50"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// ArgsFrom on the corpus table `input`.
inline std::vector<std::string> Args(const std::string& input,
                                     std::vector<std::string> extra = {}) {
  return ArgsFrom(DataDir(), input, std::move(extra));
}

// `text` without its time-stamp lines (the report headers').
inline std::string WithoutTimeStamps(const std::string& text) {
  static const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n");
  return std::regex_replace(text, stamp, "");
}

// Every file that a run left in the working directory, by relative path.
inline std::map<std::string, std::string> Outputs() {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator("."))
    if (fs::is_regular_file(fs::symlink_status(entry.path())))
      files[fs::relative(entry.path(), ".").generic_string()] =
          WithoutTimeStamps(ReadFile(entry.path()));
  return files;
}

// What the engine prints when the result file at `path` is lost.
inline std::string LostMessage(const std::string& path, const std::string& reason) {
  return "\nKvx error: the result file " + path + " could not be written: " + reason + "\n";
}

// What the engine prints, once, when it has waited a second for the lock on
// the file at `path`, and the reason of the loss when it gives that file up.
inline std::string LockNotice(const std::string& path) {
  return "\nKvx: waiting for the lock on " + path +
         ", which another process holds (given up after 10 seconds with no change to the file)\n";
}
inline const std::string kLockGivenUp =
    "its lock was held for 10 seconds with no change to the file";

// How many times `piece` stands in `text`.
inline std::size_t Occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

// Whether `left` is a beginning of `wanted` (all of it, part or none)
// followed by nothing or by zero bytes alone, as a copy in place that was cut
// short leaves its file; `beginning` gets that beginning's length.
inline bool BeginningThenZeros(const std::string& left, const std::string& wanted,
                               std::size_t* beginning = nullptr) {
  const std::size_t zeros = left.find('\0');
  const std::size_t size = zeros == std::string::npos ? left.size() : zeros;
  if (beginning != nullptr) *beginning = size;
  return size <= wanted.size() && wanted.compare(0, size, left, 0, size) == 0 &&
         (zeros == std::string::npos || left.find_first_not_of('\0', zeros) == std::string::npos);
}

inline bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The files of the engine's temporary name in `folder`, by name.
inline std::vector<std::string> TemporaryFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (IsTemporaryName(entry.path().filename().string()))
      names.push_back(entry.path().filename().string());
  return names;
}

// The reports in Dlv_Results/ of `folder`, time stamps left out.
inline std::map<std::string, std::string> Reports(const std::filesystem::path& folder = ".") {
  std::map<std::string, std::string> reports;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "Dlv_Results"))
    reports[entry.path().filename().string()] = WithoutTimeStamps(ReadFile(entry.path()));
  return reports;
}

// The names of the reports that `actual` lacks, has in excess or holds
// otherwise than `expected`.
inline std::vector<std::string> DifferingReports(
    const std::map<std::string, std::string>& actual,
    const std::map<std::string, std::string>& expected) {
  std::vector<std::string> names;
  for (const auto& [name, text] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end() || found->second != text) names.push_back(name);
  }
  for (const auto& entry : actual)
    if (expected.count(entry.first) == 0) names.push_back(entry.first);
  return names;
}

// The permission bits of the file at `path` (a link followed); 0 when it
// cannot be read.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The environment that preloads kvx_fake_fs with the words `words`, and
// `more` variables. An engine under AddressSanitizer is told not to insist on
// coming first in the list of libraries.
inline std::vector<std::string> FakeFs(const std::string& words,
                                       std::vector<std::string> more = {}) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  more.push_back(std::string("LD_PRELOAD=") + KVX_FAKE_FS_PATH);
  more.push_back("KVX_FAKE_FS=" + words);
  more.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                 ":verify_asan_link_order=0");
  return more;
}

inline ChildSetup WithEnvironment(std::vector<std::string> environment) {
  ChildSetup setup;
  setup.environment = std::move(environment);
  return setup;
}

// The reports that `args` gives in a folder of its own.
inline std::map<std::string, std::string> ReportsAlone(const std::vector<std::string>& args) {
  TempCwd alone;
  const auto res = RunEngine(args);
  EXPECT_EQ(res.status, 0) << res.out;
  return Reports();
}

// Sleeps for a hundredth of a second; the tests poll for what another
// process does, never for a time.
inline void Pause() {
  const timespec step{0, 10 * 1000 * 1000};
  nanosleep(&step, nullptr);
}

// Waits until the run paused by KVX_FAKE_FS_PAUSE in `pause` says so, or ends.
inline bool PausedIn(StartedProgram& run, const std::string& pause) {
  for (int polls = 0; polls < 12000 && !FileExists(pause + "/paused") && !run.HasEnded(); ++polls)
    Pause();
  return FileExists(pause + "/paused");
}

// Waits until `run` has printed `text` on its standard output, or has ended,
// two minutes at most; whether it printed it.
inline bool Printed(StartedProgram& run, const std::string& text) {
  for (int polls = 0;
       polls < 12000 && run.OutputSoFar().find(text) == std::string::npos && !run.HasEnded();
       ++polls)
    Pause();
  return run.OutputSoFar().find(text) != std::string::npos;
}

// Lets users other than root into the test's folder and puts a copy of the
// engine in it that they can run.
inline std::string EngineForEveryone() {
  namespace fs = std::filesystem;
  chmod(".", 0755);
  fs::create_directory("bin");
  fs::copy_file(EnginePath(), "bin/Kovrin_v1.0");
  chmod("bin/Kovrin_v1.0", 0755);
  return fs::absolute("bin/Kovrin_v1.0").string();
}

// What lstat says of `path`; a failure fails the test.
inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Whether another process holds an exclusive lock of the kind the fake file
// system `words` gives on `path`: flock, or the fcntl locks by which
// "fcntl-flock" emulates it.
inline bool LockedElsewhere(const std::string& path, const std::string& words) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = false;
  if (words == "fcntl-flock") {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    locked = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  } else {
    locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  }
  close(fd);
  return locked;
}

// Lets a run paused by KVX_FAKE_FS_PAUSE in `pause` go on when it goes out of
// scope, also when an assertion ends the test first.
struct ResumeAtEnd {
  std::string pause;
  ~ResumeAtEnd() { WriteFile(pause + "/resume", ""); }
};

// A folder data/ with the corpus table f0_3x3.txt as t.txt, for a rerun of
// the same data name with the 10 x 10 table of double-effect models later.
inline std::string SmallTableAsT() {
  std::filesystem::create_directory("data");
  std::filesystem::copy_file(DataDir() + "f0_3x3.txt", "data/t.txt");
  return std::filesystem::absolute("data").string() + "/";
}

// The models-explained report of the data name t.txt, and the run of the
// 10 x 10 table in `data` that makes it 185 KB large.
inline const std::string kReportOfT = "Dlv_Results/Models_Explained_Kov_t.txt.out";
inline std::vector<std::string> LargeRunOfT(const std::string& data) {
  std::filesystem::remove("data/t.txt");
  std::filesystem::copy_file(FixturePath("run/double_10x10.txt"), "data/t.txt");
  return ArgsFrom(data, "t.txt", {"-double", "1"});
}

}  // namespace kvx_test
