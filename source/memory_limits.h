// The memory that this process may use, as the system states it: physical
// memory and swap, the address-space and data-size limits, and the memory
// limits of its cgroup and of the cgroups above it, through cgroup v2
// (memory.max, memory.swap.max) or the memory controller of cgroup v1
// (memory.limit_in_bytes, memory.memsw.limit_in_bytes). Under Linux's default
// overcommit an allocation is refused only when it alone exceeds memory plus
// swap, so a program that will hold much memory for long compares it with
// these bounds before it starts, instead of growing until the kernel kills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "test_seams.h"

// Bounds on the memory of this process, in bytes. An absent bound is not set
// (RLIM_INFINITY, "max") or not known on this system.
struct MemoryLimits {
  std::optional<std::uint64_t> memory = std::nullopt;         // physical memory (sysinfo totalram)
  std::uint64_t swap = 0;                                     // swap space (sysinfo totalswap)
  std::optional<std::uint64_t> address_space = std::nullopt;  // RLIMIT_AS
  std::optional<std::uint64_t> data = std::nullopt;           // RLIMIT_DATA
  // The cgroup's memory.max (v2) or memory.limit_in_bytes (v1), the smaller.
  std::optional<std::uint64_t> cgroup_memory = std::nullopt;
  std::optional<std::uint64_t> cgroup_swap = std::nullopt;  // the cgroup's memory.swap.max (v2)
  // The cgroup's memory.memsw.limit_in_bytes (v1): memory and swap together.
  std::optional<std::uint64_t> cgroup_memory_and_swap = std::nullopt;
};

// The environment variables of the test seams of ProcessMemoryLimits, each a
// number of bytes taken in place of what the system states, as SeamSetting
// reads it (test_seams.h) within its range; unset or refused, the system's
// figure holds. kMemorySizeVariable is the physical memory, with no swap;
// kSwapSizeVariable is the swap space, so that with both a test stands for a
// machine of that memory and that swap.
inline constexpr const char* kMemorySizeVariable = "KVX_TEST_MEMORY_BYTES";
inline constexpr const char* kSwapSizeVariable = "KVX_TEST_SWAP_BYTES";
// A memory of at least a byte and a swap of none or more, each at most 2^62
// bytes (4 EiB): beyond the memory of any machine, and small enough that the
// two together still fit a signed 64-bit size.
inline constexpr SeamRange kMemorySizeRange{1, std::uint64_t{1} << 62};
inline constexpr SeamRange kSwapSizeRange{0, std::uint64_t{1} << 62};

// Where ProcessMemoryLimits finds the cgroups of this process: the files that
// list its cgroups and the mounts, and the folder where it looks for cgroup v2
// when the mounts list no cgroup2 file system. A test names files of its own,
// over a cgroup tree that it built.
struct CgroupSources {
  std::string cgroup = "/proc/self/cgroup";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string unified = "/sys/fs/cgroup";
};

// The bounds of this process. Linux: sysinfo, getrlimit, CgroupLimits of its
// cgroup v2 (the "0::" path of /proc/self/cgroup, where UnifiedCgroupPlace
// finds it in /proc/self/mountinfo) and CgroupV1Limits of its cgroup v1 memory
// controller (the "memory" path of /proc/self/cgroup, where MemoryCgroupPlace
// finds it), the smaller memory bound of the two; `sources` names other
// places of those files and of the folder of cgroup v2 where none is listed.
// Other POSIX systems: the two limits only. Never fails.
MemoryLimits ProcessMemoryLimits(const CgroupSources& sources = {});

// The most memory that the bounds leave to the process: the smallest of
// memory + swap, the address-space limit, the data limit, the cgroup's
// memory bound + memory.swap.max (with the swap counted at most as large as
// the machine's) and its memory.memsw.limit_in_bytes, each sum saturating at
// the largest uint64_t instead of wrapping. The largest uint64_t when no
// bound is set.
std::uint64_t UsableMemory(const MemoryLimits& limits);

// The paths of this process's cgroups, from the text of /proc/self/cgroup
// (lines "<id>:<controllers>:<path>"): that of cgroup v2 (the "0::" line) and
// that of the cgroup v1 hierarchy whose controllers, separated by commas,
// include "memory". Empty when there is no such line.
struct CgroupPaths {
  std::string unified;
  std::string memory;
};
CgroupPaths CgroupPathsOf(std::string_view text);

// Where a mount of a cgroup hierarchy shows the cgroup at `path`: the folder
// where the mount shows its `root` cgroup and the cgroup's path below that
// root ("/" for the root itself).
struct CgroupPlace {
  std::string root;
  std::string path;
};

// The place of the cgroup at `path` (its path in /proc/self/cgroup), from
// the text of /proc/self/mountinfo, found in one way for both versions:
// among the mounts of the version's file system type, the one whose root
// (the cgroup that it shows, a sub-tree where a container is given one)
// holds `path` and shows most of its ancestors, with `path` taken below that
// root. Mount points and roots are read with the kernel's escapes (\040 for
// a space) undone. A fallback folder and `path` when no mount of the type is
// listed; none when they all show other cgroups.
//
// MemoryCgroupPlace: the memory controller of cgroup v1, mounts of type
// "cgroup" whose super options include "memory"; the fallback is
// /sys/fs/cgroup/memory.
std::optional<CgroupPlace> MemoryCgroupPlace(std::string_view mountinfo, std::string_view path);
// UnifiedCgroupPlace: cgroup v2, mounts of type "cgroup2" (at /sys/fs/cgroup,
// at /sys/fs/cgroup/unified in a hybrid layout, or wherever a container
// mounts it); the fallback is `unlisted`.
std::optional<CgroupPlace> UnifiedCgroupPlace(std::string_view mountinfo, std::string_view path,
                                              std::string_view unlisted = "/sys/fs/cgroup");

// The tightest bounds of the cgroup at `path` ("/" for the root) under the
// cgroup file system folder `root`: a limit of any of its ancestors binds it
// too, so the smallest of each over the cgroup and its ancestors up to
// `root`. A file that is missing or unreadable, or says "max", sets no bound.
// cgroup v1's "unlimited" is a number near 2^63, a bound far above any
// memory. Linux only.
struct CgroupBounds {
  std::optional<std::uint64_t> memory = std::nullopt;
  std::optional<std::uint64_t> swap = std::nullopt;
  std::optional<std::uint64_t> memory_and_swap = std::nullopt;
};
#ifdef __linux__
// cgroup v2: memory.max (memory) and memory.swap.max (swap).
CgroupBounds CgroupLimits(const std::string& root, std::string_view path);
// cgroup v1, the memory controller: memory.limit_in_bytes (memory) and
// memory.memsw.limit_in_bytes (memory_and_swap).
CgroupBounds CgroupV1Limits(const std::string& root, std::string_view path);
#endif

// The bound in a cgroup limit file's text (memory.max, memory.swap.max,
// memory.limit_in_bytes, memory.memsw.limit_in_bytes): a decimal number of
// bytes, perhaps followed by a line end. "max", an empty text or anything
// else gives no bound.
std::optional<std::uint64_t> CgroupLimit(std::string_view text);
