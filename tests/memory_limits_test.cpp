// Tests of the memory bounds of the process: the texts of the cgroup limit
// files, of /proc/self/cgroup and of /proc/self/mountinfo (where cgroup v1's
// memory controller and cgroup v2 are mounted), the walks up the cgroup v2
// and v1 trees, the limits and the seams that ProcessMemoryLimits reads, the
// cgroup v2 limits where their mount shows them, and the bounds of a cgroup
// v1 with the machine's swap. The smallest bound of given limits is tested
// through ResampleStatisticsFit (tests/resampling_test.cpp).
#include "memory_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

TEST(CgroupPathsOf, FindsTheUnifiedPathAndThatOfTheMemoryController) {
  struct Case {
    const char* name;
    const char* text;
    const char* unified;
    const char* memory;
  };
  const Case cases[] = {
      {"cgroup v2 alone", "0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope", ""},
      {"the root", "0::/\n", "/", ""},
      {"hybrid: v1 controllers and v2",
       "9:name=systemd:/\n8:pids:/\n4:memory:/process_api/b9cb\n1:cpu:/\n0::/\n", "/",
       "/process_api/b9cb"},
      {"memory among other controllers", "3:cpuacct,memory,cpu:/slurm/uid_1000/job_42\n", "",
       "/slurm/uid_1000/job_42"},
      {"memory last, no line end", "2:cpu,memory:/job", "", "/job"},
      {"a named hierarchy is no controller", "1:name=memory:/x\n5:memoryx:/y\n", "", ""},
      {"a colon within the path", "0::/a:b\n7:memory:/c:d\n", "/a:b", "/c:d"},
      {"lines that are no cgroup", "\nnothing here\n0:/half\n", "", ""},
      {"empty: /proc/self/cgroup cannot be read", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CgroupPaths paths = CgroupPathsOf(c.text);
    EXPECT_EQ(paths.unified, c.unified);
    EXPECT_EQ(paths.memory, c.memory);
  }
}

// A row of the mount tables below: the lines of /proc/self/mountinfo, the
// cgroup's path in its hierarchy, and the place that must be found (none
// where no mount shows the cgroup).
struct PlaceCase {
  const char* name;
  std::string mountinfo;
  const char* path;
  std::optional<CgroupPlace> place;
};

template <std::size_t N, typename Find>
void ExpectPlaces(const PlaceCase (&cases)[N], Find find) {
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CgroupPlace> place = find(c.mountinfo, c.path);
    ASSERT_EQ(place.has_value(), c.place.has_value());
    if (!place) continue;
    EXPECT_EQ(place->root, c.place->root);
    EXPECT_EQ(place->path, c.place->path);
  }
}

TEST(MemoryCgroupPlace, FindsTheMountThatShowsTheCgroup) {
  // Lines of /proc/self/mountinfo: that of this kind of machine (v1
  // hierarchies with v2 at unified), a container's view of its own cgroup,
  // and a second mount of the hierarchy that shows its root.
  const std::string hybrid =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:7 - cgroup cgroup rw,memory\n"
      "40 31 0:37 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 "
      "rw,nsdelegate,memory_recursiveprot\n";
  const std::string container =
      "1210 1200 0:32 /docker/abc /sys/fs/cgroup/memory ro,nosuid master:15 shared:3 - cgroup "
      "cgroup rw,cpu,memory\n";
  const std::string with_root =
      container + "1300 1200 0:32 / /host/cgroup\\040memory rw - cgroup cgroup rw,memory\n";
  const std::string no_memory =
      "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw,memory\n"
      "50 31 0:40 / /mnt/memory rw - tmpfs memory rw,memory\n";
  const PlaceCase cases[] = {
      {"hybrid", hybrid, "/process_api/b9cb",
       CgroupPlace{"/sys/fs/cgroup/memory", "/process_api/b9cb"}},
      {"hybrid, the root", hybrid, "/", CgroupPlace{"/sys/fs/cgroup/memory", "/"}},
      {"a container's own cgroup", container, "/docker/abc",
       CgroupPlace{"/sys/fs/cgroup/memory", "/"}},
      {"a container's inner cgroup", container, "/docker/abc/job/7",
       CgroupPlace{"/sys/fs/cgroup/memory", "/job/7"}},
      {"a cgroup the container does not show", container, "/docker/abcd", std::nullopt},
      {"outside the container", container, "/", std::nullopt},
      {"the mount that shows most ancestors", with_root, "/docker/abc/job",
       CgroupPlace{"/host/cgroup memory", "/docker/abc/job"}},
      {"no v1 memory mount listed", no_memory, "/job",
       CgroupPlace{"/sys/fs/cgroup/memory", "/job"}},
      {"mountinfo cannot be read", "", "/job", CgroupPlace{"/sys/fs/cgroup/memory", "/job"}},
  };
  ExpectPlaces(cases, [](std::string_view mountinfo, std::string_view path) {
    return MemoryCgroupPlace(mountinfo, path);
  });
}

