// The real engine's verbose blocks of the chi-square and resampling tests, on a
// table with premating counts (all five statistics) and on a table without
// them (Jpsi alone); numbers of resamples whose statistics do not fit in
// memory, under a limit (of the address space or of a cgroup v1) and without
// one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "memory_limits.h"
#include "resampling.h"
#include "test_util.h"

using kvx_test::RunEngine;
using kvx_test::TempCwd;

// AddressSanitizer maps terabytes of shadow memory, so that its engine cannot
// start under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
#define KVX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVX_ADDRESS_SANITIZER 1
#endif
#endif

namespace {
const std::string kExamplesDir = std::string(KVX_EXAMPLES_DIR) + "/";
const std::string kStars = "****************************";
}  // namespace

TEST(TestsEngine, FullPathPrintsEveryVerboseBlock) {
  TempCwd cwd;
  const auto res = RunEngine({"-path", kExamplesDir, "-input", "example_format0_small.txt",
                              "-verbose", "1", "-fixseed", "1", "-numiter", "200"});
  ASSERT_EQ(res.status, 0) << res.out;
  const std::string n4 = "[0-9]+\\.[0-9]{4}", n6 = "[0-9]+\\.[0-9]{6}";
  const std::regex chi(
      "\n\\*{28}\nCHI-SQUARE test\n\n\\*{28}\n"
      "Jpti\tP-value\tJpsi\tP-value\tJps1\tP-value\tJps2\tP-value\n\n" +
      n4 + "(\t" + n4 + "){7}\n\n\nSeed for randomization tests: 77777\n");
  EXPECT_TRUE(std::regex_search(res.out, chi)) << res.out;
  const std::regex rnd(
      "\n\\*{28}\n\nRANDOMIZATION \\(200 resamplings\\)\n\n\\*{28}\n\n"
      "Chi-square correspondence of the percentil-95 \\(0.05\\)\n\n"
      "Jpti\tJpsi\tJps1\tJps2\n\n" +
      n4 + "(\t" + n4 +
      "){3}\n\n\n\\*{28}\nP-values after randomization test\n\n"
      "\\*{28}\n\nJptiPval\tJpsiPval\tJps1Pval\tJps2Pval\n\n" +
      n6 + "(\t" + n6 + "){3}\n");
  EXPECT_TRUE(std::regex_search(res.out, rnd)) << res.out;
}

TEST(TestsEngine, TableWithoutPrematingCountsTestsJpsiAlone) {
  TempCwd cwd;
  const auto res = RunEngine({"-path", kExamplesDir, "-input", "example_format1.txt", "-verbose",
                              "1", "-fixseed", "1", "-numiter", "200", "-rdistrib", "1"});
  ASSERT_EQ(res.status, 0) << res.out;
  const std::regex chi("CHI-SQUARE test\n\n\\*{28}\nJpsi\tP-value\n\n[0-9.e-]+ [0-9.e-]+\n");
  EXPECT_TRUE(std::regex_search(res.out, chi)) << res.out;
  // Only Jpsi has a resampling P value; the other three keep the marker 2.
  const std::regex pvals(
      "JptiPval\tJpsiPval\tJps1Pval\tJps2Pval\n\n2\\.000000\t[01]\\.[0-9]{6}\t"
      "2\\.000000\t2\\.000000\n");
  EXPECT_TRUE(std::regex_search(res.out, pvals)) << res.out;
  // The distribution file belongs to the test of all five statistics.
  EXPECT_FALSE(kvx_test::FileExists("RandDistrib.txt"));
}

TEST(TestsEngine, FixedSeedRepeatsTheResamplingExactly) {
  TempCwd cwd;
  const std::vector<std::string> args{"-path",    kExamplesDir, "-input",    "example_format2.txt",
                                      "-verbose", "1",          "-fixseed",  "1",
                                      "-numiter", "300",        "-rdistrib", "1"};
  const auto first = RunEngine(args);
  const std::string dist = kvx_test::ReadFile("RandDistrib.txt");
  const auto second = RunEngine(args);
  ASSERT_EQ(first.status, 0);
  EXPECT_FALSE(dist.empty());
  EXPECT_EQ(dist, kvx_test::ReadFile("RandDistrib.txt"));
  // Everything after the banner's time stamp is identical.
  const auto tail = [](const std::string& out) { return out.substr(out.find("Reading file")); };
  EXPECT_EQ(tail(first.out), tail(second.out));
}

