// The memory that this process may use: the system's figures and limits, and
// the smallest bound that they give.
#include "memory_limits.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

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

// The parts of `text` between the separators `separator`, empty ones too.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t stop = text.find(separator, start);
    parts.push_back(text.substr(start, stop - start));
    if (stop == std::string_view::npos) return parts;
    start = stop + 1;
  }
}

// Whether `word` is one of the parts of `list` between the separators.
bool HasWord(std::string_view list, char separator, std::string_view word) {
  const std::vector<std::string_view> words = Split(list, separator);
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A field of /proc/self/mountinfo with the kernel's escapes undone: a
// space, a tab, a line end or a backslash is written as `\` and three octal
// digits.
std::string Unescaped(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) {
      return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// Whether the cgroup at `path` is the cgroup at `root` or lies below it.
bool Holds(std::string_view root, std::string_view path) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.substr(0, root.size()) == root &&
         (path.size() == root.size() || path[root.size()] == '/');
}

// MemoryCgroupPlace and UnifiedCgroupPlace (memory_limits.h): the place of the
// cgroup at `path` among the mounts in `mountinfo` of file system type `type`
// whose super options include `option` (any, when it is empty), or
// `unlisted` and `path` when no such mount is listed.
std::optional<CgroupPlace> PlaceAmongMounts(std::string_view mountinfo, std::string_view path,
                                            std::string_view type, std::string_view option,
                                            std::string_view unlisted) {
  bool listed = false;
  std::optional<CgroupPlace> place;
  std::size_t shown = 0;  // the length of the root of `place`
  for (const std::string_view line : Split(mountinfo, '\n')) {
    // "<id> <parent> <device> <root> <mount point> <options> [<optional> ...] -
    // <type> <source> <super options>"
    const std::vector<std::string_view> fields = Split(line, ' ');
    if (fields.size() < 10) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - dash < 4 || dash[1] != type ||
        (!option.empty() && !HasWord(dash[3], ',', option)))
      continue;
    listed = true;
    const std::string root = Unescaped(fields[3]);
    if (!Holds(root, path) || (place && root.size() >= shown)) continue;
    shown = root.size();
    const std::string_view below = root == "/" ? path : path.substr(root.size());
    place = CgroupPlace{Unescaped(fields[4]), below.empty() ? "/" : std::string(below)};
  }
  if (!listed) return CgroupPlace{std::string(unlisted), std::string(path)};
  return place;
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

// The tightest bound of `bound` and `b`.
void Tighten(std::optional<std::uint64_t>& bound, std::optional<std::uint64_t> b) {
  if (b && (!bound || *b < *bound)) bound = b;
}

// A limit file of a cgroup and the bound that it sets.
struct LimitFile {
  const char* name;
  std::optional<std::uint64_t> CgroupBounds::*bound;
};

// The tightest bounds that `files` set in the cgroup at `path` under the
// cgroup file system folder `root` and in its ancestors up to `root`.
CgroupBounds TightestLimits(const std::string& root, std::string_view path,
                            std::initializer_list<LimitFile> files) {
  CgroupBounds bounds;
  std::string folder = root + std::string(path);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  for (;;) {
    for (const LimitFile& file : files)
      Tighten(bounds.*file.bound, CgroupLimit(FileText(folder + "/" + file.name)));
    const std::size_t slash = folder.rfind('/');
    if (folder.size() <= root.size() || slash == std::string::npos || slash < root.size()) break;
    folder.erase(slash);
  }
  return bounds;
}
#endif

}  // namespace

std::optional<std::uint64_t> CgroupLimit(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return Bytes(text);
}

CgroupPaths CgroupPathsOf(std::string_view text) {
  CgroupPaths paths;
  for (const std::string_view line : Split(text, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      if (paths.unified.empty()) paths.unified = path;
    } else if (HasWord(controllers, ',', "memory") && paths.memory.empty()) {
      paths.memory = path;
    }
  }
  return paths;
}

std::optional<CgroupPlace> MemoryCgroupPlace(std::string_view mountinfo, std::string_view path) {
  return PlaceAmongMounts(mountinfo, path, "cgroup", "memory", "/sys/fs/cgroup/memory");
}

std::optional<CgroupPlace> UnifiedCgroupPlace(std::string_view mountinfo, std::string_view path,
                                              std::string_view unlisted) {
  return PlaceAmongMounts(mountinfo, path, "cgroup2", "", unlisted);
}

#ifdef __linux__
CgroupBounds CgroupLimits(const std::string& root, std::string_view path) {
  return TightestLimits(
      root, path,
      {{"memory.max", &CgroupBounds::memory}, {"memory.swap.max", &CgroupBounds::swap}});
}

CgroupBounds CgroupV1Limits(const std::string& root, std::string_view path) {
  return TightestLimits(root, path,
                        {{"memory.limit_in_bytes", &CgroupBounds::memory},
                         {"memory.memsw.limit_in_bytes", &CgroupBounds::memory_and_swap}});
}
#endif

MemoryLimits ProcessMemoryLimits([[maybe_unused]] const CgroupSources& sources) {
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
  const CgroupPaths paths = CgroupPathsOf(FileText(sources.cgroup));
  const std::string mountinfo = FileText(sources.mountinfo);
  CgroupBounds cgroup;
  if (!paths.unified.empty()) {
    const std::optional<CgroupPlace> place =
        UnifiedCgroupPlace(mountinfo, paths.unified, sources.unified);
    if (place) cgroup = CgroupLimits(place->root, place->path);
  }
  if (!paths.memory.empty()) {
    const std::optional<CgroupPlace> place = MemoryCgroupPlace(mountinfo, paths.memory);
    if (place) {
      const CgroupBounds v1 = CgroupV1Limits(place->root, place->path);
      Tighten(cgroup.memory, v1.memory);
      cgroup.memory_and_swap = v1.memory_and_swap;
    }
  }
  limits.cgroup_memory = cgroup.memory;
  limits.cgroup_swap = cgroup.swap;
  limits.cgroup_memory_and_swap = cgroup.memory_and_swap;
#endif
  if (const std::optional<std::uint64_t> memory =
          SeamSetting(kMemorySizeVariable, kMemorySizeRange)) {
    limits.memory = memory;
    limits.swap = 0;
  }
  if (const std::optional<std::uint64_t> swap = SeamSetting(kSwapSizeVariable, kSwapSizeRange))
    limits.swap = *swap;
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
  bound(limits.cgroup_memory_and_swap);
  return usable;
}
