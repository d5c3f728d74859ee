// The copy of a report into an existing file in place (copy_in_place.h,
// whose table gives its steps). What each file system does with
// FALLOC_FL_ZERO_RANGE and with bytes written over a file's blocks was
// looked at with FIEMAP before and after, on Linux 6.18:
// - ext4 keeps the very blocks and marks them unwritten, also on a full
//   disk (but a range rounded up past the file's end there fails with
//   ENOSPC, after it zeroed the file);
// - XFS frees the blocks and allocates others (a fragmented file comes back
//   in new extents elsewhere; one whose blocks a reflinked copy shares is
//   left a hole when no new block is free), while zeros written over the
//   blocks go into the same ones;
// - btrfs always writes into fresh blocks; its ZERO_RANGE fails with ENOSPC
//   when they are not there, and leaves the file untouched if the range
//   covers its last block whole (else it has zeroed that block's part first);
// - tmpfs has no ZERO_RANGE and no FIEMAP.
#include "copy_in_place.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_io.h"

namespace {

#if defined(__linux__)
constexpr unsigned long kExt4Magic = 0xEF53;  // ext2, ext3 and ext4 alike
constexpr unsigned long kXfsMagic = 0x58465342;
constexpr unsigned long kBtrfsMagic = 0x9123683E;
constexpr unsigned long kTmpfsMagic = 0x01021994;
constexpr unsigned long kRamfsMagic = 0x858458f6;
#endif

// Whether any of the blocks of the file open as `fd` is shared with another
// file, as FIEMAP tells (false where it tells nothing).
bool SharesBlocks(int fd) {
#if defined(__linux__) && defined(FS_IOC_FIEMAP)
  constexpr unsigned kBatch = 64;
  std::vector<std::uint64_t> buffer(
      (sizeof(fiemap) + kBatch * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
  std::uint64_t at = 0;
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = at;
    map->fm_length = FIEMAP_MAX_OFFSET - at;
    map->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) return true;
      const std::uint64_t end = extent.fe_logical + extent.fe_length;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0 || end <= at) return false;
      at = end;
    }
  }
#else
  static_cast<void>(fd);
  return false;
#endif
}

// Reserves the space of bytes [from, to) of the regular file open as `fd`
// without changing its size or a byte of it (fallocate with
// FALLOC_FL_KEEP_SIZE), so that writing them cannot run out of space. Returns
// whether the space is reserved; `refused` holds the reason where the file
// system reserves space but not this much (a full disk, a quota, a file size
// limit). A refused reservation gives back what it took: ext4 keeps the
// blocks it found before it ran out, past the file's end, where they would
// hold the disk's space through later runs; cutting the file to its own size
// again frees them. A file system that reserves none leaves both empty.
struct Reservation {
  bool reserved = false;
  WriteOutcome refused;
};
Reservation ReserveSpace(int fd, off_t from, off_t to) {
  if (to <= from) return Reservation{true, {}};
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
  if (Retried([&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from); }) == 0)
    return Reservation{true, {}};
  const int code = errno;
  if (code == ENOSPC || code == EDQUOT || code == EFBIG) {
    struct stat st {};
    if (fstat(fd, &st) == 0) Retried([&] { return ftruncate(fd, st.st_size); });
    return Reservation{false, Failure(code, "no space can be reserved")};
  }
#else
  static_cast<void>(fd);
#endif
  return Reservation{};
}

// What came of FALLOC_FL_ZERO_RANGE over bytes [0, size) of a file.
enum class Zeroed {
  kDone,
  kRefused,  // not done, and nothing changed: not supported, or no fresh blocks (btrfs)
  kFailed,   // any other failure: part of the range may be zeros already (errno set)
};