TEST(UnifiedCgroupPlace, FindsTheCgroup2MountThatShowsTheCgroup) {
  // Lines of /proc/self/mountinfo: a machine of cgroup v2 alone, a hybrid one
  // (v1 hierarchies, the memory controller among them, and v2 at unified), a
  // container with a cgroup namespace of its own, one without (its mount
  // shows its own cgroup as the root), and a second mount of the hierarchy at
  // a folder with a space in its name.
  const std::string unified =
      "25 30 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
      "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
      "rw,nsdelegate,memory_recursiveprot\n";
  const std::string hybrid =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:7 - cgroup cgroup rw,memory\n"
      "40 31 0:37 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  const std::string namespaced =
      "1290 1280 0:27 / /sys/fs/cgroup ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup "
      "rw,nsdelegate\n";
  const std::string container =
      "1290 1280 0:27 /docker/abc /sys/fs/cgroup ro,nosuid master:4 shared:12 - cgroup2 cgroup "
      "rw\n";
  const std::string with_root =
      container + "1300 1280 0:27 / /host/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n";
  const std::string no_cgroup2 =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "50 31 0:40 / /mnt/cgroup2 rw - tmpfs cgroup2 rw\n";
  const PlaceCase cases[] = {
      {"cgroup v2 alone", unified, "/user.slice/user-1000.slice/session-2.scope",
       CgroupPlace{"/sys/fs/cgroup", "/user.slice/user-1000.slice/session-2.scope"}},
      {"hybrid", hybrid, "/system.slice/batch.service",
       CgroupPlace{"/sys/fs/cgroup/unified", "/system.slice/batch.service"}},
      {"hybrid, the root", hybrid, "/", CgroupPlace{"/sys/fs/cgroup/unified", "/"}},
      {"a container's namespace", namespaced, "/", CgroupPlace{"/sys/fs/cgroup", "/"}},
      {"a container's own cgroup", container, "/docker/abc", CgroupPlace{"/sys/fs/cgroup", "/"}},
      {"a container's inner cgroup", container, "/docker/abc/job/7",
       CgroupPlace{"/sys/fs/cgroup", "/job/7"}},
      {"a cgroup the container does not show", container, "/docker/abcd", std::nullopt},
      {"outside the container", container, "/", std::nullopt},
      {"the mount that shows most ancestors", with_root, "/docker/abc/job",
       CgroupPlace{"/host/cgroup v2", "/docker/abc/job"}},
      {"no cgroup2 listed", no_cgroup2, "/job", CgroupPlace{"/sys/fs/cgroup", "/job"}},
      {"mountinfo cannot be read", "", "/job", CgroupPlace{"/sys/fs/cgroup", "/job"}},
  };
  ExpectPlaces(cases, [](std::string_view mountinfo, std::string_view path) {
    return UnifiedCgroupPlace(mountinfo, path);
  });
  EXPECT_EQ(UnifiedCgroupPlace(no_cgroup2, "/job", "/elsewhere")->root, "/elsewhere");
}

