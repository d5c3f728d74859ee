// The memory that this process may use, as the system states it: physical
// memory and swap, the address-space and data-size limits, and the memory
// limit of its cgroup (v2) and of the cgroups above it. Under Linux's default overcommit an
// allocation is refused only when it alone exceeds memory plus swap, so a program that will hold
// much memory for long compares it with these bounds before it starts, instead of growing until the
// kernel kills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Bounds on the memory of this process, in bytes. An absent bound is not set
// (RLIM_INFINITY, "max") or not known on this system.
struct MemoryLimits {
  std::optional<std::uint64_t> memory = std::nullopt;         // physical memory (sysinfo totalram)
  std::uint64_t swap = 0;                                     // swap space (sysinfo totalswap)
  std::optional<std::uint64_t> address_space = std::nullopt;  // RLIMIT_AS
  std::optional<std::uint64_t> data = std::nullopt;           // RLIMIT_DATA
  std::optional<std::uint64_t> cgroup_memory = std::nullopt;  // the cgroup's memory.max
  std::optional<std::uint64_t> cgroup_swap = std::nullopt;    // the cgroup's memory.swap.max
};

// The environment variable of the test seam of ProcessMemoryLimits: a decimal
// number of bytes taken as the physical memory, with no swap, in place of what
// the system states; unset, empty or not a number, the system's figures hold.
inline constexpr const char* kMemorySizeVariable = "KVX_TEST_MEMORY_BYTES";

// The bounds of this process. Linux: sysinfo, getrlimit and CgroupLimits of
// its cgroup (the "0::" line of /proc/self/cgroup, under /sys/fs/cgroup).
// Other POSIX systems: the two limits only. Never fails.
MemoryLimits ProcessMemoryLimits();

// The most memory that the bounds leave to the process: the smallest of
// memory + swap, the address-space limit, the data limit and the cgroup's
// memory.max + memory.swap.max (with the swap counted at most as large as the
// machine's), each sum saturating at the largest uint64_t instead of
// wrapping. The largest uint64_t when no bound is set.
std::uint64_t UsableMemory(const MemoryLimits& limits);

// The tightest memory.max and memory.swap.max of the cgroup at `path` (the
// "0::" path of /proc/self/cgroup, "/" for the root) under the cgroup file
// system mounted at `root`: a limit of any of its ancestors binds it too, so
// the smallest of each over the cgroup and its ancestors up to `root`. A file
// that is missing or unreadable, or says "max", sets no bound. Linux only.
struct CgroupBounds {
  std::optional<std::uint64_t> memory = std::nullopt;
  std::optional<std::uint64_t> swap = std::nullopt;
};
#ifdef __linux__
CgroupBounds CgroupLimits(const std::string& root, std::string_view path);
#endif

// The bound in a cgroup limit file's text (memory.max, memory.swap.max): a
// decimal number of bytes, perhaps followed by a line end. "max", an empty
// text or anything else gives no bound.
std::optional<std::uint64_t> CgroupLimit(std::string_view text);