Zeroed ZeroRange(int fd, off_t size, bool all_or_none) {
#if defined(__linux__) && defined(FALLOC_FL_ZERO_RANGE)
  if (Retried([&] { return fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, size); }) ==
      0)
    return Zeroed::kDone;
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return Zeroed::kRefused;
  if (all_or_none && (errno == ENOSPC || errno == EDQUOT)) return Zeroed::kRefused;
  return Zeroed::kFailed;
#else
  static_cast<void>(fd);
  static_cast<void>(size);
  static_cast<void>(all_or_none);
  errno = EOPNOTSUPP;
  return Zeroed::kRefused;
#endif
}

// Writes zeros over bytes [0, size) of the file open as `fd`, from the end
// to the start, a block of 64 KiB at a time, so that a run killed meanwhile
// leaves the beginning of the earlier content followed by zeros, never zeros
// followed by the rest of it; a kill stops a write between its pages, so a
// piece of the block being written may stand among the zeros too. `wrote`
// tells whether any zero went in.
WriteOutcome ZerosWritten(int fd, off_t size, bool& wrote) {
  static const std::array<char, 1 << 16> zeros{};
  constexpr auto kBlock = static_cast<off_t>(zeros.size());
  for (off_t end = size; end > 0;) {
    const off_t start = (end - 1) / kBlock * kBlock;
    for (off_t at = start; at < end;) {
      const ssize_t done =
          Retried([&] { return pwrite(fd, zeros.data(), static_cast<std::size_t>(end - at), at); });
      if (done <= 0) return Failure(done < 0 ? errno : ENOSPC, "the file cannot be written");
      wrote = true;
      at += done;
    }
    end = start;
  }
  return {};
}

WriteOutcome CutTo(int fd, off_t size) {
  if (Retried([&] { return ftruncate(fd, size); }) != 0)
    return Failure(errno, "the file cannot be cut");
  return {};
}

}  // namespace

Disk DiskOf(int fd) {
  Disk disk;
  struct statvfs space {};
  // A file system that tells no size (f_blocks 0, as ramfs) tells no free
  // space either: it is taken at its word.
  if (fstatvfs(fd, &space) == 0 && space.f_frsize != 0 && space.f_blocks != 0)
    disk.free = static_cast<long long>(space.f_bavail) * static_cast<long long>(space.f_frsize);
#if defined(__linux__)
  struct statfs kind {};
  const unsigned long type =
      fstatfs(fd, &kind) == 0 ? static_cast<unsigned long>(kind.f_type) : 0UL;
  if (type == kExt4Magic) {
    disk.clearing = Clearing::kZeroRange;  // ext4 shares no block between files
    return disk;
  }
  if (type == kTmpfsMagic || type == kRamfsMagic) {
    disk.clearing = Clearing::kZerosWritten;
    return disk;
  }
  disk.shared = SharesBlocks(fd);
  disk.fresh_blocks = type == kBtrfsMagic || disk.shared;
  if (type == kBtrfsMagic) {
    disk.clearing = Clearing::kFreshZeroRange;
  } else if (type == kXfsMagic && !disk.shared) {
    disk.clearing = Clearing::kZerosWritten;
  }
#endif
  return disk;
}