#ifdef __linux__
TEST(CgroupLimits, TakesTheTightestBoundOfTheCgroupAndItsAncestors) {
  // The same tree through cgroup v2's files and v1's. A v2 file without a
  // limit says "max"; a v1 file says a number near 2^63, read as a bound.
  constexpr std::uint64_t kV1Unlimited = 9223372036854771712u;
  struct Version {
    const char* name;
    CgroupBounds (*limits)(const std::string&, std::string_view);
    const char* memory_file;
    const char* second_file;
    std::optional<std::uint64_t> CgroupBounds::*second;
    const char* unlimited_text;
    std::optional<std::uint64_t> unlimited;
  };
  const Version versions[] = {
      {"v2", CgroupLimits, "memory.max", "memory.swap.max", &CgroupBounds::swap, "max\n",
       std::nullopt},
      {"v1", CgroupV1Limits, "memory.limit_in_bytes", "memory.memsw.limit_in_bytes",
       &CgroupBounds::memory_and_swap, "9223372036854771712\n", kV1Unlimited},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.name);
    const kvx_test::TempCwd cwd;
    const std::string root = std::filesystem::current_path().string() + "/cgroup";
    const auto write = [&](const std::string& folder, const char* file, const char* text) {
      kvx_test::WriteFile(root + folder + "/" + file, text);
    };
    std::filesystem::create_directories(root + "/slice/service/leaf");
    write("/slice", v.memory_file, "2000\n");
    write("/slice", v.second_file, v.unlimited_text);
    write("/slice/service", v.memory_file, v.unlimited_text);
    write("/slice/service", v.second_file, "30\n");
    write("/slice/service/leaf", v.memory_file, "5000\n");
    struct Case {
      const char* path;
      std::optional<std::uint64_t> memory, second;
    };
    const Case cases[] = {
        {"/slice/service/leaf", 2000, 30},  // each bound from another ancestor
        {"/slice/service/leaf/", 2000, 30},
        {"/slice/service", 2000, 30},
        {"/slice", 2000, v.unlimited},
        {"/", std::nullopt, std::nullopt},  // the root has no limit files
        {"/elsewhere", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const CgroupBounds bounds = v.limits(root, c.path);
      EXPECT_EQ(bounds.memory, c.memory);
      EXPECT_EQ(bounds.*v.second, c.second);
    }
    // A limit on the root itself (a container's own cgroup file system).
    write("", v.memory_file, "700\n");
    EXPECT_EQ(v.limits(root, "/slice/service/leaf").memory, 700u);
    EXPECT_EQ(v.limits(root, "/").memory, 700u);
  }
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

using kvx_test::Seam;

}  // namespace