TEST(TestsEngine, ResamplesWhoseStatisticsDoNotFitInMemoryAreRefusedAtOnce) {
#ifdef KVX_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
  const auto args = [](const char* numiter) {
    return std::vector<std::string>{"-path",    kExamplesDir, "-input",   "example_format0.txt",
                                    "-fixseed", "1",          "-numiter", numiter};
  };
  // 512 MiB of address space. Fifty million resamples would hold 5 x 400 MB
  // of statistics; fifty fit, so the limit alone stops no run.
  kvx_test::ChildSetup limited;
  limited.address_space = 512LL << 20;
  {
    TempCwd cwd;
    const auto res = RunEngine(args("50"), limited);
    EXPECT_EQ(res.status, 0) << res.out << res.err;
  }
  TempCwd cwd;
  ASSERT_EQ(RunEngine(args("50")).status, 0);
  const std::map<std::string, std::string> earlier = kvx_test::FilesUnder(".");
  ASSERT_EQ(earlier.count("Dlv_Results/Models_Explained_Kov_example_format0.txt.out"), 1u);

  const auto res = RunEngine(args("50000000"), limited);
  const std::string message =
      "Kvx error: memory ran out for the statistics of 50000000 resamples (-numiter): ask for "
      "fewer";
  EXPECT_EQ(res.status, 71);
  EXPECT_EQ(res.signal, 0);
  EXPECT_EQ(res.err, "");
  const std::string tail = "\n" + message + "\n";
  ASSERT_GE(res.out.size(), tail.size()) << res.out;
  EXPECT_EQ(res.out.substr(res.out.size() - tail.size()), tail);
  EXPECT_EQ(res.out.find("End of Dalvex analysis"), std::string::npos);
  // Nothing of the earlier run was replaced or added to: only the error log
  // is new.
  std::map<std::string, std::string> expected = earlier;
  expected["Dalvex_ERROR.log"] = message + "\n";
  const std::map<std::string, std::string> now = kvx_test::FilesUnder(".");
  for (const auto& [name, text] : expected) {
    const auto found = now.find(name);
    EXPECT_TRUE(found != now.end() && found->second == text) << name << " changed or is gone";
  }
  for (const auto& entry : now) EXPECT_EQ(expected.count(entry.first), 1u) << entry.first;
}

namespace {

// The arguments of a run of `numiter` resamples of a small table with
// premating counts.
std::vector<std::string> ResamplesOf(const std::string& numiter) {
  return {"-path",    kExamplesDir, "-input",   "example_format0.txt",
          "-fixseed", "1",          "-numiter", numiter};
}

// Expects the refusal of `numiter` resamples by a run in a folder that was
// empty: status 71, the message last on standard output and alone in the
// error log, nothing on standard error, and no other file.
void ExpectRefused(const kvx_test::EngineResult& res, const std::string& numiter) {
  const std::string message = "Kvx error: memory ran out for the statistics of " + numiter +
                              " resamples (-numiter): ask for fewer";
  EXPECT_FALSE(res.timed_out) << "the run resampled instead of refusing";
  EXPECT_EQ(res.status, 71) << res.out;
  EXPECT_EQ(res.err, "");
  const std::string tail = "\n" + message + "\n";
  ASSERT_GE(res.out.size(), tail.size()) << res.out;
  EXPECT_EQ(res.out.substr(res.out.size() - tail.size()), tail);
  std::vector<std::string> files;
  for (const auto& entry : kvx_test::FilesUnder(".")) files.push_back(entry.first);
  EXPECT_EQ(files, std::vector<std::string>{"Dalvex_ERROR.log"});
  EXPECT_EQ(kvx_test::ReadFile("Dalvex_ERROR.log"), message + "\n");
}

}  // namespace

// Without a limit Linux grants each allocation that alone fits in memory plus
// swap, so the memory size itself must refuse what would not fit; the seam
// stands for a machine of 40,000 bytes, which hold exactly 1000 resamples.
TEST(TestsEngine, ResamplesBeyondTheMemorySizeAreRefusedWithoutALimit) {
  kvx_test::ChildSetup small;
  small.environment = {std::string(kMemorySizeVariable) + "=40000"};
  {
    TempCwd cwd;
    ExpectRefused(RunEngine(ResamplesOf("3000"), small), "3000");
  }
  // Only the statistics are compared with the memory size: those of 1000
  // resamples fill it to the byte, and the run completes.
  TempCwd cwd;
  const auto res = RunEngine(ResamplesOf("1000"), small);
  EXPECT_EQ(res.status, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("End of Dalvex analysis"), std::string::npos) << res.out;
}

// The largest -numiter holds 86 GB of statistics. Were it not refused, the
// run would resample and grow by some 25 MB a second: the watchdog ends it.
TEST(TestsEngine, TheLargestNumiterIsRefusedByTheMemoryOfThisMachine) {
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  const double memory =
      (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) * info.mem_unit;
  if (memory >= 5.0 * 8.0 * 2147483647.0)
    GTEST_SKIP() << "this machine's memory and swap hold the statistics of 2147483647 resamples";
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(resource, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY)
      GTEST_SKIP() << "a memory limit is set, so the run would not show the refusal without one";
  }
  kvx_test::ChildSetup unlimited;
  unlimited.environment = {std::string(kMemorySizeVariable) + "="};  // no seam
  TempCwd cwd;
  kvx_test::StartedProgram run(kvx_test::EnginePath(), ResamplesOf("2147483647"), unlimited);
  ExpectRefused(run.WaitWithin(std::chrono::seconds(10)), "2147483647");
}

