// The memory that this process may use: the system's figures and limits, and
// the smallest bound that they give.
#include "memory_limits.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#define KVX_RESOURCE_LIMITS 1
#else
#define KVX_RESOURCE_LIMITS 0
#endif
#ifdef __linux__
#include <sys/sysinfo.h>
#endif

namespace {

constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) {
  return a > kNoBound - b ? kNoBound : a + b;
}

// A decimal number of bytes that fills `text` entirely.
std::optional<std::uint64_t> Bytes(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

#if KVX_RESOURCE_LIMITS
std::optional<std::uint64_t> SoftLimit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}
#endif

#ifdef __linux__
// The whole text of a file; empty when it cannot be read.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path of this process's cgroup v2 below the cgroup root, from the
// "0::<path>" line of /proc/self/cgroup; empty when there is none.
std::string CgroupPath() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}
#endif

}  // namespace

std::optional<std::uint64_t> CgroupLimit(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return Bytes(text);
}

#ifdef __linux__
CgroupBounds CgroupLimits(const std::string& root, std::string_view path) {
  CgroupBounds bounds;
  const auto tighten = [](std::optional<std::uint64_t>& bound, std::optional<std::uint64_t> b) {
    if (b && (!bound || *b < *bound)) bound = b;
  };
  std::string folder = root + std::string(path);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  for (;;) {
    tighten(bounds.memory, CgroupLimit(FileText(folder + "/memory.max")));
    tighten(bounds.swap, CgroupLimit(FileText(folder + "/memory.swap.max")));
    const std::size_t slash = folder.rfind('/');
    if (folder.size() <= root.size() || slash == std::string::npos || slash < root.size()) break;
    folder.erase(slash);
  }
  return bounds;
}
#endif

MemoryLimits ProcessMemoryLimits() {
  MemoryLimits limits;
#if KVX_RESOURCE_LIMITS
  limits.address_space = SoftLimit(RLIMIT_AS);
  limits.data = SoftLimit(RLIMIT_DATA);
#endif
#ifdef __linux__
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    limits.memory = static_cast<std::uint64_t>(info.totalram) * unit;
    limits.swap = static_cast<std::uint64_t>(info.totalswap) * unit;
  }
  const std::string path = CgroupPath();
  if (!path.empty()) {
    const CgroupBounds cgroup = CgroupLimits("/sys/fs/cgroup", path);
    limits.cgroup_memory = cgroup.memory;
    limits.cgroup_swap = cgroup.swap;
  }
#endif
  const char* seam = std::getenv(kMemorySizeVariable);
  if (seam != nullptr) {
    if (const std::optional<std::uint64_t> memory = Bytes(seam)) {
      limits.memory = memory;
      limits.swap = 0;
    }
  }
  return limits;
}

std::uint64_t UsableMemory(const MemoryLimits& limits) {
  std::uint64_t usable = kNoBound;
  const auto bound = [&usable](std::optional<std::uint64_t> b) {
    if (b) usable = std::min(usable, *b);
  };
  if (limits.memory) bound(SaturatingSum(*limits.memory, limits.swap));
  bound(limits.address_space);
  bound(limits.data);
  // The cgroup may swap out at most what it is allowed and what there is.
  if (limits.cgroup_memory)
    bound(SaturatingSum(*limits.cgroup_memory,
                        std::min(limits.cgroup_swap.value_or(kNoBound), limits.swap)));
  return usable;
}