TEST(ProcessMemoryLimits, ReadsTheSeamsAndTheSoftLimits) {
  MemoryLimits system;
  {
    const Seam memory(kMemorySizeVariable, nullptr), swap(kSwapSizeVariable, nullptr);
    system = ProcessMemoryLimits();
  }
#ifdef __linux__
  ASSERT_TRUE(system.memory.has_value());
  EXPECT_GT(*system.memory, 12345u);
#endif
  struct Case {
    const char* memory_seam;
    const char* swap_seam;
    std::optional<std::uint64_t> memory;
    std::uint64_t swap;
  };
  const Case cases[] = {
      {"12345", nullptr, 12345, 0},  // a machine without swap
      {nullptr, "777", system.memory, 777},
      {"12345", "777", 12345, 777},
      {"", "", system.memory, system.swap},
      {"12345 bytes", "lots", system.memory, system.swap},
      {"lots", "12345", system.memory, 12345},
      {"12345", "777 bytes", 12345, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.memory_seam ? c.memory_seam : "unset") + ", " +
                 (c.swap_seam ? c.swap_seam : "unset"));
    const Seam memory(kMemorySizeVariable, c.memory_seam), swap(kSwapSizeVariable, c.swap_seam);
    const MemoryLimits limits = ProcessMemoryLimits();
    EXPECT_EQ(limits.memory, c.memory);
    EXPECT_EQ(limits.swap, c.swap);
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

#ifdef __linux__
// The cgroup v2 limits are read where /proc/self/mountinfo shows the cgroup2
// file system, below the cgroup that its mount shows as its root, and in the
// fallback folder only where no cgroup2 mount is listed. The cgroup tree
// (the job's limits in "v2 mount/job", its parent's at the tree's root) and
// the texts of /proc/self/cgroup and /proc/self/mountinfo are the test's own.
TEST(ProcessMemoryLimits, CgroupV2LimitsAreReadWhereTheCgroup2MountShowsThem) {
  const kvx_test::TempCwd cwd;
  const std::string here = cwd.path().string();
  std::string mount;  // as mountinfo writes a space
  for (const char ch : here + "/v2 mount")
    mount += ch == ' ' ? std::string("\\040") : std::string(1, ch);
  kvx_test::WriteFile("v2 mount/memory.max", "8000\n");
  kvx_test::WriteFile("v2 mount/job/memory.max", "4000\n");
  kvx_test::WriteFile("v2 mount/job/memory.swap.max", "100\n");
  std::filesystem::create_directories("unlisted");
  const std::string v1 =
      "35 31 0:32 / " + here + "/nothing rw,relatime - cgroup cgroup rw,memory\n";
  const auto cgroup2 = [&](const std::string& root) {
    return "41 31 0:38 " + root + " " + mount + " rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  };
  struct Case {
    const char* name;
    std::string mountinfo;
    const char* cgroup;  // the text of /proc/self/cgroup
    const char* unlisted;
    std::optional<std::uint64_t> memory, swap;
  };
  const Case cases[] = {
      {"mounted elsewhere, as at unified", v1 + cgroup2("/"), "0::/job\n", "unlisted", 4000, 100},
      {"the root cgroup", v1 + cgroup2("/"), "0::/\n", "unlisted", 8000, std::nullopt},
      {"a mount of the job's parent", cgroup2("/batch"), "0::/batch/job\n", "unlisted", 4000, 100},
      {"a mount of the cgroup itself", cgroup2("/batch"), "0::/batch\n", "unlisted", 8000,
       std::nullopt},
      {"a mount of other cgroups", cgroup2("/other"), "0::/job\n", "v2 mount", std::nullopt,
       std::nullopt},
      {"no cgroup2 listed: the fallback folder", v1, "0::/job\n", "v2 mount", 4000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvx_test::WriteFile("mountinfo", c.mountinfo);
    kvx_test::WriteFile("cgroup", c.cgroup);
    const CgroupSources sources{here + "/cgroup", here + "/mountinfo", here + "/" + c.unlisted};
    const MemoryLimits limits = ProcessMemoryLimits(sources);
    EXPECT_EQ(limits.cgroup_memory, c.memory);
    EXPECT_EQ(limits.cgroup_swap, c.swap);
  }
}

// A batch scheduler's cgroup v1 limits, on a machine of the seams' memory and
// swap: memory.limit_in_bytes bounds the memory, to which the cgroup may add
// all the machine's swap unless memory.memsw.limit_in_bytes bounds the two
// together. The cgroup tree and the texts of /proc/self/cgroup and
// /proc/self/mountinfo that lead to it are the test's own.
TEST(ProcessMemoryLimits, CgroupV1LimitsBoundTheRunWithTheMachinesSwap) {
  const char* const unlimited = "9223372036854771712\n";
  struct Case {
    const char* name;
    const char* limit;  // memory.limit_in_bytes
    const char* memsw;  // memory.memsw.limit_in_bytes
    const char* swap;   // the machine's
    std::uint64_t usable;
  };
  const Case cases[] = {
      {"the memory limit alone", "4000\n", unlimited, "0", 4000},
      {"the memory limit alone, with swap", "4000\n", unlimited, "3000", 7000},
      {"memory and swap, with swap", "4000\n", "5000\n", "3000", 5000},
      {"memory and swap, without swap", "4000\n", "5000\n", "0", 4000},
      {"no limit: the machine's memory and swap", unlimited, unlimited, "3000", 1'003'000},
  };
  const kvx_test::TempCwd cwd;
  const std::string here = cwd.path().string();
  std::string mount;  // as mountinfo writes a space
  for (const char ch : here + "/memory")
    mount += ch == ' ' ? std::string("\\040") : std::string(1, ch);
  kvx_test::WriteFile("cgroup", "4:memory:/batch/job\n0::/\n");
  kvx_test::WriteFile("mountinfo",
                      "35 31 0:32 / " + mount + " rw,relatime - cgroup cgroup rw,memory\n");
  std::filesystem::create_directories("unified");
  const CgroupSources sources{here + "/cgroup", here + "/mountinfo", here + "/unified"};
  const Seam memory(kMemorySizeVariable, "1000000");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvx_test::WriteFile("memory/batch/job/memory.limit_in_bytes", c.limit);
    kvx_test::WriteFile("memory/batch/job/memory.memsw.limit_in_bytes", c.memsw);
    const Seam swap(kSwapSizeVariable, c.swap);
    EXPECT_EQ(UsableMemory(ProcessMemoryLimits(sources)), c.usable);
  }
}
#endif