CopyResult CopyIntoFile(int fd, int staged_fd, bool made_here, const Disk& disk) {
  struct stat staged {};
  struct stat earlier {};
  if (fstat(staged_fd, &staged) != 0 || fstat(fd, &earlier) != 0)
    return {Failure(errno, "the file cannot be read")};
  const off_t size = staged.st_size;
  const off_t before = earlier.st_size;
  // Nothing of the file changes until the space of the whole copy is sure:
  // where every byte takes a fresh block, the whole new size must be free;
  // then the growth beyond the earlier size is reserved (not the earlier
  // bytes' own blocks: XFS asks the free space for those too), or, where the
  // file system reserves nothing, the whole new size must be free.
  const bool room = disk.free < 0 || disk.free >= static_cast<long long>(size);
  if (disk.fresh_blocks && !room) return {Failure(ENOSPC, "no space can be reserved")};
  const Reservation reserved = ReserveSpace(fd, before, size);
  if (!reserved.refused.ok()) return {reserved.refused};
  if (!reserved.reserved && !room) return {Failure(ENOSPC, "no space can be reserved")};

  // Then the earlier bytes give way to zeros, in the file's own blocks where
  // its file system writes over them in place. A run killed from here on
  // leaves no earlier byte after a new one.
  const bool had_content = !made_here && before > 0;
  bool changed = false;  // an earlier byte is gone
  bool unknown = false;  // which ones is not known
  WriteOutcome outcome;
  Clearing clearing = disk.clearing;
  if (before > 0 && (clearing == Clearing::kZeroRange || clearing == Clearing::kFreshZeroRange)) {
    // btrfs zeros a last block that the range ends within before it looks
    // for fresh blocks, so its range covers the whole block: then it changes
    // nothing where it finds none.
    const bool fresh = clearing == Clearing::kFreshZeroRange;
    const off_t block = earlier.st_blksize > 0 ? earlier.st_blksize : 4096;
    switch (ZeroRange(fd, fresh ? (before + block - 1) / block * block : before, fresh)) {
      case Zeroed::kDone:
        changed = true;
        if (before > size) outcome = CutTo(fd, size);
        break;
      case Zeroed::kRefused:
        // btrfs had no fresh blocks after all (its free space is only an
        // estimate): the blocks that emptying would give back could go to
        // another writer before the copy takes them.
        if (clearing == Clearing::kFreshZeroRange && (errno == ENOSPC || errno == EDQUOT)) {
          outcome = Failure(errno, "no space can be reserved");
          break;
        }
        clearing = clearing == Clearing::kZeroRange ? Clearing::kZerosWritten : Clearing::kEmptied;
        break;
      case Zeroed::kFailed:
        // Part of the file may be zeros now, or none of it: it is left as it
        // is, and said to be incomplete.
        changed = unknown = true;
        outcome = Failure(errno, "the file cannot be written");
        break;
    }
  }
  if (before > 0 && clearing == Clearing::kZerosWritten) {
    bool cut = false;
    if (before > size) {
      outcome = CutTo(fd, size);
      cut = outcome.ok();
    }
    if (outcome.ok()) outcome = ZerosWritten(fd, std::min(before, size), changed);
    changed = changed || cut;
  } else if (before > 0 && clearing == Clearing::kEmptied) {
    outcome = CutTo(fd, 0);
    changed = outcome.ok();
    // A copy-on-write file system gives fresh blocks for the whole new size.
    if (outcome.ok()) outcome = ReserveSpace(fd, 0, size).refused;
  }
  if (outcome.ok() && lseek(fd, 0, SEEK_SET) < 0)
    outcome = Failure(errno, "the file cannot be read");

  std::vector<char> block(1 << 16);
  off_t copied = 0;
  while (outcome.ok()) {
    const ssize_t got =
        Retried([&] { return pread(staged_fd, block.data(), block.size(), copied); });
    if (got < 0) {
      outcome = Failure(errno, "the file cannot be read");
      break;
    }
    if (got == 0) break;
    std::size_t written = 0;
    outcome = WriteAll(fd, block.data(), static_cast<std::size_t>(got), written);
    // The staged bytes are stored already: their pages need not stay in memory.
    posix_fadvise(staged_fd, copied, got, POSIX_FADV_DONTNEED);
    copied += static_cast<off_t>(written);
  }
  if (!outcome.ok()) {
    // The file ends where the new bytes end (where nothing had changed, where
    // it ended), and holds no reserved space past that end; where nothing
    // stood in it before, it is empty again.
    const off_t end = had_content ? (changed && !unknown ? copied : before) : 0;
    Retried([&] { return ftruncate(fd, end); });
    if (changed && had_content) outcome.error += kEarlierIncomplete;
  }
  return {outcome, changed && had_content};
}
