// Tests of the memory bounds of the process: the texts of the cgroup limit
// files, and the limits and the seam that ProcessMemoryLimits reads. The
// smallest bound is tested through ResampleStatisticsFit
// (tests/resampling_test.cpp).
#include "memory_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_util.h"

TEST(CgroupLimit, ReadsABoundOnlyFromAWholeNumber) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bound;
  };
  const Case cases[] = {
      {"1073741824\n", 1073741824},
      {"0\n", 0},
      {"9223372036854771712", 9223372036854771712u},
      {"max\n", std::nullopt},  // no limit
      {"", std::nullopt},       // the file is missing or unreadable
      {"12 34\n", std::nullopt},
      {"18446744073709551616\n", std::nullopt},  // 2^64: beyond any bound
      {"-1\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CgroupLimit(c.text), c.bound);
  }
}

#ifdef __linux__
TEST(CgroupLimits, TakesTheTightestBoundOfTheCgroupAndItsAncestors) {
  const kvx_test::TempCwd cwd;
  const std::string root = std::filesystem::current_path().string() + "/cgroup";
  std::filesystem::create_directories(root + "/slice/service/leaf");
  kvx_test::WriteFile(root + "/slice/memory.max", "2000\n");
  kvx_test::WriteFile(root + "/slice/memory.swap.max", "max\n");
  kvx_test::WriteFile(root + "/slice/service/memory.max", "max\n");
  kvx_test::WriteFile(root + "/slice/service/memory.swap.max", "30\n");
  kvx_test::WriteFile(root + "/slice/service/leaf/memory.max", "5000\n");
  struct Case {
    const char* path;
    std::optional<std::uint64_t> memory, swap;
  };
  const Case cases[] = {
      {"/slice/service/leaf", 2000, 30},  // each bound from another ancestor
      {"/slice/service/leaf/", 2000, 30},
      {"/slice/service", 2000, 30},
      {"/slice", 2000, std::nullopt},
      {"/", std::nullopt, std::nullopt},  // the root has no limit files
      {"/elsewhere", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const CgroupBounds bounds = CgroupLimits(root, c.path);
    EXPECT_EQ(bounds.memory, c.memory);
    EXPECT_EQ(bounds.swap, c.swap);
  }
  // A limit on the root itself (a container's own cgroup file system).
  kvx_test::WriteFile(root + "/memory.max", "700\n");
  EXPECT_EQ(CgroupLimits(root, "/slice/service/leaf").memory, 700u);
  EXPECT_EQ(CgroupLimits(root, "/").memory, 700u);
}
#endif

namespace {

// Lowers the soft limit of `resource` to `value` for its scope, when the hard
// limit allows it, and gives the earlier soft limit back.
class SoftLimitFor {
 public:
  SoftLimitFor(int resource, rlim_t value) : resource_(resource) {
    getrlimit(resource, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = value;
    set_ = value <= saved_.rlim_max && setrlimit(resource, &lowered) == 0;
  }
  ~SoftLimitFor() {
    if (set_) setrlimit(resource_, &saved_);
  }
  SoftLimitFor(const SoftLimitFor&) = delete;
  SoftLimitFor& operator=(const SoftLimitFor&) = delete;
  bool set() const { return set_; }

 private:
  int resource_;
  rlimit saved_{};
  bool set_ = false;
};

// Sets the seam's variable to `value` for its scope (unsets it for nullptr),
// then gives its earlier value back.
class MemorySeam {
 public:
  explicit MemorySeam(const char* value) {
    const char* earlier = std::getenv(kMemorySizeVariable);
    if (earlier != nullptr) earlier_ = earlier;
    if (value != nullptr)
      setenv(kMemorySizeVariable, value, 1);
    else
      unsetenv(kMemorySizeVariable);
  }
  ~MemorySeam() {
    if (earlier_)
      setenv(kMemorySizeVariable, earlier_->c_str(), 1);
    else
      unsetenv(kMemorySizeVariable);
  }
  MemorySeam(const MemorySeam&) = delete;
  MemorySeam& operator=(const MemorySeam&) = delete;

 private:
  std::optional<std::string> earlier_;
};

}  // namespace

TEST(ProcessMemoryLimits, ReadsTheSeamAndTheSoftLimits) {
  std::optional<std::uint64_t> system_memory;
  {
    const MemorySeam seam(nullptr);
    system_memory = ProcessMemoryLimits().memory;
  }
#ifdef __linux__
  ASSERT_TRUE(system_memory.has_value());
  EXPECT_GT(*system_memory, 12345u);
#endif
  {
    const MemorySeam seam("12345");
    const MemoryLimits limits = ProcessMemoryLimits();
    EXPECT_EQ(limits.memory, 12345u);
    EXPECT_EQ(limits.swap, 0u);
  }
  for (const char* not_a_size : {"", "12345 bytes", "lots"}) {
    SCOPED_TRACE(not_a_size);
    const MemorySeam seam(not_a_size);
    EXPECT_EQ(ProcessMemoryLimits().memory, system_memory);
  }

  // Far above any address space, so that nothing of this process fails
  // meanwhile; two values, so that a limit read into the other's field shows.
  const rlim_t data = rlim_t{1} << 62, address_space = (rlim_t{1} << 62) + 4096;
  const SoftLimitFor data_limit(RLIMIT_DATA, data);
  const SoftLimitFor address_limit(RLIMIT_AS, address_space);
  if (!data_limit.set() || !address_limit.set())
    GTEST_SKIP() << "a hard limit is below 2^62: the soft limits cannot be set";
  const MemoryLimits limits = ProcessMemoryLimits();
  EXPECT_EQ(limits.data, data);
  EXPECT_EQ(limits.address_space, address_space);
}