// Under an address-space limit: 1,000,000 resamples (40 MB of statistics) run
// under 56 MB, so the check leaves no wide margin. Under 150 MB, 4,000,000
// (5 x 32 MB) are refused by the check; 3,700,000 (5 x 29.6 MB = 148 MB) pass
// it and are refused when their memory is reserved, since the rest of the run
// takes some 7 MB, more than the 2 MB left, while four distributions and the rest of the
// run would fit and the fifth would run out partway through the resampling.
TEST(TestsEngine, ResamplesUnderAnAddressSpaceLimitRunOnlyWhenAllFiveFit) {
#ifdef KVX_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
  {
    kvx_test::ChildSetup limited;
    limited.address_space = 56'000'000;
    TempCwd cwd;
    const auto res = RunEngine(ResamplesOf("1000000"), limited);
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_NE(res.out.find("End of Dalvex analysis"), std::string::npos) << res.out;
  }
  kvx_test::ChildSetup limited;
  limited.address_space = 150'000'000;
  for (const char* numiter : {"4000000", "3700000"}) {
    SCOPED_TRACE(numiter);
    TempCwd cwd;
    ExpectRefused(RunEngine(ResamplesOf(numiter), limited), numiter);
  }
}

namespace {

// A memory cgroup of cgroup v1 made below this process's own for the runs of
// one test, with its memory limit and, where swap is counted, its memory and
// swap limit set to `bytes`. It is removed at the end of its scope, when the
// programs that ran in it have ended; reason() says why it could not be made.
class ChildMemoryCgroup {
 public:
  explicit ChildMemoryCgroup(std::uint64_t bytes) {
    const std::string own = CgroupPathsOf(kvx_test::ReadFile("/proc/self/cgroup")).memory;
    const std::optional<CgroupPlace> place =
        own.empty() ? std::nullopt
                    : MemoryCgroupPlace(kvx_test::ReadFile("/proc/self/mountinfo"), own);
    if (!place) {
      reason_ = "this process is in no memory cgroup of cgroup v1 that is mounted here";
      return;
    }
    std::string parent = place->root + place->path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    const std::string folder = parent + "/kvx-test-" + std::to_string(getpid());
    if (mkdir(folder.c_str(), 0755) != 0) {
      reason_ = "no cgroup can be made at " + folder + ": " + std::strerror(errno);
      return;
    }
    folder_ = folder;
    // memory.memsw.limit_in_bytes may never be below memory.limit_in_bytes.
    if (!Set("memory.limit_in_bytes", bytes)) return;
    swap_counted_ = access((folder_ + "/memory.memsw.limit_in_bytes").c_str(), F_OK) == 0;
    if (swap_counted_) Set("memory.memsw.limit_in_bytes", bytes);
  }
  ~ChildMemoryCgroup() {
    if (!folder_.empty() && rmdir(folder_.c_str()) != 0)
      ADD_FAILURE() << "the cgroup " << folder_ << " stays: " << std::strerror(errno);
  }
  ChildMemoryCgroup(const ChildMemoryCgroup&) = delete;
  ChildMemoryCgroup& operator=(const ChildMemoryCgroup&) = delete;

  // Empty when the cgroup is made and its limits set.
  const std::string& reason() const { return reason_; }
  bool swap_counted() const { return swap_counted_; }
  std::string procs() const { return folder_ + "/cgroup.procs"; }

 private:
  bool Set(const std::string& file, std::uint64_t bytes) {
    const std::string path = folder_ + "/" + file;
    const std::string text = std::to_string(bytes);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool set =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!set) reason_ = path + " cannot be set: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return set;
  }

  std::string folder_;
  std::string reason_;
  bool swap_counted_ = false;
};

}  // namespace

// A batch scheduler's limit set through cgroup v1: a run whose statistics
// hold four times the memory that its cgroup allows is refused before its
// first resample, instead of being killed by the kernel partway.
TEST(TestsEngine, ResamplesBeyondACgroupV1LimitAreRefused) {
  constexpr std::uint64_t kLimit = 64 * 1024 * 1024;
  const ChildMemoryCgroup cgroup(kLimit);
  if (!cgroup.reason().empty()) GTEST_SKIP() << cgroup.reason();
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  // Where the cgroup does not count swap, the run may use the machine's too.
  const std::uint64_t swap =
      cgroup.swap_counted() ? 0 : static_cast<std::uint64_t>(info.totalswap) * info.mem_unit;
  const std::uint64_t numiter = 4 * (kLimit + swap) / (kResampleDistributions * sizeof(double));
  if (numiter > INT_MAX) GTEST_SKIP() << "the machine's swap is too large to go beyond";
  kvx_test::ChildSetup inside;
  inside.cgroup_procs = cgroup.procs();
  TempCwd cwd;
  kvx_test::StartedProgram run(kvx_test::EnginePath(), ResamplesOf(std::to_string(numiter)),
                               inside);
  ExpectRefused(run.WaitWithin(std::chrono::seconds(60)), std::to_string(numiter));
}
